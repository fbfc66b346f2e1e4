/*
 * Reads and writes the run record as one JSON object, replacing the file through a temporary
 * beside it. It also judges from a previous record whether that run ended uncleanly, using the
 * live-agent probe of the PID file code.
 */
#include "agent/run_record.h"

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/config.h"
#include "agent/pid_file.h"
#include "common/json_text.h"

namespace agent {

std::filesystem::path RUN_RECORD_FILE() { return CONFIG_DIR() / "run_state.json"; }

std::optional<RunRecord> read_run_record(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // Only the first line is parsed, so a record spread over several lines fails and yields nullopt.
  std::getline(in, text);
  // Without exceptions, bad text parses to a discarded value that is no object and is rejected
  // below.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto pid = json.find("pid");
  const auto last_seen = json.find("last_seen");
  const auto clean = json.find("clean_stop");
  if (pid == json.end() || !pid->is_number_integer() || last_seen == json.end() ||
      !last_seen->is_number() || clean == json.end() || !clean->is_boolean()) {
    return std::nullopt;
  }
  const auto id = pid->get<long long>();
  // Only IDs from 1 to INT32_MAX pass, so the cast to pid_t cannot wrap and zero never reaches the
  // probe.
  if (id <= 0 || id > INT32_MAX) return std::nullopt;
  return RunRecord{static_cast<pid_t>(id), last_seen->get<double>(), clean->get<bool>()};
}

void write_run_record(const std::filesystem::path& path, const RunRecord& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["pid"] = record.pid;
  json["last_seen"] = record.last_seen;
  json["clean_stop"] = record.clean_stop;
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return;
    out << common::json_text(json);
    out.close();
    // Errors that surface when close flushes the stream are caught here, and the old record stays
    // in place.
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  // If the rename fails, the temporary is removed and the previous record remains.
  if (ec) std::filesystem::remove(temporary, ec);
}

bool ended_uncleanly(const RunRecord& previous, pid_t self) {
  // A clean-stop mark, or a record of this very process, settles the answer without probing.
  if (previous.clean_stop || previous.pid == self) return false;
  // Gone, or its ID went to another program since (or to another user's process).
  return !runs_agent(previous.pid, self);
}

}  // namespace agent
