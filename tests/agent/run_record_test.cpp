// The record a run leaves for the next start round-trips through its file, and a damaged file reads
// as none. (Which ends count as unclean is tested with the PID file, on the same processes.)
#include "agent/run_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

using agent::RunRecord;

TEST(RunRecord, RoundTripsAndADamagedFileReadsAsNone) {
  testing_support::TempDir dir;
  const auto path = dir / "run_state.json";
  EXPECT_FALSE(agent::read_run_record(path));
  agent::write_run_record(path, RunRecord{4242, 1765880000.5, false});
  EXPECT_EQ(testing_support::read_file(path),
            R"({"pid": 4242, "last_seen": 1765880000.5, "clean_stop": false})");
  auto read = agent::read_run_record(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, 4242);
  EXPECT_EQ(read->last_seen, 1765880000.5);
  EXPECT_FALSE(read->clean_stop);
  EXPECT_FALSE(std::filesystem::exists(dir / "run_state.json.tmp"));

  for (const char* text :
       {"", "{\"pid\": 12", "[]", R"({"pid": "12", "last_seen": 1.0, "clean_stop": false})",
        R"({"pid": 0, "last_seen": 1.0, "clean_stop": false})",
        R"({"pid": 12, "last_seen": 1.0})"}) {
    testing_support::write_file(path, text);
    EXPECT_FALSE(agent::read_run_record(path)) << text;
  }
}

}  // namespace
