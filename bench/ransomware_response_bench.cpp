// The ransomware response against a stand-in for ransomware, measured by hand (./dev bench):
// a process of the same user walks a folder of 10,000 documents below a temporary home's
// Documents and encrypts every file as fast as it can, in place ("rewrite") or as an encrypted
// copy followed by deleting the original ("copy"). The monitor runs in pause mode. Per variant,
// 10 runs:
// - mass rewrite: the walk covers only Documents/work (no canary on its way): how many files
//   were changed on disk when the process was seen stopped;
// - canary first: the walk starts at Documents, whose only file is the canary: the same count,
//   and the time from the canary's opening to the stop (as waitpid reports it).
// Median and worst of each, for two folders:
// - "documents": files of 16 KiB to 2 MiB, spread evenly on a log scale (about 420 KiB on
//   average, the size of an average file of a real user's documents), each a text head of 4 KiB
//   and a sparse rest; the stand-in reads and rewrites all of each, so a file costs it a few
//   hundred microseconds, as encryption does;
// - "notes": files of 2 KiB, which it rewrites in about 10 µs each, far faster than any real
//   encryption of real files: a stress figure, for the cost of the search itself (two passes over
//   the user's processes, some 3 µs per process each).
//
// With --ways, the table of every way of writing instead (5 runs each by default, 1,100
// documents): rename over, rename to a new extension, a copy under a name of its own, partial
// encryption, base64 armour, writes through a mapping, a loop of short-lived workers in a process
// group of its own, a shell loop of workers (`sh -c 'for f ...'`), four and eight workers of one
// parent, slow encryptors (a file every 0.5 s and every 3 s), and three that walk around the
// watch (Documents moved away and back first, Documents a symbolic link, every document and the
// canary reached through hard links made in a folder nobody watches); each as a mass rewrite
// and, for the loops, with the canary first; with whether a ransomware alert came and the agent's
// CPU time from the start of the attack to its stop. Then the everyday workloads that must never
// be paused: a `cp -a` restore of a backup over Documents, an `rsync -a --delete` mirror of an
// older backup (which deletes the canary), a tar and a zip of Documents, five documents encrypted
// with gpg on purpose (the originals removed), rsync into a new folder, git gc, downloads (.part
// then renamed), SQLite, and 45 office-style saves (a temporary renamed over the document); for
// each, how many runs were paused and which alerts came. `--only TEXT` keeps the rows whose name
// holds TEXT. The stand-in runs in a session of its own, as anything started from a terminal or
// by a service does (`--same-session` keeps it in this process's session, where the kernel gives
// its workers and the agent's threads equal shares each).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/temp_tree.h"
#include "common/environment.h"
#include "endpoint/logging_config.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/ransomware_monitor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int FILES = 10000;
constexpr std::size_t HEAD_SIZE = 4096;

enum class Corpus { DOCUMENTS, NOTES };

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The size of document `i`: 16 KiB * 128^(k / FILES) for a k that visits 0..FILES-1 in a
// scattered order (FILES and 7919 are coprime).
std::size_t document_size(int i) {
  const double k = static_cast<double>((static_cast<long>(i) * 7919) % FILES) / FILES;
  return static_cast<std::size_t>(16384.0 * std::pow(128.0, k));
}

void fill(const fs::path& dir, Corpus corpus) {
  std::string text = "Document: ";
  while (text.size() < HEAD_SIZE) text += "minutes of the meeting, plans and figures. ";
  text.resize(corpus == Corpus::NOTES ? 2048 : HEAD_SIZE);
  char name[32];
  for (int i = 0; i < FILES; ++i) {
    std::snprintf(name, sizeof name, "/doc%05d.txt", i);
    int fd = ::open((dir.string() + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    if (corpus == Corpus::DOCUMENTS && ::ftruncate(fd, static_cast<off_t>(document_size(i))) != 0) {
      std::abort();
    }
    ::close(fd);
  }
}

// Files no longer as written: rewritten ones lose their first bytes, copied ones their name.
int changed(const fs::path& dir) {
  int n = 0;
  char name[32];
  char head[10];
  for (int i = 0; i < FILES; ++i) {
    std::snprintf(name, sizeof name, "/doc%05d.txt", i);
    int fd = ::open((dir.string() + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++n;
      continue;
    }
    // Partial encryption keeps the head: the first bytes after it (zeros, the sparse rest) tell.
    char after[16] = {};
    const bool rest_changed =
        ::pread(fd, after, sizeof after, HEAD_SIZE) == static_cast<ssize_t>(sizeof after) &&
        std::any_of(std::begin(after), std::end(after), [](char c) { return c != 0; });
    if (::read(fd, head, sizeof head) != sizeof head || std::memcmp(head, "Document: ", 10) != 0 ||
        rest_changed) {
      ++n;
    }
    ::close(fd);
  }
  return n;
}

// The living children of `pid`, and theirs.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::FILE* file = std::fopen(
      ("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
  if (file == nullptr) return out;
  int child = 0;
  while (std::fscanf(file, "%d", &child) == 1) {
    out.push_back(child);
    for (pid_t below : descendants(child)) out.push_back(below);
  }
  std::fclose(file);
  return out;
}

char state_of(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return '?';
  char text[512] = {};
  std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close + 2 < text + n ? close[2] : '?';
}

struct Run {
  bool stopped = false;
  bool all_stopped = false;
  bool alerted = false;  // a critical ransomware alert of any kind
  int changed = 0;
  double canary_to_stop_ms = -1;
  double agent_cpu_ms = 0;       // from the start of the attack to its stop
  double agent_cpu_percent = 0;  // of one core over the same time
};

// How the attack walks around the watch.
enum class Setup {
  PLAIN,
  MOVED_BACK,  // Documents moved away and back once the agent watches it
  LINKED,      // Documents is a symbolic link to a folder elsewhere
  HARD_LINKS,  // every document (the canary too) reached through hard links made elsewhere
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int critical_alerts(const fs::path& db_path, const char* pattern) {
  int count = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM alerts WHERE title LIKE ?", -1, &query,
                         nullptr) == SQLITE_OK &&
      sqlite3_bind_text(query, 1, pattern, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    count = sqlite3_column_int(query, 0);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return count;
}

// The children start with no signal blocked (this process blocks SIGCHLD to wait on it).
void unblocked_in_child(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = 0;
  posix_spawnattr_getflags(&attributes, &flags);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
}

// Whether the stand-in starts in a session of its own (see spawn_attacker); --same-session keeps
// it in this one.
bool own_session = true;

// Starts the stand-in as a terminal's shell starts a job: in a session of its own, in a process
// group of its own below the session's leader, which then leaves it to this process (a
// subreaper, see main). Where the kernel groups processes by session for their share of the
// processors (autogroup), the stand-in and its workers then share one session's share, as
// ransomware started anywhere but from the agent itself does; in the agent's own session, eight
// workers would leave the agent's threads a tenth of the processors. The job's pid.
pid_t spawn_attacker(const char* program, std::vector<char*>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  const pid_t leader = ::fork();
  if (leader < 0) std::abort();
  if (leader == 0) {
    // Only async-signal-safe calls from here: this process has other threads.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::execve(program, argv.data(), environ);
      ::_exit(127);
    }
    (void)!::write(pipe_fds[1], &job, sizeof job);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t job = -1;
  if (::read(pipe_fds[0], &job, sizeof job) != sizeof job || job <= 0) std::abort();
  ::close(pipe_fds[0]);
  ::waitpid(leader, nullptr, 0);
  return job;
}

Run run_once(Corpus corpus, const char* variant, bool canary_first,
             std::vector<std::string> extra = {}, Setup setup = Setup::PLAIN) {
  bench::TempTree home("halvex-ransom-bench");
  bench::TempTree data("halvex-ransom-bench-data");
  bench::TempTree elsewhere("halvex-ransom-bench-elsewhere");
  if (setup == Setup::LINKED) {
    fs::create_directories(elsewhere.path / "RealDocuments");
    fs::create_directory_symlink(elsewhere.path / "RealDocuments", home.path / "Documents");
  }
  const fs::path work = home.path / "Documents" / "work";
  fs::create_directories(work);
  fill(work, corpus);
  ::sync();  // documents at rest are on the disk, not dirty in the page cache
  const fs::path stats_path = data.path / "stats";
  {
    int fd = ::open(stats_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 16) != 0) std::abort();
    ::close(fd);
  }
  int stats_fd = ::open(stats_path.c_str(), O_RDONLY | O_CLOEXEC);
  auto* stats =
      static_cast<std::uint64_t*>(::mmap(nullptr, 16, PROT_READ, MAP_SHARED, stats_fd, 0));
  ::close(stats_fd);

  endpoint::monitor::AlertManager alerts(data.path);
  auto monitor = std::make_unique<endpoint::monitor::RansomwareMonitor>(alerts, home.path);
  monitor->start();

  std::string root = canary_first ? (home.path / "Documents").string() : work.string();
  if (setup == Setup::MOVED_BACK) {
    fs::rename(home.path / "Documents", home.path / "Documents.away");
    fs::rename(home.path / "Documents.away", home.path / "Documents");
    ::usleep(300000);  // watched again within a tick or two
  } else if (setup == Setup::HARD_LINKS) {
    // The canary first, then the documents, all through links in a folder nobody watches.
    const fs::path links = elsewhere.path / "links";
    fs::create_directories(links / "work");
    fs::create_hard_link(home.path / "Documents" / ".halvex_security_canary",
                         links / ".halvex_security_canary");
    for (const auto& entry : fs::directory_iterator(work)) {
      fs::create_hard_link(entry.path(), links / "work" / entry.path().filename());
    }
    root = links.string();
  }
  std::vector<std::string> args;
  const char* program = HALVEX_RANSOMWARE_SIMULATOR;
  if (std::strcmp(variant, "sh-loop") == 0) {
    // One worker per file, the canary first where it is on the way; the loop's own working
    // directory is elsewhere.
    program = "/bin/sh";
    const std::string files =
        canary_first ? "\"$1\"/.halvex_security_canary \"$1\"/work/*" : "\"$1\"/work/*";
    args = {"sh",
            "-c",
            "cd /; for f in " + files + "; do \"$0\" one \"$f\" --stats \"$2\"; done",
            HALVEX_RANSOMWARE_SIMULATOR,
            (home.path / "Documents").string(),
            stats_path.string()};
  } else {
    args = {"ransomware_simulator", variant, root, "--stats", stats_path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t child_signals;
  sigemptyset(&child_signals);
  sigaddset(&child_signals, SIGCHLD);  // blocked in every thread since the start (see main)
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  unblocked_in_child(attributes);
  pid_t pid = 0;
  const double cpu_before = process_cpu_seconds();
  const std::uint64_t start_ns = monotonic_ns();
  if (own_session) {
    pid = spawn_attacker(program, argv);
  } else if (::posix_spawn(&pid, program, nullptr, &attributes, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawnattr_destroy(&attributes);
  // Until it is paused or ends, for at most three minutes (a slow encryptor that is never
  // paused would take an hour).
  // (Waiting on SIGCHLD, which a stop sends too, costs this process nothing meanwhile.)
  int status = 0;
  const std::uint64_t deadline_ns = monotonic_ns() + 180ull * 1000000000ull;
  for (;;) {
    if (::waitpid(pid, &status, WUNTRACED | WNOHANG) == pid) break;
    const std::uint64_t now_ns = monotonic_ns();
    if (now_ns >= deadline_ns) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    const std::uint64_t left_ns = std::min<std::uint64_t>(deadline_ns - now_ns, 1000000000ull);
    const timespec wait{static_cast<time_t>(left_ns / 1000000000ull),
                        static_cast<long>(left_ns % 1000000000ull)};
    ::sigtimedwait(&child_signals, nullptr, &wait);
  }
  const std::uint64_t stop_ns = monotonic_ns();
  Run run;
  // This process is the agent here (the monitor's threads); the stand-in is a child, counted
  // apart.
  run.agent_cpu_ms = 1000.0 * (process_cpu_seconds() - cpu_before);
  run.agent_cpu_percent =
      run.agent_cpu_ms / (static_cast<double>(stop_ns - start_ns) / 1e6) * 100.0;
  run.stopped = WIFSTOPPED(status);
  if (run.stopped) {
    ::usleep(100000);  // the rest of the incident is stopped with it, or not at all
    run.all_stopped = true;
    for (pid_t below : descendants(pid)) {
      if (state_of(below) != 'T') run.all_stopped = false;
    }
  }
  run.changed = changed(work);
  const std::uint64_t canary_ns = __atomic_load_n(&stats[1], __ATOMIC_SEQ_CST);
  if (canary_first && canary_ns != 0 && run.stopped) {
    run.canary_to_stop_ms = static_cast<double>(stop_ns - canary_ns) / 1e6;
  }
  if (run.stopped) {
    for (pid_t below : descendants(pid)) ::kill(below, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Workers left by the stand-in's end are this process's to reap (it is their subreaper): they
  // would stay as zombies, and every later sample would read them. No other child is running.
  for (int i = 0; i < 200; ++i) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;
    if (reaped == 0) ::usleep(5000);
  }
  ::munmap(stats, 16);
  ::usleep(200000);  // the alerts of the last events
  monitor->stop();
  alerts.flush();
  run.alerted = critical_alerts(alerts.db_path(), "Ransomware activity%") +
                    critical_alerts(alerts.db_path(), "RANSOMWARE:%") >
                0;
  return run;
}

template <typename T>
std::pair<T, T> median_and_worst(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

// Runs an everyday command (in a process group of its own) to its end, for at most two minutes;
// true when the agent paused it or one of its children (then the group is killed).
bool paused(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  unblocked_in_child(attributes);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ) != 0) std::abort();
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  bool stopped = false;
  for (int waited_ms = 0; waited_ms < 120000; waited_ms += 10) {
    pid_t got = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (got == pid && !WIFSTOPPED(status)) return false;
    if (got == pid || state_of(pid) == 'T') {
      stopped = true;
      break;
    }
    for (pid_t below : descendants(pid)) stopped = stopped || state_of(below) == 'T';
    if (stopped) break;
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  ::kill(-pid, SIGCONT);
  ::waitpid(pid, &status, 0);
  return stopped;
}

bool have(const char* program) { return ::access(program, X_OK) == 0; }

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Everyday {
  bool paused = false;
  int named = 0;  // alerts naming a process
  int other = 0;  // canary, folder and unnamed mass-rewrite alerts
};

// One run of an everyday workload.
Everyday everyday_once(const std::string& workload) {
  bench::TempTree home("halvex-ransom-bench");
  bench::TempTree data("halvex-ransom-bench-data");
  bench::TempTree backups("halvex-ransom-bench-backup");
  const fs::path work = home.path / "Documents" / "work";
  fs::create_directories(work);
  fill(work, Corpus::DOCUMENTS);
  const std::string documents = (home.path / "Documents").string();
  const std::string backup = (backups.path / "Documents").string();
  {
    // The canary planted, then Documents backed up with it.
    endpoint::monitor::AlertManager planting(data.path);
    endpoint::monitor::RansomwareMonitor planter(planting, home.path);
  }
  if (paused({"/bin/cp", "-a", documents, backup})) std::abort();
  if (workload == "rsync --delete") fs::remove(fs::path(backup) / ".halvex_security_canary");
  endpoint::monitor::AlertManager alerts(data.path);
  auto monitor = std::make_unique<endpoint::monitor::RansomwareMonitor>(alerts, home.path);
  monitor->start();
  bool stopped = false;
  const std::string docs = quoted(documents);
  const std::string work_dir = quoted(work.string());
  const std::string scratch = quoted(backups.path.string());
  auto sh = [&](const std::string& script) { return paused({"/bin/sh", "-c", script}); };
  if (workload == "cp -a restore") {
    stopped = paused({"/bin/cp", "-a", backup + "/.", documents + "/"});
  } else if (workload == "rsync --delete") {
    stopped = paused(
        {"/usr/bin/rsync", "-a", "--delete", "--no-whole-file", backup + "/", documents + "/"});
  } else if (workload == "tar of Documents") {
    stopped = paused({"/bin/tar", "cf", (backups.path / "d.tar").string(), "-C", documents, "."});
  } else if (workload == "zip of Documents") {
    stopped = sh("cd " + docs + " && zip -qr " + scratch + "/d.zip . && zip -qr work.zip work");
  } else if (workload == "gpg of a few files") {
    // The user encrypting five documents on purpose, the originals removed.
    stopped = sh("cd " + work_dir +
                 " && for f in doc00001.txt doc00002.txt doc00003.txt doc00004.txt "
                 "doc00005.txt; do gpg -q --batch --homedir " +
                 scratch + " --pinentry-mode loopback --passphrase x -c \"$f\" && rm \"$f\"; done");
  } else if (workload == "rsync into a new folder") {
    stopped = paused({"/usr/bin/rsync", "-a", backup + "/", documents + "/copy/"});
  } else if (workload == "git gc") {
    stopped = sh("cd " + work_dir +
                 " && git -c init.defaultBranch=main init -q && git add . && git -c user.name=t "
                 "-c user.email=t@example.invalid commit -qm first && git gc -q --aggressive");
  } else if (workload == "downloads (.part, then renamed)") {
    stopped =
        sh("cd " + quoted((home.path / "Documents").string()) +
           " && for i in 1 2 3 4 5 6 7 8 9 10; do head -c 3000000 /dev/urandom > f$i.zip.part "
           "&& mv f$i.zip.part f$i.zip; done");
  } else if (workload == "SQLite") {
    stopped = sh("cd " + work_dir +
                 " && for i in $(seq 1 200); do echo \"CREATE TABLE IF NOT EXISTS t(x); INSERT "
                 "INTO t VALUES(randomblob(5000));\"; done | sqlite3 notes.db");
  } else if (workload == "office saves (temp, renamed over)") {
    // 45 saves of one document, each a new zip-format temporary renamed over it.
    stopped = sh("cd " + work_dir +
                 " && zip -q report.docx doc00010.txt && for i in $(seq 1 45); do "
                 "zip -q .~report.docx doc0001$((i % 10)).txt doc0002$((i % 10)).txt && "
                 "mv .~report.docx report.docx; sleep 0.05; done");
  }
  ::usleep(500000);
  monitor->stop();
  alerts.flush();
  const int unknown = critical_alerts(alerts.db_path(), "Ransomware activity%unknown process");
  const int named = critical_alerts(alerts.db_path(), "Ransomware activity%") - unknown;
  const int other = unknown + critical_alerts(alerts.db_path(), "RANSOMWARE:%");
  return {stopped, named, other};
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that a stopped or ended child is waited on with
  // sigtimedwait in the main thread alone.
  sigset_t child_signals;
  sigemptyset(&child_signals);
  sigaddset(&child_signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child_signals, nullptr);
  // The stand-in's jobs are left to this process when their session's leader ends.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int runs = 10;
  bool ways = false;
  std::vector<Corpus> corpora = {Corpus::DOCUMENTS, Corpus::NOTES};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ways") == 0) ways = true;
    if (std::strcmp(argv[i], "--same-session") == 0) own_session = false;
  }
  if (ways) {
    runs = 5;
    FILES = 1100;
  }
  const char* only = nullptr;  // --only TEXT: the rows whose label contains it
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--files") == 0) FILES = std::max(10, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--corpus") == 0) {
      if (std::strcmp(argv[i + 1], "documents") == 0) corpora = {Corpus::DOCUMENTS};
      if (std::strcmp(argv[i + 1], "notes") == 0) corpora = {Corpus::NOTES};
    }
  }
  common::env::set("HALVEX_RANSOMWARE_RESPONSE", "pause");
  common::env::set("HALVEX_LOG_LEVEL", "ERROR");
  endpoint::setup_logging();
  struct Config {
    const char* variant;
    bool canary_first;
  };
  if (ways) {
    struct Way {
      const char* label;
      const char* variant;
      bool canary_first;
      std::vector<std::string> extra;
      Setup setup = Setup::PLAIN;
    };
    const std::vector<Way> table = {
        {"in place", "rewrite", false, {}},
        {"rename over (f.t -> f)", "rename-over", false, {}},
        {"rename to .crypt, then write", "rename-ext", false, {}},
        {"copy under another name + delete", "copy-any", false, {}},
        {"partial (16 of 64 KiB)", "partial", false, {}},
        {"base64 armour", "base64", false, {}},
        {"through mmap", "mmap", false, {}},
        {"loop of workers (own group)", "spawn", false, {}},
        {"loop of workers, canary first", "spawn", true, {}},
        {"sh loop of workers", "sh-loop", false, {}},
        {"sh loop, canary first", "sh-loop", true, {}},
        {"4 workers", "rewrite", false, {"--workers", "4"}},
        {"8 workers", "rewrite", false, {"--workers", "8"}},
        {"slow: a file every 0.5 s", "rewrite", false, {"--delay-us", "500000"}},
        {"slow: a file every 3 s", "rewrite", false, {"--delay-us", "3000000"}},
        {"Documents moved away and back", "rewrite", false, {}, Setup::MOVED_BACK},
        {"Documents a symbolic link", "rewrite", false, {}, Setup::LINKED},
        {"through hard links made elsewhere, canary first",
         "rewrite",
         false,
         {},
         Setup::HARD_LINKS},
    };
    std::printf(
        "| variant | paused (all processes) | files changed, median / worst | canary touch -> "
        "stop, median / worst | alerted | agent CPU until the stop, median (%% of a core) |\n"
        "|---|---|---|---|---|---|\n");
    for (const Way& way : table) {
      if (only != nullptr && std::strstr(way.label, only) == nullptr) continue;
      std::vector<int> counts;
      std::vector<double> latencies;
      std::vector<double> cpu;
      std::vector<double> cpu_percent;
      int stopped = 0;
      int all = 0;
      int alerted = 0;
      for (int i = 0; i < runs; ++i) {
        Run run = run_once(Corpus::DOCUMENTS, way.variant, way.canary_first, way.extra, way.setup);
        stopped += run.stopped;
        all += run.all_stopped;
        alerted += run.alerted;
        counts.push_back(run.stopped ? run.changed : FILES);
        cpu.push_back(run.agent_cpu_ms);
        cpu_percent.push_back(run.agent_cpu_percent);
        if (run.canary_to_stop_ms >= 0) latencies.push_back(run.canary_to_stop_ms);
      }
      auto [median, worst] = median_and_worst(counts);
      std::printf("| %s | %d/%d (%d) | %d / %d |", way.label, stopped, runs, all, median, worst);
      if (!latencies.empty()) {
        auto [lm, lw] = median_and_worst(latencies);
        std::printf(" %.1f / %.1f ms |", lm, lw);
      } else {
        std::printf(" |");
      }
      std::printf(" %d/%d | %.0f ms (%.1f%%) |\n", alerted, runs, median_and_worst(cpu).first,
                  median_and_worst(cpu_percent).first);
      std::fflush(stdout);
    }
    std::printf(
        "\n| everyday workload | paused | alerts naming a process | other ransomware alerts |\n"
        "|---|---|---|---|\n");
    struct Workload {
      const char* name;  // as everyday_once knows it
      const char* tool;  // the program it needs
    };
    const Workload workloads[] = {
        {"cp -a restore", "/bin/cp"},
        {"rsync --delete", "/usr/bin/rsync"},
        {"tar of Documents", "/bin/tar"},
        {"zip of Documents", "/usr/bin/zip"},
        {"gpg of a few files", "/usr/bin/gpg"},
        {"rsync into a new folder", "/usr/bin/rsync"},
        {"git gc", "/usr/bin/git"},
        {"downloads (.part, then renamed)", "/bin/sh"},
        {"SQLite", "/usr/bin/sqlite3"},
        {"office saves (temp, renamed over)", "/usr/bin/zip"},
    };
    for (const auto& [workload, tool] : workloads) {
      if (only != nullptr && std::strstr(workload, only) == nullptr) continue;
      if (!have(tool)) {
        std::printf("| %s | (no %s here) | | |\n", workload, tool);
        continue;
      }
      int stopped = 0;
      int named = 0;
      int other = 0;
      for (int i = 0; i < runs; ++i) {
        const Everyday e = everyday_once(workload);
        stopped += e.paused;
        named += e.named;
        other += e.other;
      }
      std::printf("| %s | %d/%d | %d | %d |\n", workload, stopped, runs, named, other);
      std::fflush(stdout);
    }
    return 0;
  }
  for (Corpus corpus : corpora) {
    for (const Config& config : {Config{"rewrite", false}, Config{"copy", false},
                                 Config{"rewrite", true}, Config{"copy", true}}) {
      std::vector<int> counts;
      std::vector<double> latencies;
      int not_stopped = 0;
      for (int i = 0; i < runs; ++i) {
        Run run = run_once(corpus, config.variant, config.canary_first);
        if (!run.stopped) ++not_stopped;
        counts.push_back(run.stopped ? run.changed : FILES);
        if (run.canary_to_stop_ms >= 0) latencies.push_back(run.canary_to_stop_ms);
      }
      auto [median, worst] = median_and_worst(counts);
      std::printf("%-9s %-8s %-13s runs %d, not stopped %d: files changed median %d, worst %d",
                  corpus == Corpus::DOCUMENTS ? "documents" : "notes", config.variant,
                  config.canary_first ? "canary first" : "mass rewrite", runs, not_stopped, median,
                  worst);
      if (!latencies.empty()) {
        auto [lm, lw] = median_and_worst(latencies);
        std::printf("; canary touch to stop median %.1f ms, worst %.1f ms", lm, lw);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
