// The four macOS monitors, built together (in this order, each with the one alert manager) when
// the run-time system is "Darwin". They are portable code over host commands, SQLite, a
// property-list reader and the process table, so they build and run on every system; only the
// runtime's choice of the system name keeps them to macOS.
#pragma once

#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/auth_monitor.h"
#include "endpoint/monitor/gatekeeper_monitor.h"
#include "endpoint/monitor/macos_health.h"
#include "endpoint/monitor/tcc_monitor.h"

namespace endpoint::monitor {

struct MacOSMonitors {
  explicit MacOSMonitors(AlertManager& alerts)
      : auth(alerts), tcc(alerts), gatekeeper(alerts), health(alerts) {}

  AuthMonitor auth;
  TCCMonitor tcc;
  GatekeeperMonitor gatekeeper;
  MacOSHealthMonitor health;
};

}  // namespace endpoint::monitor
