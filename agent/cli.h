// The agent's command line: options, unambiguous prefixes of long options, usage and help.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/alerts_report.h"

namespace agent {

struct Options {
  std::optional<std::string> activate;  // the code of --activate, as given (may be empty)
  bool status = false;
  // --alerts and its filters (--since, --severity, --limit, --json), checked by the parser;
  // the filters are refused without --alerts.
  bool alerts = false;
  AlertsQuery alerts_query;
  bool version = false;
  bool dry_run = false;
  bool no_tray = false;
};

struct ParseOutcome {
  Options options;
  // Set when the command line itself ends the process: 0 after --help (text on standard
  // output), 2 after an error (usage and error on standard error).
  std::optional<int> exit_status;
  std::string output;
};

// Parses the arguments after the program name. Written by hand rather than over getopt_long,
// which keeps global state and would take "--activate --status" as a code.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

std::string usage_text();
std::string help_text();
std::string version_line();

}  // namespace agent
