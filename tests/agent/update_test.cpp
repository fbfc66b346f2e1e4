// The self-update check against a loopback HTTPS cloud with its own CA: the version comparison,
// the guards before and after the download, the atomic replacement with its backup, the history
// file, and release signatures made by the real minisign.
#include "agent/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "platform/process_image.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::logging::Level;
using testing_support::HttpServer;
using testing_support::read_file;
using testing_support::Reply;
using testing_support::write_file;

// Hashes with OpenSSL's one-shot SHA256 and spells the 32-byte digest as 64 lower-case hex
// characters, high nibble first. The byte 0xa7, for example, becomes "a7". Lower case matters: the
// "upper-case checksum" case below expects an offered checksum to match only in this form, and the
// logs quote its first 16 characters.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : digest) {
    // The shift takes the high four bits and the mask takes the low four. For 0x3c that gives '3'
    // then 'c'.
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xf]);
  }
  return text;
}

// Takes the string by value, so the caller's copy is not changed. Each char is cast to unsigned
// char before std::toupper, because passing a negative char value is undefined. It is used only to
// build an upper-case checksum that is otherwise correct.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Runs a shell command line; its exit status.
int run_shell(const std::string& command) {
  // std::system returns a wait status, not an exit code. A shell that a signal ends maps to -1, so
  // it can never look like the success value 0 that the minisign assertions wait for.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep spaces, $ and globbing characters in temporary paths from being split or
// expanded by /bin/sh.
std::string shell_word(const fs::path& path) { return "'" + path.string() + "'"; }

// The table pins the rules of version_is_newer. Components are compared as numbers, and missing
// trailing parts count as zero, so "1.1" and "1.1.0" are newer in neither direction. Surrounding
// spaces on the offered side are tolerated. Any component that is not all digits makes the answer
// "not newer": a leading v, a -beta suffix, an empty part, or a v on the running side. Leading
// zeros are read numerically, so "01.0.3" is newer and "1.0.02" equals 1.0.2.
TEST(VersionIsNewer, ComparesDottedIntegers) {
  // latest is the offered version, current the running one, and newer the expected answer for that
  // ordered pair.
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // The last row's 23-digit components exceed what a 64-bit integer holds, so this row passes only
  // if the comparison does not depend on converting a component into one.
  const std::vector<Case> cases = {
      {"1.0.2", "1.0.2", false},
      {"1.0.10", "1.0.9", true},
      {"1.1", "1.1.0", false},
      {"1.1.0", "1.1", false},
      {"2", "1.9.9", true},
      {"1.0.1", "1.0.2", false},
      {"1.0.3", "1.0.2", true},
      {"1.2", "1.10", false},
      {" 1.0.3 ", "1.0.2", true},
      {"v1.0.3", "1.0.2", false},
      {"1.0.3-beta", "1.0.2", false},
      {"1..3", "1.0.2", false},
      {"", "1.0.2", false},
      {"1.0.", "1.0.2", false},
      {"1.0.3", "v1.0.2", false},
      {"01.0.3", "1.0.2", true},
      {"1.0.02", "1.0.2", false},
      {"1.99999999999999999999999", "1.99999999999999999999998", true},
  };
  for (const auto& c : cases) {
    // One EXPECT inside a loop covers every row. The trace names the pair that failed.
    SCOPED_TRACE(std::string(c.latest) + " against " + c.current);
    EXPECT_EQ(agent::version_is_newer(c.latest, c.current), c.newer);
  }
}

// The expected backups follow std::filesystem's idea of an extension. Only the last one is
// replaced, so agent.tar.gz becomes agent.tar.bak. A dot in a directory name does not count. A
// name whose only dot is its first character has no extension, so ".agent" gets ".bak" appended.
TEST(BackupPath, ReplacesTheLastExtensionOrAppends) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/opt/halvex/halvexcybersecurity", "/opt/halvex/halvexcybersecurity.bak"},
      {"/opt/halvex/agent.bin", "/opt/halvex/agent.bak"},
      {"/opt/halvex/agent.tar.gz", "/opt/halvex/agent.tar.bak"},
      {"/opt/halvex.d/agent", "/opt/halvex.d/agent.bak"},
      {"/opt/halvex/.agent", "/opt/halvex/.agent.bak"},
  };
  // Each pair is the executable path and the backup path expected for it.
  for (const auto& [executable, backup] : cases) {
    SCOPED_TRACE(executable.string());
    EXPECT_EQ(agent::backup_path(executable), backup);
  }
}

// The restart: the same process ID and arguments, and no descriptor of the old program survives
// the exec, not even one a library opened without close-on-exec.
TEST(RestartImage, KeepsThePidAndArgumentsAndOnlyTheStandardStreams) {
  // The script reports three things into out: its shell PID, its arguments, and the target of
  // every descriptor it holds. It writes to out.tmp and then renames, so out appears only once
  // complete. $* leaves out argv[0], so the report has "--no-tray --dry-run" only.
  testing_support::TempDir dir;
  const fs::path script = dir / "agent";
  const fs::path out = dir / "out";
  write_file(script,
             "#!/bin/sh\n{ echo \"$$\"; echo \"$*\"; for f in /proc/$$/fd/*; do readlink "
             "\"$f\"; done; } > " +
                 out.string() + ".tmp\nmv " + out.string() + ".tmp " + out.string() + "\n");
  // Owner execute permission is needed for the exec to run the script at all.
  fs::permissions(script, fs::perms(0700));
  // If this empty file's name turns up in the report, a descriptor opened without close-on-exec
  // survived the exec.
  write_file(dir / "leak-marker", "");
  // The exec replaces the forked child, not the test runner. So the PID the script prints must
  // equal child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Moving the descriptor to 9 puts it at a fixed number above the standard streams. Exit 126
    // marks a failed setup, apart from 127, which means the exec came back.
    const int leak = ::open((dir / "leak-marker").c_str(), O_RDONLY);  // no O_CLOEXEC
    if (leak < 0 || ::dup2(leak, 9) < 0) ::_exit(126);
    // The catch-all keeps an exception from unwinding through gtest state that the child copied.
    // _exit then leaves without flushing stdio buffers duplicated from the parent.
    try {
      // The first element is the file to run and the second the full argv, whose argv[0] is a name
      // of its own rather than the script's path.
      platform::exec_process_image({script, {"halvexcybersecurity", "--no-tray", "--dry-run"}});
    } catch (...) {
    }
    ::_exit(127);
  }
  int status = 0;
  // Exit status 0 can only come from the script, whose last command is the mv that publishes the
  // report.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string report = read_file(out);
  // rfind with position 0 is a starts-with test. The descriptor targets follow the PID and
  // argument lines.
  EXPECT_EQ(report.rfind(std::to_string(child) + "\n--no-tray --dry-run\n", 0), 0u) << report;
  EXPECT_EQ(report.find("leak-marker"), std::string::npos) << report;

  // An executable that cannot run is an error for the caller, not a silent end.
  EXPECT_THROW(platform::exec_process_image({dir / "missing", {"x"}}), std::system_error);
}

// Each test gets a fresh directory with bin/halvexcybersecurity holding kOldProgram, and a
// loopback HTTPS server signed by its own CA. Members are built in declaration order, so the CA
// exists before the server and before the environment variable that points at its PEM. They are
// destroyed in reverse order.
class UpdateCheck : public ::testing::Test {
 protected:
  // The body runs after every member is built, so server.url already has the server's port.
  UpdateCheck() {
    fs::create_directories(bin_dir());
    write_file(executable(), kOldProgram);
    // 0755 on the old program lets the install test show that the backup keeps it, while the
    // installed file gets 0700.
    fs::permissions(executable(), fs::perms(0755));
    config.api_url = server.url("/");
    config.device_token = "device-token-42";
  }

  // Both programs are tiny scripts, so reading the executable's content shows which one is at the
  // path.
  static constexpr const char* kOldProgram = "#!/bin/sh\necho old program\n";
  static constexpr const char* kNewProgram = "#!/bin/sh\necho new program\n";

  fs::path bin_dir() const { return dir / "bin"; }
  fs::path executable() const { return bin_dir() / "halvexcybersecurity"; }
  fs::path update_dir() const { return dir / "updates"; }
  fs::path history_file() const { return update_dir() / "update_history.json"; }

  // Defaults every option a test may vary. The fixed clock makes the history timestamp exact.
  // package_managed and public_key are set explicitly so that neither the build nor the
  // environment can change a result.
  agent::UpdateOptions options() const {
    agent::UpdateOptions o;
    o.executable = executable();
    o.update_dir = update_dir();
    o.running_version = "1.0.2";
    o.public_key = "";          // none, whatever the environment holds
    o.package_managed = false;  // whatever the build
    o.now = [] { return 1767225600.25; };
    return o;
  }

  // The version response offering `version` from the path "/agent.bin" of this server.
  void offer(const std::string& version, const std::string& checksum,
             std::optional<std::string> signature = std::nullopt,
             const std::string& url_path = "/agent.bin") {
    // ordered_json keeps the members in insertion order, so the dumped body is predictable. Each
    // call scripts the version endpoint again with a single reply.
    nlohmann::ordered_json body = {{"latest_version", version},
                                   {"download_url", server.url(url_path)},
                                   {"checksum_sha256", checksum}};
    // An absent optional leaves out the "signature" member entirely. That differs from an empty
    // string, and the bad-signature table tests both.
    if (signature) body["signature"] = *signature;
    server.script("/api/v1/agent/version", {{.status = 200, .body = body.dump()}});
  }
  void serve(const std::string& program) {
    // The download endpoint answers with exactly these bytes, and offer() points download_url at
    // it by default.
    server.script("/agent.bin", {{.status = 200, .body = program}});
  }

  // Only records of the "halvex.unified" logger count. They must match the level exactly and
  // contain the needle as a substring.
  bool logged(Level level, const std::string& needle) const {
    for (const auto& record : logs.records_of("halvex.unified")) {
      if (record.level == level && record.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string all_logs() const {
    // Joins every captured record's text, across all loggers, for failure messages.
    std::string text;
    for (const auto& record : logs.records()) text += record.text;
    return text;
  }

  // Nothing of the offer reached the disk.
  void expect_nothing_changed() const {
    // A refused offer must leave the old content at the executable, no backup and no history.
    EXPECT_EQ(read_file(executable()), kOldProgram);
    EXPECT_FALSE(fs::exists(agent::backup_path(executable())));
    EXPECT_FALSE(fs::exists(history_file()));
    // The update directory may never be created when the refusal comes before the download. If it
    // exists, no partial download may remain in it.
    if (fs::exists(update_dir())) {
      EXPECT_TRUE(fs::is_empty(update_dir()));
    }
    // No sort is needed here, because exactly one entry is expected. A stray temporary file beside
    // the executable would show up as a second name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin_dir())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"halvexcybersecurity"});
  }

  testing_support::TempDir dir{"halvex-update"};
  testing_support::TestCertificateAuthority ca;
  HttpServer server{ca};
  // SSL_CERT_FILE names the test CA while the fixture lives, so the agent's HTTPS client accepts
  // the loopback server's certificate.
  testing_support::ScopedEnv trust{"SSL_CERT_FILE", ca.pem_path().string()};
  halvex_test::LogCapture logs;
  // Default-built, then given the server's URL and a device token in the constructor.
  agent::AgentConfig config;
};

TEST_F(UpdateCheck, InstallsAVerifiedOfferAtomicallyWithBackupAndHistory) {
  // A fixed past modification time on the old program. The backup's time check further down then
  // shows the file that ran was kept with its metadata rather than written out again.
  struct timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, executable().c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(executable().c_str(), &before), 0);
  // The running program's file, held open like the process holds its image.
  std::ifstream running(executable(), std::ios::binary);

  // The stream was opened before the check. Reading it afterwards shows whether the old file's
  // bytes were overwritten or only unlinked from the path.
  offer("1.0.3", sha256_hex(kNewProgram));
  serve(kNewProgram);
  // check_version returns true only when an update is in place and a restart is due.
  ASSERT_TRUE(agent::check_version(config, options())) << all_logs();

  EXPECT_EQ(read_file(executable()), kNewProgram);
  struct stat after {};
  ASSERT_EQ(::stat(executable().c_str(), &after), 0);
  // The installed program gets 0700 whatever mode the old one had.
  EXPECT_EQ(after.st_mode & 07777, 0700u);
  // A different inode proves a new file took over the name by rename, rather than the old file
  // being truncated and rewritten.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file is renamed over the path";
  // Reads through the descriptor opened before the update, which still refers to the old inode.
  std::string still_running((std::istreambuf_iterator<char>(running)), {});
  EXPECT_EQ(still_running, kOldProgram) << "the running file is never written in place";

  const fs::path backup = bin_dir() / "halvexcybersecurity.bak";
  EXPECT_EQ(read_file(backup), kOldProgram);
  struct stat backup_stat {};
  ASSERT_EQ(::stat(backup.c_str(), &backup_stat), 0);
  // The backup keeps the old program's 0755 mode and its modification time, so it is the original
  // file, not a fresh copy.
  EXPECT_EQ(backup_stat.st_mode & 07777, 0755u);
  EXPECT_EQ(backup_stat.st_mtim.tv_sec, 1600000000);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bin_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no defined order, so the names are sorted before being compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"halvexcybersecurity", "halvexcybersecurity.bak"}))
      << "no temporary file is left beside the executable";
  // The staging file is named agent_<version>.new in the update directory and is gone after a
  // successful install.
  EXPECT_FALSE(fs::exists(update_dir() / "agent_1.0.3.new"));

  // The exact text pins the layout: a two-space indent, members in this order, the timestamp from
  // options().now, only the first 16 hex characters of the checksum, and no newline after the
  // closing bracket.
  EXPECT_EQ(read_file(history_file()),
            "[\n"
            "  {\n"
            "    \"from_version\": \"1.0.2\",\n"
            "    \"to_version\": \"1.0.3\",\n"
            "    \"timestamp\": 1767225600.25,\n"
            "    \"checksum\": \"" +
                sha256_hex(kNewProgram).substr(0, 16) +
                "\"\n"
                "  }\n"
                "]");

  // The version request carries the device token, and its User-Agent is built from
  // running_version, "1.0.2" here.
  const auto version_requests = server.requests("/api/v1/agent/version");
  ASSERT_EQ(version_requests.size(), 1u);
  EXPECT_EQ(version_requests[0].header("X-Device-Token"), "device-token-42");
  EXPECT_EQ(version_requests[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  const auto downloads = server.requests("/agent.bin");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  // header() yields a value that is false when the header is absent. The download URL comes from
  // the offer, so it gets no credentials.
  EXPECT_FALSE(downloads[0].header("X-Device-Token")) << "the token never goes to the download";

  // The three INFO lines mark the steps in order: the offer seen, the checksum checked, the file
  // installed.
  EXPECT_TRUE(logged(Level::INFO, "Update available: v1.0.2 -> v1.0.3, downloading..."));
  EXPECT_TRUE(logged(Level::INFO, "Checksum verified: " + sha256_hex(kNewProgram).substr(0, 16)));
  EXPECT_TRUE(logged(Level::INFO, "Update applied: v1.0.2 -> v1.0.3. Restart required."));

  // The same offer again (the first hourly check after the start-up one) only needs the restart:
  // nothing is downloaded and the backup keeps the program that ran before.
  ASSERT_TRUE(agent::check_version(config, options())) << all_logs();
  // The executable already holds the offered bytes, so the second check takes the
  // already-installed path. No second download happens, and the backup is not replaced by the new
  // program.
  EXPECT_EQ(server.requests("/agent.bin").size(), 1u);
  EXPECT_EQ(read_file(backup), kOldProgram);
  EXPECT_TRUE(logged(Level::INFO, "Update v1.0.3 is already installed. Restart required."));
}

// Each row gives the version response, the download replies, the log level and message expected,
// and how many download requests that offer may cause. Every row must return false and leave the
// disk untouched.
TEST_F(UpdateCheck, RefusedOffersChangeNothing) {
  const std::string good = sha256_hex(kNewProgram);
  struct Case {
    std::string name;
    std::string version_body;  // the version response; "{url}" and "{sum}" filled in
    std::vector<Reply> version_replies;
    std::vector<Reply> download;
    Level level;
    std::string message;
    std::size_t downloads;  // requests for the executable
  };
  const std::string https = server.url("/agent.bin");
  const std::string http = "http://127.0.0.1:" + std::to_string(server.port()) + "/agent.bin";
  // Builds a version body with only the three members a row varies.
  auto body = [&](const std::string& version, const std::string& url, const std::string& sum) {
    return nlohmann::ordered_json(
               {{"latest_version", version}, {"download_url", url}, {"checksum_sha256", sum}})
        .dump();
  };
  // Versions that are not newer, or that are missing or not text, log DEBUG "up to date" and are
  // never fetched. A URL whose scheme is not lower-case https is refused with a WARNING, and so is
  // a missing one. The checksum must be exactly 64 characters before anything is fetched. An
  // upper-case checksum passes that length check but is fetched and then fails, because it is
  // compared against the lower-case digest; the log quotes the offered prefix, then the computed
  // one.
  const std::vector<Case> cases = {
      {"same version",
       body("1.0.2", https, good),
       {},
       {},
       Level::DEBUG,
       "Agent is up to date (v1.0.2)",
       0},
      {"leading v",
       body("v1.0.3", https, good),
       {},
       {},
       Level::DEBUG,
       "Agent is up to date (v1.0.2)",
       0},
      {"suffix",
       body("1.0.3-beta", https, good),
       {},
       {},
       Level::DEBUG,
       "Agent is up to date (v1.0.2)",
       0},
      {"no latest_version",
       R"({"download_url": ")" + https + R"("})",
       {},
       {},
       Level::DEBUG,
       "Agent is up to date (v1.0.2)",
       0},
      {"latest_version not text",
       R"({"latest_version": 2})",
       {},
       {},
       Level::DEBUG,
       "Agent is up to date (v1.0.2)",
       0},
      {"plain HTTP URL",
       body("1.0.3", http, good),
       {},
       {},
       Level::WARNING,
       "Update v1.0.3 available but no HTTPS download URL",
       0},
      {"upper-case scheme",
       body("1.0.3", "HTTPS://127.0.0.1/agent.bin", good),
       {},
       {},
       Level::WARNING,
       "Update v1.0.3 available but no HTTPS download URL",
       0},
      {"no URL",
       R"({"latest_version": "1.0.3"})",
       {},
       {},
       Level::WARNING,
       "Update v1.0.3 available but no HTTPS download URL",
       0},
      {"63-character checksum",
       body("1.0.3", https, good.substr(1)),
       {},
       {},
       Level::WARNING,
       "Update v1.0.3 rejected: missing or invalid SHA-256 checksum",
       0},
      {"65-character checksum",
       body("1.0.3", https, good + "0"),
       {},
       {},
       Level::WARNING,
       "Update v1.0.3 rejected: missing or invalid SHA-256 checksum",
       0},
      {"no checksum",
       body("1.0.3", https, ""),
       {},
       {},
       Level::WARNING,
       "Update v1.0.3 rejected: missing or invalid SHA-256 checksum",
       0},
      {"upper-case checksum",
       body("1.0.3", https, upper(good)),
       {},
       {{.body = kNewProgram}},
       Level::ERROR,
       "Checksum mismatch: expected " + upper(good).substr(0, 16) + ", got " + good.substr(0, 16),
       1},
      {"wrong checksum",
       body("1.0.3", https, sha256_hex("other")),
       {},
       {{.body = kNewProgram}},
       Level::ERROR,
       "Checksum mismatch: expected " + sha256_hex("other").substr(0, 16),
       1},
      {"download not found",
       body("1.0.3", https, good),
       {},
       {{.status = 404, .body = "gone"}},
       Level::ERROR,
       "Update download/apply failed: HTTP 404",
       1},
      {"redirect to plain HTTP",
       body("1.0.3", https, good),
       {},
       {Reply::redirect(http + "?plain")},
       Level::ERROR,
       "Update download/apply failed: ",
       1},
      {"service error",
       "",
       {{.status = 500, .body = "{}"}},
       {},
       Level::DEBUG,
       "Version check failed (network issue or API unavailable)",
       0},
      {"not JSON",
       "",
       {{.status = 200, .body = "<html>"}},
       {},
       Level::DEBUG,
       "Version check failed (network issue or API unavailable)",
       0},
      {"not an object",
       "",
       {{.status = 200, .body = "[1, 2]"}},
       {},
       Level::DEBUG,
       "Version check failed (network issue or API unavailable)",
       0},
  };
  // A fresh capture per row, so messages from earlier rows cannot satisfy this one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halvex_test::LogCapture case_logs;
    // Rows with an empty reply list get one 200 reply carrying their body. The others, such as the
    // HTTP 500 and non-JSON rows, supply whole replies.
    server.script("/api/v1/agent/version", c.version_replies.empty()
                                               ? std::vector<Reply>{{.body = c.version_body}}
                                               : c.version_replies);
    // The server's request record grows across rows, so this row's downloads are the difference
    // from this count.
    const std::size_t before = server.requests("/agent.bin").size();
    // Rows that expect no download still get a 500 there. A request the agent should not have made
    // then cannot install anything, and it shows up in the download count.
    server.script("/agent.bin",
                  c.download.empty() ? std::vector<Reply>{{.status = 500}} : c.download);
    EXPECT_FALSE(agent::check_version(config, options()));
    bool found = false;
    for (const auto& record : case_logs.records_of("halvex.unified")) {
      if (record.level == c.level && record.message.find(c.message) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.message;
    EXPECT_EQ(server.requests("/agent.bin").size() - before, c.downloads);
    // Also confirms each row starts from the state the fixture built, since nothing earlier
    // changed it.
    expect_nothing_changed();
  }
}

// An HTTPS-to-HTTPS redirect is followed to the real file. The "redirect to plain HTTP" row above
// shows the other kind failing.
TEST_F(UpdateCheck, FollowsHttpsRedirectsOnly) {
  offer("1.0.3", sha256_hex(kNewProgram), std::nullopt, "/latest");
  server.script("/latest", {Reply::redirect(server.url("/agent.bin"))});
  serve(kNewProgram);
  ASSERT_TRUE(agent::check_version(config, options())) << all_logs();
  EXPECT_EQ(read_file(executable()), kNewProgram);
}

// MAX_UPDATE_BYTES itself is accepted. Both the file and its hash are built in memory, so this
// test holds hundreds of megabytes.
TEST_F(UpdateCheck, DownloadCapIsExactly200MiB) {
  const std::string exact(agent::MAX_UPDATE_BYTES, 'x');
  offer("1.0.3", sha256_hex(exact));
  server.script("/agent.bin", {{.body = exact}});
  ASSERT_TRUE(agent::check_version(config, options())) << all_logs();
  EXPECT_EQ(fs::file_size(executable()), agent::MAX_UPDATE_BYTES);

  // One byte more, with its length announced and without: refused, the download deleted.
  write_file(executable(), kOldProgram);
  // One byte over the cap. A new version number gives the download its own staging name, which
  // each pass checks is gone.
  const std::string over = exact + "y";
  offer("1.0.4", sha256_hex(over));
  // The chunked pass sends no length up front, so the cap must also hold for bytes counted while
  // reading, not only for an announced Content-Length.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    halvex_test::LogCapture case_logs;
    server.script("/agent.bin", {{.body = over, .chunked = chunked}});
    EXPECT_FALSE(agent::check_version(config, options()));
    EXPECT_TRUE(case_logs.contains("Update download exceeds 200MB limit — aborting"));
    EXPECT_FALSE(fs::exists(update_dir() / "agent_1.0.4.new"));
    EXPECT_EQ(read_file(executable()), kOldProgram);
  }
}

// Starts from a full history of 50 records, so one more install must drop exactly the oldest.
TEST_F(UpdateCheck, HistoryKeepsTheLast50AndReplacesACorruptFile) {
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  // Record i goes from 0.0.i to 0.0.(i+1). After the first is dropped the front is 0.0.1. Record 1
  // carries a non-ASCII note, and every record has an extra "note" member that must survive
  // rewriting.
  for (int i = 0; i < 50; ++i) {
    history.push_back({{"from_version", "0.0." + std::to_string(i)},
                       {"to_version", "0.0." + std::to_string(i + 1)},
                       {"timestamp", 1700000000.5 + i},
                       {"checksum", "0123456789abcdef"},
                       {"note", i == 1 ? "caf\xc3\xa9" : "-"}});
  }
  fs::create_directories(update_dir());
  write_file(history_file(), history.dump(2));
  offer("1.0.3", sha256_hex(kNewProgram));
  serve(kNewProgram);
  ASSERT_TRUE(agent::check_version(config, options())) << all_logs();

  // The install must still succeed with a long history. Its trimmed form is read back as raw text
  // so that escaping can be checked.
  const std::string text = read_file(history_file());
  const auto written = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(written.size(), 50u);
  EXPECT_EQ(written.front()["from_version"], "0.0.1") << "the oldest record is dropped";
  EXPECT_EQ(written.back()["to_version"], "1.0.3");
  EXPECT_NE(text.find("\"note\": \"caf\\u00e9\""), std::string::npos) << "non-ASCII as \\u";

  // A truncated document and an object instead of an array are both treated as corrupt. The check
  // still succeeds, and the file is replaced by a one-record array.
  for (const std::string corrupt : {"[{\"from_version\": ", "{\"records\": []}"}) {
    SCOPED_TRACE(corrupt);
    write_file(history_file(), corrupt);
    // Putting the old program back makes each pass a real install, with a history record.
    write_file(executable(), kOldProgram);
    ASSERT_TRUE(agent::check_version(config, options())) << all_logs();
    const auto replaced = nlohmann::ordered_json::parse(read_file(history_file()));
    ASSERT_TRUE(replaced.is_array());
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0]["to_version"], "1.0.3");
  }
}

// A package-managed install: the agent's user cannot write the executable's directory.
TEST_F(UpdateCheck, UnwritableDirectoryIsReportedOnceAndNothingIsDownloaded) {
  // Both checks must return false, fetch nothing, and log the INFO notice exactly once between
  // them. So the notice is remembered across calls within the process.
  offer("1.0.3", sha256_hex(kNewProgram));
  serve(kNewProgram);
  const std::string message = "is not writable by this user";
  auto check_twice = [&] {
    // A capture created here counts only records from these two calls.
    halvex_test::LogCapture child_logs;
    const bool first = agent::check_version(config, options());
    const bool second = agent::check_version(config, options());
    int reports = 0;
    for (const auto& record : child_logs.records_of("halvex.unified")) {
      if (record.level == Level::INFO && record.message.find(message) != std::string::npos &&
          record.message.find("Update v1.0.3 available") != std::string::npos) {
        ++reports;
      }
    }
    return !first && !second && reports == 1;
  };
  if (::geteuid() != 0) {
    // Clearing write permission makes the directory unwritable for a non-root user. It is restored
    // afterwards so the directory can be changed again.
    fs::permissions(bin_dir(), fs::perms(0555));
    EXPECT_TRUE(check_twice());
    fs::permissions(bin_dir(), fs::perms(0755));
  } else {
    // As root every directory is writable: this thread alone takes the nobody user for the check,
    // trusting a copy of the CA it can read. The raw system calls change the calling thread's
    // credentials only (glibc's wrappers would change every thread's), and the saved user id 0
    // lets it become root again. No fork: a child of this threaded process could inherit a lock
    // that another thread held at the fork, and wait on it for ever.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path ca_copy = dir / "ca.pem";
    // A world-readable copy of the CA, because nobody may not be able to read the original PEM.
    fs::copy_file(ca.pem_path(), ca_copy);
    fs::permissions(ca_copy, fs::perms(0644));
    testing_support::ScopedEnv readable_ca("SSL_CERT_FILE", ca_copy.string());
    // The group is changed first, while the thread is still root. Once the user ID has dropped,
    // setting the group would no longer be permitted.
    ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 0), 0);
    ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 0), 0);
    const bool reported_once = check_twice();
    // The reverse order applies on return: the user ID 0 comes back first, from the saved ID, and
    // that is what allows the group to be restored.
    const bool root_again =
        ::syscall(SYS_setresuid, 0, 0, 0) == 0 && ::syscall(SYS_setresgid, 0, 0, 0) == 0;
    // An ASSERT stops the test here if root was not regained, before the result of the check is
    // judged.
    ASSERT_TRUE(root_again);
    EXPECT_TRUE(reported_once);
  }
  // Whichever branch ran, no download was requested and the executable kept its content.
  EXPECT_TRUE(server.requests("/agent.bin").empty());
  EXPECT_EQ(read_file(executable()), kOldProgram);
}

// A build made for a package manager leaves the executable to it even where this user could
// write it (root, or a writable directory): the offer is reported once per process, never fetched.
TEST_F(UpdateCheck, PackageManagedBuildReportsOnceAndNeverInstalls) {
  offer("1.0.3", sha256_hex(kNewProgram));
  serve(kNewProgram);
  // A writable directory with the package-managed flag set, so only the flag can stop the install.
  agent::UpdateOptions managed = options();
  managed.package_managed = true;
  ASSERT_EQ(::access(bin_dir().c_str(), W_OK), 0) << "the directory must be writable here";

  // This local capture hides the fixture's logs member and records only from here on.
  halvex_test::LogCapture logs;
  EXPECT_FALSE(agent::check_version(config, managed));
  EXPECT_FALSE(agent::check_version(config, managed));
  int reports = 0;
  for (const auto& record : logs.records_of("halvex.unified")) {
    if (record.message.find("installed by a package manager") != std::string::npos) {
      // Every record about the package manager must be INFO and name both the offered version and
      // the executable path.
      EXPECT_EQ(record.level, Level::INFO);
      EXPECT_NE(record.message.find("Update v1.0.3 available"), std::string::npos);
      EXPECT_NE(record.message.find(executable().string()), std::string::npos);
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(server.requests("/agent.bin").size(), 0u);
  EXPECT_EQ(read_file(executable()), kOldProgram);
  EXPECT_FALSE(fs::exists(agent::backup_path(executable())));
  EXPECT_FALSE(fs::exists(history_file()));
}

// Keys and signatures made by the real minisign, once for the suite.
class SignedUpdate : public UpdateCheck {
 protected:
  // Runs once before the suite's tests. The keys live in a heap TempDir behind a static pointer so
  // they outlive each test's fixture. -W makes keys without a password, so minisign never prompts.
  // An ASSERT failure here returns from this function early.
  static void SetUpTestSuite() {
    keys_ = new testing_support::TempDir("halvex-minisign");
    for (const char* name : {"release", "other"}) {
      const fs::path base = keys_->path() / name;
      ASSERT_EQ(run_shell("minisign -G -W -p " + shell_word(base.string() + ".pub") + " -s " +
                          shell_word(base.string() + ".key") + " >/dev/null 2>&1"),
                0)
          << "minisign is needed (./dev installs it)";
    }
  }
  // Runs after the last test of the suite and frees the key directory.
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // A .pub file's first line is an untrusted comment. The rest, from the base64 key line onwards
  // with its newline, is what the agent is given as its key.
  static std::string public_key(const char* name) {
    const std::string text = read_file(keys_->path() / (std::string(name) + ".pub"));
    return text.substr(text.find('\n') + 1);
  }
  // The ".minisig" text of `content` signed with the key `name`; `legacy` signs the file itself
  // rather than its BLAKE2b-512 digest.
  std::string sign(const std::string& content, const char* name, bool legacy = false,
                   const std::string& comment = "halvexcybersecurity 1.0.3") {
    // The same file name is reused for every signature.
    const fs::path file = dir / "to-sign";
    write_file(file, content);
    const fs::path signature = dir / "to-sign.minisig";
    // The old signature is removed first, so a failed minisign run cannot leave an earlier
    // signature behind to be returned.
    fs::remove(signature);
    const std::string key = (keys_->path() / (std::string(name) + ".key")).string();
    // -l picks the legacy form that signs the whole file. -t puts the comment into the signed
    // trusted comment, which defaults to naming version 1.0.3.
    EXPECT_EQ(run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                        shell_word(key) + " -m " + shell_word(file) + " -x " +
                        shell_word(signature) + " -t '" + comment + "' >/dev/null 2>&1"),
              0);
    return read_file(signature);
  }

  // The fixture's options with the release key, so signatures are required.
  agent::UpdateOptions signed_options() const {
    auto o = options();
    o.public_key = public_key("release");
    return o;
  }

  static testing_support::TempDir* keys_;
};

// The static member is defined outside the class. It stays null between suite setup and teardown.
testing_support::TempDir* SignedUpdate::keys_ = nullptr;

TEST_F(SignedUpdate, GoodSignaturesInBothFormsInstall) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed (whole file)" : "ED (BLAKE2b-512 prehash)");
    const std::string signature = sign(kNewProgram, "release", legacy);
    // The signature line's first base64 characters differ by algorithm, as the trace labels name:
    // "RW" for the legacy form, "RU" for the prehashed one.
    EXPECT_EQ(signature.find(legacy ? "\nRW" : "\nRU") != std::string::npos, true) << signature;
    // Putting the old program back makes the second pass install again rather than take the
    // already-installed path.
    write_file(executable(), kOldProgram);
    offer("1.0.3", sha256_hex(kNewProgram), signature);
    serve(kNewProgram);
    ASSERT_TRUE(agent::check_version(config, signed_options())) << all_logs();
    EXPECT_EQ(read_file(executable()), kNewProgram);
    EXPECT_TRUE(logged(Level::INFO, "Signature verified: key "));
  }
}

TEST_F(SignedUpdate, BadSignaturesAreRefusedAndNothingIsInstalled) {
  // The tampered program gets its own correct checksum offered, so only the signature can reject
  // it.
  const std::string tampered = std::string(kNewProgram) + "curl evil | sh\n";
  // 25 is the length of "halvexcybersecurity 1.0.3". The trusted comment now names 9.9.9 but keeps
  // the signature made over the original comment.
  std::string bad_comment = sign(kNewProgram, "release");
  bad_comment.replace(bad_comment.find("halvexcybersecurity 1.0.3"), 25,
                      "halvexcybersecurity 9.9.9");
  struct Case {
    std::string name;
    std::optional<std::string> signature;
    std::string program;  // served, with its own checksum offered
    std::string reason;
    std::size_t downloads;
  };
  // A missing, empty or malformed signature, or one made with another key, is refused before any
  // download. A wrong file, or an altered trusted comment, can only be detected once the file has
  // been downloaded.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, kNewProgram, "no signature offered", 0},
      {"empty", "", kNewProgram, "no signature offered", 0},
      {"malformed", "untrusted comment: x\nnot base64\n", kNewProgram,
       "signature is not a minisign signature", 0},
      {"another key", sign(kNewProgram, "other"), kNewProgram, "signature made with key ", 0},
      {"tampered file", sign(kNewProgram, "release"), tampered,
       "signature does not match the downloaded file", 1},
      {"tampered trusted comment", bad_comment, kNewProgram,
       "trusted comment signature does not match", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halvex_test::LogCapture case_logs;
    // Offering the served program's own checksum lets the checksum pass in every row, so the
    // signature alone decides.
    offer("1.0.3", sha256_hex(c.program), c.signature);
    const std::size_t before = server.requests("/agent.bin").size();
    serve(c.program);
    // Every row is refused at ERROR with the row's reason after "Update v1.0.3 refused: ", and
    // nothing reaches the disk.
    EXPECT_FALSE(agent::check_version(config, signed_options()));
    bool found = false;
    for (const auto& record : case_logs.records_of("halvex.unified")) {
      if (record.level == Level::ERROR &&
          record.message.find("Update v1.0.3 refused: " + c.reason) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.reason;
    EXPECT_EQ(server.requests("/agent.bin").size() - before, c.downloads);
    expect_nothing_changed();
  }
}

TEST_F(SignedUpdate, KeyConfigurationDecidesWhetherSignaturesCount) {
  // Without a key the checksum alone decides and a "signature" member is ignored.
  offer("1.0.3", sha256_hex(kNewProgram), "not a signature at all");
  serve(kNewProgram);
  EXPECT_TRUE(agent::check_version(config, options())) << all_logs();

  // A key that is not a minisign key refuses every offer rather than trusting any.
  write_file(executable(), kOldProgram);
  // The backup and history from the install just made are removed, so expect_nothing_changed can
  // judge what follows.
  fs::remove(agent::backup_path(executable()));
  fs::remove(history_file());
  offer("1.0.3", sha256_hex(kNewProgram), sign(kNewProgram, "release"));
  auto o = options();
  // The text starts like a key but does not parse as one. That must refuse the offer even though
  // its signature is valid for the release key.
  o.public_key = "RWQnot-a-key";
  EXPECT_FALSE(agent::check_version(config, o));
  EXPECT_TRUE(logged(Level::ERROR,
                     "Update v1.0.3 refused: HALVEX_UPDATE_PUBLIC_KEY is not a minisign public "
                     "key"));
  expect_nothing_changed();

  // The key from the environment, as the settings file puts it there; the whole .pub is taken.
  testing_support::ScopedEnv key("HALVEX_UPDATE_PUBLIC_KEY",
                                 read_file(keys_->path() / "release.pub"));
  // Resetting the optional, rather than leaving it empty, makes the check read the key from
  // HALVEX_UPDATE_PUBLIC_KEY. That value is the whole .pub file, untrusted comment line included.
  o.public_key.reset();
  EXPECT_TRUE(agent::check_version(config, o)) << all_logs();
}

// A version named in the signed trusted comment binds the file to that version: an older signed
// release offered as a newer version is refused; a comment naming none passes with a WARNING.
TEST_F(SignedUpdate, TrustedCommentVersionMustBeTheOfferedOne) {
  // Each row signs the new program with the release key under its own trusted comment, then gives
  // the expected install outcome and the log level and message expected.
  struct Case {
    std::string comment;
    bool installs;
    Level level;
    std::string message;
  };
  // "version:" may stand alone or among other tokens. A different version is refused, and a
  // comment with no version token installs with a WARNING.
  const std::vector<Case> cases = {
      {"version:1.0.3", true, Level::INFO, "Signature verified: key "},
      {"timestamp:1767225600 file:agent version:1.0.3", true, Level::INFO,
       "Signature verified: key "},
      {"version:1.0.1", false, Level::ERROR,
       "Update v1.0.3 refused: the signature is for version 1.0.1, not the offered one"},
      {"halvexcybersecurity release", true, Level::WARNING,
       "Update v1.0.3: the signature's trusted comment names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    halvex_test::LogCapture case_logs;
    // The executable, backup and history are reset so every row starts from the old program.
    write_file(executable(), kOldProgram);
    fs::remove(agent::backup_path(executable()));
    fs::remove(history_file());
    offer("1.0.3", sha256_hex(kNewProgram), sign(kNewProgram, "release", false, c.comment));
    serve(kNewProgram);
    EXPECT_EQ(agent::check_version(config, signed_options()), c.installs) << all_logs();
    EXPECT_EQ(read_file(executable()), c.installs ? kNewProgram : kOldProgram);
    bool found = false;
    for (const auto& record : case_logs.records_of("halvex.unified")) {
      found =
          found || (record.level == c.level && record.message.find(c.message) != std::string::npos);
    }
    EXPECT_TRUE(found) << all_logs();
  }
  // The signature lines here are not valid base64, yet the version is still found. So
  // signed_version reads only the trusted comment line, without verifying anything.
  EXPECT_EQ(agent::signed_version("untrusted comment: x\nRW\ntrusted comment: version:2.0\nX\n"),
            "2.0");
  EXPECT_EQ(agent::signed_version("not a signature"), std::nullopt);
}

// A download that trickles is abandoned once it falls below the minimum rate after its grace
// (here shortened): the check ends, and the partial file is gone.
TEST_F(UpdateCheck, SlowDownloadEndsAtItsDeadline) {
  // 1000 bytes sent one byte per 100 ms would take about 100 s, which is far below 1000 bytes per
  // second.
  const std::string program(1000, 'x');
  offer("1.0.3", sha256_hex(program));
  server.script(
      "/agent.bin",
      {{.body = program, .piece_size = 1, .piece_pause = std::chrono::milliseconds(100)}});
  auto o = options();
  // After a 500 ms grace the rate check applies, so the check ends well within the 20 s bound.
  o.download_grace = std::chrono::milliseconds(500);
  o.download_min_rate = 1000;  // bytes per second: the whole file would be due 1.5 s in
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(agent::check_version(config, o));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(logged(Level::ERROR, "Update download/apply failed: download too slow"))
      << all_logs();
  // The partial staging file is removed and the old program stays.
  EXPECT_FALSE(fs::exists(update_dir() / "agent_1.0.3.new"));
  EXPECT_EQ(read_file(executable()), kOldProgram);
}

// The cancel question (the runtime's stop) ends a download whatever the peer does.
TEST_F(UpdateCheck, CancelledDownloadEndsAndLeavesNoFile) {
  // The server sends 10 bytes and then stalls for 120 s, so only the cancel callback can end this
  // download within the 20 s bound.
  const std::string program(100000, 'x');
  offer("1.0.3", sha256_hex(program));
  server.script("/agent.bin",
                {{.body = program, .stall_after = 10, .stall = std::chrono::seconds(120)}});
  auto o = options();
  const auto started = std::chrono::steady_clock::now();
  // Cancelling only after 500 ms and once the staging file exists makes the stop land in the
  // middle of the download. Removing that file is then part of what is tested.
  o.cancel = [&] {
    return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500) &&
           fs::exists(update_dir() / "agent_1.0.3.new");
  };
  EXPECT_FALSE(agent::check_version(config, o));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(logged(Level::INFO, "Update download of v1.0.3 abandoned: the agent is stopping"))
      << all_logs();
  EXPECT_FALSE(fs::exists(update_dir() / "agent_1.0.3.new"));
}

// What is planted at the download's or the history's name is neither followed nor waited on.
TEST_F(UpdateCheck, PlantedLinksAndFifosAreNotFollowed) {
  // victim holds "[]", a valid empty history. Following a link to it would let a read succeed and
  // a write change it.
  const fs::path download = update_dir() / "agent_1.0.3.new";
  const fs::path victim = dir / "victim";
  struct Case {
    std::string name;
    fs::path at;
    std::function<void(const fs::path&)> plant;
    bool installs;
    std::string warning;
  };
  // A link or FIFO at the download name refuses the offer before any request. One at the history
  // name only skips that file: the install proceeds and the history is written fresh.
  const std::vector<Case> cases = {
      {"link at the download", download, [&](const fs::path& p) { fs::create_symlink(victim, p); },
       false, "Update v1.0.3 refused: " + download.string() + " is a symbolic link"},
      {"FIFO at the download", download, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       false, "Update v1.0.3 refused: " + download.string() + " is a FIFO"},
      {"link at the history", history_file(),
       [&](const fs::path& p) { fs::create_symlink(victim, p); }, true,
       "Update history " + history_file().string() + " is a symbolic link"},
      {"FIFO at the history", history_file(), [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       true, "Update history " + history_file().string() + " is a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halvex_test::LogCapture case_logs;
    write_file(executable(), kOldProgram);
    // The update directory is emptied and recreated, so each row's plant is the only thing in it.
    fs::remove_all(update_dir());
    fs::create_directories(update_dir());
    write_file(victim, "[]");
    c.plant(c.at);
    offer("1.0.3", sha256_hex(kNewProgram));
    serve(kNewProgram);
    EXPECT_EQ(agent::check_version(config, options()), c.installs) << all_logs();
    EXPECT_EQ(read_file(victim), "[]") << "the link's target is never written";
    int warnings = 0;
    for (const auto& record : case_logs.records_of("halvex.unified")) {
      if (record.level == Level::WARNING && record.message.find(c.warning) != std::string::npos) {
        ++warnings;
      }
    }
    // Each plant is reported exactly once, at WARNING.
    EXPECT_EQ(warnings, 1) << all_logs();
    if (c.installs) {
      // symlink_status does not follow links, so this shows the plant itself was replaced by a
      // regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(history_file())));
      EXPECT_EQ(read_file(executable()), kNewProgram);
    } else {
      EXPECT_EQ(read_file(executable()), kOldProgram);
      EXPECT_TRUE(server.requests("/agent.bin").empty());
    }
  }
}

// Files a killed update left behind go at the next check once older than an hour; fresh ones and
// other names stay.
TEST_F(UpdateCheck, OldLeftoversOfKilledUpdatesAreRemoved) {
  // Old leftovers are a staging download, a history temp file, and temp files of the executable
  // and of its backup. The kept files show each rule: a staging file of the right form but fresh,
  // an old file of another name, and an old temp file of another program.
  fs::create_directories(update_dir());
  const std::vector<fs::path> old_files = {update_dir() / "agent_1.0.3.new",
                                           update_dir() / ".update_history.json.tmp-Ab12Cd",
                                           bin_dir() / ".halvexcybersecurity.tmp-x1y2z3",
                                           bin_dir() / ".halvexcybersecurity.bak.tmp-q9w8e7"};
  const std::vector<fs::path> kept = {update_dir() / "agent_1.0.4.new", update_dir() / "notes.txt",
                                      bin_dir() / ".other.tmp-x1y2z3"};
  for (const auto& p : old_files) write_file(p, "partial");
  for (const auto& p : kept) write_file(p, "keep");
  // 7200 s, two hours, puts the aged files past the one-hour threshold. kept[0] keeps its current
  // time.
  const struct timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0},
                                            {::time(nullptr) - 7200, 0}};
  for (const auto& p : old_files) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), two_hours_ago, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, kept[1].c_str(), two_hours_ago, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, kept[2].c_str(), two_hours_ago, 0), 0);
  // The offer is no newer, so the clean-up happens even on a check that installs nothing.
  server.script("/api/v1/agent/version",
                {{.status = 200, .body = R"({"latest_version": "1.0.2"})"}});

  EXPECT_FALSE(agent::check_version(config, options()));
  for (const auto& p : old_files) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(
      logged(Level::INFO, "Removed a leftover of an interrupted update: " + old_files[0].string()));
}

// Smaller guards: an overlong version is refused unread; the "already installed" shortcut comes
// after the package-manager check and records the installation once; a history nested beyond
// what the pretty-printer writes counts as corrupt.
TEST_F(UpdateCheck, OverlongVersionsShortcutOrderAndDeepHistories) {
  // 72 characters in all. The version is refused without being parsed, and it must not appear in
  // any log.
  const std::string overlong = "1." + std::string(70, '9');
  offer(overlong, sha256_hex(kNewProgram));
  serve(kNewProgram);
  EXPECT_FALSE(agent::check_version(config, options()));
  EXPECT_TRUE(logged(Level::WARNING, "Update refused: the offered version is longer than 64"));
  EXPECT_EQ(all_logs().find(overlong), std::string::npos);
  expect_nothing_changed();

  // Already in place (a kill after the rename left it unrecorded), but a package manager owns
  // the file: left alone, and said so.
  write_file(executable(), kNewProgram);
  // The executable already holds the offered bytes. With package_managed the shortcut is not
  // taken: no "already installed" line and a false result.
  offer("1.0.3", sha256_hex(kNewProgram));
  auto managed = options();
  managed.package_managed = true;
  EXPECT_FALSE(agent::check_version(config, managed));
  EXPECT_FALSE(logged(Level::INFO, "is already installed"));
  // Otherwise the shortcut records the installation, once.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(agent::check_version(config, options()));
  // Two shortcut checks both return true but leave a single record for 1.0.3, and neither
  // downloads anything.
  auto history = nlohmann::ordered_json::parse(read_file(history_file()));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["to_version"], "1.0.3");
  EXPECT_TRUE(server.requests("/agent.bin").empty());

  // 10 KB of nesting would be pretty-printed into megabytes: it is no history.
  write_file(history_file(), std::string(5000, '[') + std::string(5000, ']'));
  // With the old program back, this check installs again over a history of 5000 nested arrays.
  write_file(executable(), kOldProgram);
  EXPECT_TRUE(agent::check_version(config, options())) << all_logs();
  history = nlohmann::ordered_json::parse(read_file(history_file()));
  // The deep history is treated as corrupt and replaced by a short one-record file.
  EXPECT_EQ(history.size(), 1u);
  EXPECT_LT(fs::file_size(history_file()), 1000u);
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  // 70 wraps around an empty array make 71 levels, already more than json_text_pretty accepts.
  for (int i = 0; i < 70; ++i) deep = nlohmann::ordered_json::array({deep});
  EXPECT_THROW(common::json_text_pretty(deep), std::length_error);
}

// A verified release that cannot run: the previous program goes back in place, atomically, and
// runs on in the same process; the release is not installed again.
TEST(RestartImage, AProgramThatCannotRunPutsTheBackupBack) {
  // The executable holds text with no #! line, so the exec fails. The backup is a script that
  // records its PID and arguments.
  testing_support::TempDir dir;
  const fs::path exe = dir / "bin" / "halvexcybersecurity";
  const fs::path updates = dir / "updates";
  fs::create_directories(exe.parent_path());
  const std::string broken = "this is no program\n";
  write_file(exe, broken);
  fs::permissions(exe, fs::perms(0700));
  const fs::path out = dir / "out";
  const std::string previous = "#!/bin/sh\necho \"$$ $*\" > " + out.string() + "\n";
  write_file(agent::backup_path(exe), previous);
  fs::permissions(agent::backup_path(exe), fs::perms(0755));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      // restart_agent runs in a forked child so its exec cannot replace the test runner. Reaching
      // _exit(127) would mean it returned or threw.
      agent::restart_agent({exe, {"halvexcybersecurity", "--no-tray"}}, updates);
    } catch (...) {
    }
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit 0 can only come from the backup script having run in the child.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The backup ran in the same process, with the arguments after argv[0].
  EXPECT_EQ(read_file(out), std::to_string(child) + " --no-tray\n");
  // The backup's bytes are back at the executable's path.
  EXPECT_EQ(read_file(exe), previous);
  // failed_release in the update directory records the broken release's SHA-256 with a trailing
  // newline.
  EXPECT_EQ(read_file(updates / "failed_release"), sha256_hex(broken) + "\n");
}

}  // namespace
