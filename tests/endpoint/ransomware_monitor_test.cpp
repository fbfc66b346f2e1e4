// Ransomware canaries in a temporary home, watched with real inotify.
#include "endpoint/monitor/ransomware_monitor.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "gtest/gtest.h"
#include "tests/endpoint/stored_alerts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watch_fixtures.h"

namespace {

namespace fs = std::filesystem;
using endpoint::monitor::AlertManager;
using endpoint::monitor::CANARY_CONTENT;
using endpoint::monitor::RansomwareMonitor;
using testing_support::log_lines;
using testing_support::read_file;
using testing_support::RecordedLog;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;
using Level = common::logging::Level;

// File name the monitor gives each canary; the tests build every expected canary path from it.
constexpr const char* CANARY = ".halvex_security_canary";

// Each test gets a fresh data folder and a fresh home, and its own AlertManager storing alerts
// under the data folder.
class CanaryTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint::setup_logging(); }

  // Polls the stored alerts until at least `count` are there. It returns the last list read, which
  // may be shorter if wait_until gives up, so callers assert the size afterwards.
  std::vector<testing_support::StoredAlert> wait_alerts(std::size_t count) {
    std::vector<testing_support::StoredAlert> got;
    wait_until([&] {
      got = testing_support::stored_alerts(alerts_);
      return got.size() >= count;
    });
    return got;
  }

  TempDir data_;
  TempDir home_;
  // Members initialise in declaration order, so data_ already exists when alerts_ takes its path;
  // moving this line above data_ would hand it a path not yet made.
  AlertManager alerts_{data_.path()};
};

TEST_F(CanaryTest, PlantsInTheFoldersThatExistAndReusesWhatStands) {
  fs::create_directory(home_ / "Documents");
  fs::create_directory(home_ / "Downloads");
  fs::create_directory(home_ / "Pictures");
  // Desktop is a plain file here, not a folder, so no canary belongs under it and it is absent
  // from the expected set.
  write_file(home_ / "Desktop", "a file, not a folder");
  // An earlier run's canary, changed since: reused as it is.
  write_file(home_ / "Downloads" / CANARY, "left by an earlier run");
  // A dangling link where a canary would go: the write must not follow it.
  fs::create_symlink(home_ / "elsewhere", home_ / "Pictures" / CANARY);
  // A hide command that would leave a mark if it ran.
  TempDir bin;
  // A fake chflags that would leave a "chflags.ran" file beside itself if it were ever run.
  write_file(bin / "chflags", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(bin / "chflags", fs::perms::owner_all);
  const std::string old_path = common::env::get("PATH").value_or("");
  // The fake comes first on PATH only while the monitor is built, since planting happens in the
  // constructor; PATH is restored right after.
  common::env::set("PATH", bin.path().string() + ":" + old_path);

  RecordedLog log;
  RansomwareMonitor monitor(alerts_, home_.path());
  common::env::set("PATH", old_path);

  const std::set<std::string> expected = {(home_ / "Documents" / CANARY).string(),
                                          (home_ / "Downloads" / CANARY).string(),
                                          (home_ / "Pictures" / CANARY).string()};
  EXPECT_EQ(monitor.canary_paths(), expected);
  EXPECT_EQ(read_file(home_ / "Documents" / CANARY), CANARY_CONTENT);
  EXPECT_EQ(fs::file_size(home_ / "Documents" / CANARY), 87u);
  EXPECT_EQ(read_file(home_ / "Downloads" / CANARY), "left by an earlier run");
  // The link still stands and its target was never created, so writing the canary did not go
  // through it.
  EXPECT_TRUE(fs::is_symlink(home_ / "Pictures" / CANARY));
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(bin / "chflags.ran")) << "no hide command on this system";
  for (const auto& path : expected) {
    // Each canary, whether newly written or reused, is logged once as deployed.
    EXPECT_EQ(log_lines(log, "Canary deployed: " + path, Level::INFO).size(), 1u) << path;
  }

  monitor.start();
  EXPECT_EQ(log_lines(log, "Ransomware monitor active: 3 canaries deployed", Level::INFO).size(),
            1u);
  monitor.stop();
}

TEST_F(CanaryTest, OneCriticalAlertPerCanaryAndNothingForOtherFiles) {
  for (const char* d : {"Documents", "Downloads", "Pictures", "Documents/sub"}) {
    fs::create_directories(home_ / d);
  }
  write_file(home_ / "Documents" / "report.txt", "work");
  RansomwareMonitor monitor(alerts_, home_.path());
  monitor.start();
  const std::string documents = (home_ / "Documents" / CANARY).string();
  const std::string downloads = (home_ / "Downloads" / CANARY).string();
  const std::string pictures = (home_ / "Pictures" / CANARY).string();

  // Other files in the folder, and a canary's name in a subfolder: nothing. Then the canary.
  write_file(home_ / "Documents" / "report.txt", "encrypted");
  // The rewrite and removal of report.txt and the two writes to a canary-named file in sub/ must
  // raise nothing. The assertion of exactly one alert, naming the Documents canary, shows that.
  fs::remove(home_ / "Documents" / "report.txt");
  write_file(home_ / "Documents" / "sub" / CANARY, "x");
  write_file(home_ / "Documents" / "sub" / CANARY, "y");
  {
    // Appending one byte to the Documents canary is the modification that should raise the first
    // alert.
    std::ofstream out(documents, std::ios::app);
    out << "!";
  }
  auto got = wait_alerts(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, "critical");
  EXPECT_EQ(got[0].category, "file_integrity");
  EXPECT_EQ(got[0].source, "ransomware_monitor");
  EXPECT_EQ(got[0].title, "RANSOMWARE: Canary file modified");
  EXPECT_EQ(got[0].description, documents + " was modified — possible ransomware encryption");
  EXPECT_EQ(got[0].details_text,
            "{\"path\": \"" + documents +
                "\", \"fix\": \"IMMEDIATELY: disconnect from network, check for encrypted files, "
                "do NOT pay ransom.\"}");

  // The modified canary deleted afterwards: nothing more. Another deleted first: its alert.
  fs::remove(documents);
  // The already-alerted Documents canary is removed first and adds nothing, so the second alert is
  // the Downloads deletion.
  fs::remove(downloads);
  got = wait_alerts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].title, "RANSOMWARE: Canary file deleted");
  EXPECT_EQ(got[1].description, downloads + " was deleted — possible ransomware activity");
  EXPECT_EQ(got[1].details_text, "{\"path\": \"" + downloads + "\"}");

  // A mere touch, or the same content written again (a backup restored over it), is no
  // modification; other content is.
  ASSERT_EQ(::utimensat(AT_FDCWD, pictures.c_str(), nullptr, 0), 0);
  write_file(pictures, std::string(CANARY_CONTENT));
  // Gives the watcher time to handle the touch and the identical rewrite before checking that no
  // third alert came.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(testing_support::stored_alerts(alerts_).size(), 2u);
  write_file(pictures, "encrypted");
  got = wait_alerts(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].title, "RANSOMWARE: Canary file modified");
  EXPECT_EQ(got[2].details["path"], pictures);

  // Later changes to those canaries raise nothing; a deleted canary is not planted again.
  {
    std::ofstream out(pictures, std::ios::app);
    out << "!";
  }
  // After its one alert, neither the append nor the removal of this canary adds an alert; the
  // count stays at 3 after stop.
  fs::remove(pictures);
  monitor.stop();
  EXPECT_EQ(testing_support::stored_alerts(alerts_).size(), 3u);
  EXPECT_FALSE(fs::exists(documents));
  EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(CanaryTest, RenamesOntoAndAwayFromACanaryTripIt) {
  for (const char* d : {"Documents", "Desktop", "Downloads", "Pictures"}) {
    fs::create_directory(home_ / d);
  }
  TempDir elsewhere;
  RansomwareMonitor monitor(alerts_, home_.path());
  monitor.start();
  auto canary = [&](const char* dir) { return (home_ / dir / CANARY).string(); };
  // ASSERT may be used here because the lambda returns void; a failing command ends only the
  // lambda, not the test.
  auto sh = [](const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };

  struct Case {
    const char* what;
    const char* dir;
    std::function<void(const std::string&)> act;
    const char* title;
  };
  const std::vector<Case> cases = {
      {"an encrypted copy moved over it", "Documents",
       [&](const std::string& path) {
         write_file(home_ / "Documents" / "copy.enc", "ciphertext");
         // mv renames the new file over the canary, so the canary path now holds another file;
         // this counts as a modification, not a deletion.
         sh("mv '" + (home_ / "Documents" / "copy.enc").string() + "' '" + path + "'");
       },
       "RANSOMWARE: Canary file modified"},
      {"edited in place by sed -i", "Desktop",
       [&](const std::string& path) { sh("sed -i 's/ransomware/encrypted/' '" + path + "'"); },
       "RANSOMWARE: Canary file modified"},
      {"renamed away within its folder", "Downloads",
       [&](const std::string& path) { sh("mv '" + path + "' '" + path + ".locked'"); },
       "RANSOMWARE: Canary file deleted"},
      {"moved out of its folder", "Pictures",
       [&](const std::string& path) {
         sh("mv '" + path + "' '" + (elsewhere / "x").string() + "'");
       },
       "RANSOMWARE: Canary file deleted"},
  };
  // All cases run in order on one monitor, so case n waits for n alerts in total and checks the
  // newest.
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(canary(c.dir));
    auto got = wait_alerts(++count);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(got.back().title, c.title);
    EXPECT_EQ(got.back().severity, "critical");
    EXPECT_EQ(got.back().details["path"], canary(c.dir));
  }
  // Each canary raised its one alert: the file now standing at the first one, changed, nothing.
  write_file(canary("Documents"), "more");
  fs::remove(canary("Documents"));
  monitor.stop();
  EXPECT_EQ(testing_support::stored_alerts(alerts_).size(), cases.size());
}

// Writes that reach the canary by other roads than its name: through a hard link in a folder
// that is not watched, and through a shared memory mapping (no write call at all).
TEST_F(CanaryTest, WritesThroughAHardLinkOrAMappingAreSeen) {
  for (const char* d : {"Documents", "Desktop"}) fs::create_directory(home_ / d);
  TempDir elsewhere;
  RansomwareMonitor monitor(alerts_, home_.path());
  monitor.start();
  const std::string documents = (home_ / "Documents" / CANARY).string();
  const std::string desktop = (home_ / "Desktop" / CANARY).string();

  const fs::path link = elsewhere / "link";
  // The link lives in a folder the monitor does not watch, yet the alert must name the canary's
  // own path.
  fs::create_hard_link(documents, link);
  write_file(link, "ciphertext");
  auto got = wait_alerts(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "RANSOMWARE: Canary file modified");
  EXPECT_EQ(got[0].details["path"], documents);

  int fd = ::open(desktop.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Written through a shared mapping with memset, so no write call touches the file at all.
  void* map = ::mmap(nullptr, CANARY_CONTENT.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memset(map, 'X', CANARY_CONTENT.size());
  ::munmap(map, CANARY_CONTENT.size());
  ::close(fd);
  got = wait_alerts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].title, "RANSOMWARE: Canary file modified");
  EXPECT_EQ(got[1].details["path"], desktop);
  monitor.stop();
}

// Runs `body` in a child process with a mount namespace of its own (inside a user namespace when
// not root), so it may mount over folders of the test's temporary home. Returns the child's
// exit status; 77 when such a namespace cannot be had here.
int in_private_mounts(const std::function<int()>& body) {
  // A failed fork returns 77, the same as "namespace not available", so the test is skipped rather
  // than failed.
  pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    // Root may make a new mount namespace directly; other users need a user namespace first.
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    } else {
      // Read before unshare: inside the new user namespace, until the maps are written, these
      // calls no longer return the outer ids.
      uid_t uid = ::getuid();
      gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
      auto put = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.flush();
        return out.good();
      };
      // For an unprivileged process the kernel requires setgroups to be denied before gid_map is
      // written. Each map makes id 0 inside stand for the caller's single outer id.
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        ::_exit(77);
      }
    }
    // Marking every mount private keeps the child's bind and tmpfs mounts from spreading back to
    // the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  // -1 when the child died by a signal or could not be waited for; it is kept apart from 77 so it
  // fails rather than skips.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A read-only folder and a full one each lose their canary with a WARNING naming the folder and
// the error; nothing half-written stays behind; the other canary is planted and watched.
TEST_F(CanaryTest, ReadOnlyAndFullFoldersAreSkippedAndTheRestRuns) {
  for (const char* d : {"Documents", "Desktop", "Downloads"}) fs::create_directory(home_ / d);
  const fs::path documents = home_ / "Documents", desktop = home_ / "Desktop";
  // The body runs in the forked child, so each nonzero return names the check that failed there.
  // Files are shared with the parent, but memory such as log is the child's copy.
  int status = in_private_mounts([&]() -> int {
    // A folder is first bind-mounted onto itself so that this one mount point can then be
    // remounted read-only.
    if (::mount(documents.c_str(), documents.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, documents.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0 ||
        ::mount("tmpfs", desktop.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return 77;
    }
    {  // fill the small file system
      std::ofstream fill(desktop / "fill", std::ios::binary);
      std::string block(4096, 'f');
      // 64 blocks of 4096 bytes are 256 KiB, four times the 64k tmpfs, so the loop stops once a
      // write fails and the stream goes bad.
      for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
    }
    RecordedLog log;
    RansomwareMonitor monitor(alerts_, home_.path());
    if (monitor.canary_paths() != std::set<std::string>{(home_ / "Downloads" / CANARY).string()}) {
      return 1;
    }
    if (log_lines(log, "Cannot deploy canary in " + documents.string() + ": Read-only file system",
                  Level::WARNING)
            .size() != 1) {
      return 2;
    }
    if (log_lines(log, "Cannot deploy canary in " + desktop.string() + ": No space left on device",
                  Level::WARNING)
            .size() != 1) {
      return 3;
    }
    // Exactly two deploy warnings in all: one for the read-only folder, one for the full folder,
    // none for Downloads.
    if (log_lines(log, "Cannot deploy canary", Level::WARNING).size() != 2) return 4;
    // Neither failed folder keeps a partly written canary.
    if (fs::exists(desktop / CANARY) || fs::exists(documents / CANARY)) return 5;
    monitor.start();
    if (log_lines(log, "Ransomware monitor active: 1 canaries deployed", Level::INFO).size() != 1) {
      return 6;
    }
    write_file(home_ / "Downloads" / CANARY, "encrypted");
    if (!wait_until([&] { return testing_support::stored_alerts(alerts_).size() == 1; })) return 7;
    monitor.stop();
    return 0;
  });
  // 77 from any step means no private mount namespace could be made here; -1 and numbers 1 to 7
  // are failures.
  if (status == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(status, 0) << "the check that failed inside the namespace";
}

TEST_F(CanaryTest, NoFoldersNoCanariesButTheWatcherStarts) {
  RecordedLog log;
  RansomwareMonitor monitor(alerts_, home_.path());
  EXPECT_TRUE(monitor.canary_paths().empty());
  monitor.start();
  EXPECT_EQ(log_lines(log, "Ransomware monitor active: 0 canaries deployed", Level::INFO).size(),
            1u);
  monitor.stop();
  // With no folders to plant in, the monitor writes nothing into the home at all.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

// A folder the agent may not write in is skipped. Root writes anywhere, so as root the planting
// runs in a child process under the unprivileged uid 65534.
TEST_F(CanaryTest, FolderWithoutWritePermissionIsSkipped) {
  fs::create_directory(home_ / "Documents");
  fs::create_directory(home_ / "Downloads");
  const bool root = ::geteuid() == 0;
  const uid_t user = 65534;
  if (root) {
    // As root, the home and both folders are handed to the unprivileged user so that, once
    // switched, it still owns Downloads and can write there.
    for (const auto& p : {home_.path(), home_ / "Documents", home_ / "Downloads"}) {
      ASSERT_EQ(::chown(p.c_str(), user, user), 0);
    }
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
  }
  // Read and search only, with no write bit, for Documents. Root would ignore this, which is why
  // root runs the planting as another user.
  fs::permissions(home_ / "Documents", fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);

  // Returns 0 when every check holds. Return 1 means the canary set was not just Downloads, 2 that
  // the permission warning was missing, 3 that a canary was written in Documents anyway.
  auto plant = [&]() -> int {  // 0: as expected; other values name the check that failed
    RecordedLog log;
    RansomwareMonitor monitor(alerts_, home_.path());
    if (monitor.canary_paths() != std::set<std::string>{(home_ / "Downloads" / CANARY).string()}) {
      return 1;
    }
    if (log_lines(
            log,
            "Cannot deploy canary in " + (home_ / "Documents").string() + ": Permission denied",
            Level::WARNING)
            .size() != 1) {
      return 2;
    }
    return fs::exists(home_ / "Documents" / CANARY) ? 3 : 0;
  };
  if (!root) {
    EXPECT_EQ(plant(), 0);
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Supplementary groups and the gid are dropped before the uid, since after setuid the process
    // can no longer change them. Any failure exits 77 so the test is skipped.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(77);
    ::_exit(plant());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 is the child's sign that it could not switch users; any other nonzero value is the failed
  // check from plant.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
