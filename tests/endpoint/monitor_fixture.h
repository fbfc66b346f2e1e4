// Shared by the monitor tests: HOME in a temporary directory for the whole test program (the
// endpoint logging set-up writes below it), an alert manager on a temporary store, and the
// alerts read back from that store as they were written.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/sqlite.h"
#include "endpoint/monitor/alert_manager.h"
#include "tests/support/temp_dir.h"

namespace monitor_test {

struct StoredAlert {
  std::string severity, category, title, description, source;
  nlohmann::ordered_json details;

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& item : details.items()) out.push_back(item.key());
    return out;
  }
};

// The alerts whose details carry `value` under `key`.
template <typename T>
std::vector<StoredAlert> with(const std::vector<StoredAlert>& alerts, const std::string& key,
                              const T& value) {
  std::vector<StoredAlert> out;
  for (const auto& alert : alerts) {
    if (alert.details.contains(key) && alert.details[key] == value) out.push_back(alert);
  }
  return out;
}

class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override { common::env::set("HOME", home_.path().string()); }

 private:
  testing_support::TempDir home_{"halvex-home"};
};

inline ::testing::Environment* const temporary_home =
    ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class AlertStore {
 public:
  AlertStore() : manager_(dir_.path() / "data") {}
  endpoint::monitor::AlertManager& manager() { return manager_; }

  // Flushes what was emitted since the last call and returns it from the store, in emission
  // order.
  std::vector<StoredAlert> take() {
    manager_.flush();
    common::sqlite::Connection db(manager_.db_path(), common::sqlite::OpenMode::ReadOnly);
    auto query = db.prepare(
        "SELECT rowid, severity, category, title, description, source, details FROM alerts "
        "WHERE rowid > ? ORDER BY rowid");
    query.bind(1, last_row_);
    std::vector<StoredAlert> out;
    while (query.step()) {
      last_row_ = query.column_int64(0);
      out.push_back({query.column_text(1), query.column_text(2), query.column_text(3),
                     query.column_text(4), query.column_text(5),
                     nlohmann::ordered_json::parse(query.column_text(6))});
    }
    return out;
  }

 private:
  testing_support::TempDir dir_{"halvex-alerts"};
  endpoint::monitor::AlertManager manager_;
  std::int64_t last_row_ = 0;
};

}  // namespace monitor_test
