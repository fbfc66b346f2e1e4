// What the monitors' alerts look like once the alert manager has stored them, for the tests of the
// file-watching monitors; and the temporary HOME every endpoint test of this binary runs under.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/environment.h"
#include "endpoint/logging_config.h"
#include "endpoint/monitor/alert_manager.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// HOME moves to a temporary directory before any test runs, so the endpoint layer's logs and data
// never reach the real home.
inline const bool temp_home_ready = [] {
  static TempDir home("halvex-home");
  common::env::set("HOME", home.path().string());
  return true;
}();

struct StoredAlert {
  std::string severity;
  std::string category;
  std::string title;
  std::string description;
  std::string source;
  std::string details_text;
  nlohmann::ordered_json details;
};

// Flushes the manager, then reads every stored alert in insertion order.
inline std::vector<StoredAlert> stored_alerts(endpoint::monitor::AlertManager& alerts) {
  alerts.flush();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(alerts.db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + alerts.db_path().string());
  }
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT severity, category, title, description, source, details FROM alerts "
                     "ORDER BY rowid",
                     -1, &query, nullptr);
  std::vector<StoredAlert> out;
  auto text = [&](int column) {
    auto* value = reinterpret_cast<const char*>(sqlite3_column_text(query, column));
    return value ? std::string(value, sqlite3_column_bytes(query, column)) : std::string();
  };
  while (query != nullptr && sqlite3_step(query) == SQLITE_ROW) {
    StoredAlert a{text(0), text(1), text(2), text(3), text(4), text(5), {}};
    a.details = nlohmann::ordered_json::parse(a.details_text);
    out.push_back(std::move(a));
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return out;
}

}  // namespace testing_support
