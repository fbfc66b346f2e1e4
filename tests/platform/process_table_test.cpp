// The process and socket tables on real processes and loopback sockets, and on fixture /proc
// trees for the figures real processes cannot be made to show.
#include "platform/process_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/fake_proc.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::ProcessInfo;
using platform::ProcessSnapshot;
using platform::ProcessTable;
using platform::Socket;
using testing_support::ChildProcess;
using testing_support::connect_to;
using testing_support::FakeProc;
using testing_support::listen_on;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Linear search of a snapshot's process list by pid. The pointer points into the snapshot, so it
// is valid only while that snapshot lives; it is null when no entry has the pid.
const ProcessInfo* find(const ProcessSnapshot& snapshot, int pid) {
  for (const auto& process : snapshot.processes) {
    if (process.pid == pid) return &process;
  }
  return nullptr;
}

// The username the tests expect for this process: the password entry's name for the real uid, or
// the uid in decimal when there is no entry, the same fallback the fixture test checks with
// "4000000".
std::string current_user() {
  passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : std::to_string(::getuid());
}

// Port the kernel bound an IPv4 socket to, converted from network byte order; the bytes 0x30 0x39
// on the wire come back as 12345. Children use it to report the ephemeral port they got.
std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

bool holds(const ProcessInfo& process, std::string_view status, std::uint16_t local,
           std::uint16_t remote) {
  if (!process.connections) return false;
  return std::any_of(process.connections->begin(), process.connections->end(), [&](auto& s) {
    return s.status == status && s.local && s.local->port == local && s.local->ip == "127.0.0.1" &&
           (remote == 0 ? !s.remote : (s.remote && s.remote->port == remote)) &&
           s.pid == process.pid;
  });
}

// Checks a live scan against processes whose names the test sets itself: one runs a copied binary
// with a long file name, and four children rename themselves with bytes that break a naive parse
// of the stat line.
TEST(ProcessTable, RealProcessesAsTheKernelNamesThem) {
  testing_support::TempDir dir;
  // The name is longer than the 15 bytes the kernel keeps as a command name, so the full name
  // expected below cannot come from that field alone.
  auto program = testing_support::copy_executable("/bin/sleep", dir / "averyveryverylongname");
  auto sleeper = ChildProcess::exec(program, {program.string(), "300"});

  // Names the kernel holds as they were set, blanks, parentheses, line feeds and all.
  const std::vector<std::string> names = {"a b) (c\nd", "\xff\xfe)", "\x1b[2J", "((x"};
  std::vector<ChildProcess> named;
  for (const auto& name : names) {
    // Each held child runs this callback and then stays alive; the table must report the name set
    // here byte for byte.
    named.push_back(ChildProcess::hold([&] { ::prctl(PR_SET_NAME, name.c_str()); }));
  }

  ProcessTable table;
  // The scan takes the time of the pass, and CPU shares are computed between consecutive passes of
  // the same table.
  auto snapshot = table.scan(Clock::now());
  // The snapshot promises ascending pid order even though find searches linearly.
  ASSERT_TRUE(std::is_sorted(snapshot.processes.begin(), snapshot.processes.end(),
                             [](auto& a, auto& b) { return a.pid < b.pid; }));

  const ProcessInfo* process = find(snapshot, sleeper.pid());
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->examinable);
  EXPECT_EQ(process->name, "averyveryverylongname");
  EXPECT_EQ(process->exe, program.string());
  EXPECT_EQ(process->username, current_user());
  EXPECT_EQ(process->cpu_percent, 0.0);  // first sighting
  EXPECT_EQ(process->arguments, (std::vector<std::string>{program.string(), "300"}));
  // An examinable process gets a list even when it is empty; a null list would mean its
  // descriptors were not read.
  ASSERT_TRUE(process->connections);
  EXPECT_TRUE(process->connections->empty());
  EXPECT_GT(process->start_time, 0u);
  // process_name answers from the table itself; once the process is reaped it returns nothing, as
  // checked at the end.
  EXPECT_EQ(table.process_name(sleeper.pid()), "averyveryverylongname");

  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const ProcessInfo* child = find(snapshot, named[i].pid());
    ASSERT_TRUE(child);
    EXPECT_EQ(child->name, names[i]);
    EXPECT_EQ(table.process_name(named[i].pid()), names[i]);
  }

  // A zombie is yielded, so its pid counts as seen, but marked as not to be examined.
  ::kill(sleeper.pid(), SIGKILL);
  while (sleeper.running()) std::this_thread::sleep_for(10ms);
  // The loop above waits until the killed child has died but has not been reaped, so this pass
  // finds a zombie entry.
  auto later = table.scan(Clock::now());
  process = find(later, sleeper.pid());
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->examinable);

  // Gone entirely.
  int pid = sleeper.pid();
  // Reaping frees the pid, so the next pass must not list it and the name lookup must fail; pid 0
  // never names a listed process.
  ASSERT_TRUE(sleeper.wait_exit(5s));
  EXPECT_FALSE(find(table.scan(Clock::now()), pid));
  EXPECT_FALSE(table.process_name(pid));
  EXPECT_FALSE(table.process_name(0));
}

// The same sockets through the netlink dump and through the /proc/net files.
class Sockets : public ::testing::TestWithParam<bool> {};

// Runs once with the netlink reader and once with the /proc/net reader; both must join sockets to
// the same owners.
TEST_P(Sockets, JoinedToEveryProcessHoldingThem) {
  auto server = listen_on();
  const std::uint16_t server_port = server.local_port();
  auto udp = listen_on("127.0.0.1", 0, /*udp=*/true);
  const std::uint16_t udp_port = udp.local_port();

  // The child connects, then also holds a duplicate of the same descriptor.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child connects to the listener and duplicates the descriptor, so it holds one socket under
  // two numbers. It then sends its local port back through the pipe, whose write end keep_fds
  // leaves open in the child.
  auto child = ChildProcess::hold(
      [&] {
        int fd = connect_to("127.0.0.1", server_port).release();
        ::dup(fd);
        std::uint16_t port = local_port(fd);
        (void)!::write(pipe_fds[1], &port, sizeof port);
      },
      {.keep_fds = {pipe_fds[1]}});
  std::uint16_t child_port = 0;
  // Blocking on the reply guarantees the connection exists before the scan.
  ASSERT_EQ(::read(pipe_fds[0], &child_port, sizeof child_port), (ssize_t)sizeof child_port);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Accepting gives the test the server side of the child's connection: local port is the
  // server's, remote is the child's, as checked below.
  testing_support::Socket accepted(::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC));

  // A connection that the test and a second child both hold.
  auto shared = connect_to("127.0.0.1", server_port, /*inheritable=*/true);
  const std::uint16_t shared_port = shared.local_port();
  // The second child keeps the inherited descriptor of `shared` open, so one socket inode has two
  // owning processes.
  auto sharer = ChildProcess::hold([] {}, {.keep_fds = {shared.fd()}});
  testing_support::Socket shared_peer(::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC));

  // A null sockets field would mean the table could not be read, which this test does not expect.
  ProcessTable table({.use_netlink = GetParam()});
  auto snapshot = table.scan(Clock::now());
  ASSERT_TRUE(snapshot.sockets);

  const ProcessInfo* held = find(snapshot, child.pid());
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->connections);
  EXPECT_EQ(held->connections->size(), 1u) << "a duplicated descriptor is one socket";
  EXPECT_TRUE(holds(*held, "ESTABLISHED", child_port, server_port));

  const ProcessInfo* self = find(snapshot, ::getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(holds(*self, "LISTEN", server_port, 0));
  // UDP sockets have no TCP state; the table reports their status as "NONE".
  EXPECT_TRUE(holds(*self, "NONE", udp_port, 0));
  EXPECT_TRUE(holds(*self, "ESTABLISHED", server_port, child_port));
  EXPECT_TRUE(holds(*self, "ESTABLISHED", shared_port, server_port));
  const ProcessInfo* other = find(snapshot, sharer.pid());
  ASSERT_TRUE(other);
  EXPECT_TRUE(holds(*other, "ESTABLISHED", shared_port, server_port));

  // The system table: each socket once per owner, owners in pid order.
  std::vector<int> owners_of_shared;
  std::set<std::uint64_t> inodes;
  bool child_side = false;
  // Walks the system table rather than the per-process lists, to check that a socket held by two
  // processes appears once per owner.
  for (const Socket& socket : *snapshot.sockets) {
    if (socket.local && socket.local->port == shared_port && socket.remote &&
        socket.remote->port == server_port) {
      owners_of_shared.push_back(socket.pid);
      inodes.insert(socket.inode);
    }
    if (socket.local && socket.local->port == child_port && socket.pid == child.pid()) {
      EXPECT_EQ(socket.status, "ESTABLISHED");
      EXPECT_EQ(socket.family, platform::Family::IPV4);
      EXPECT_EQ(socket.transport, platform::Transport::TCP);
      child_side = true;
    }
  }
  EXPECT_TRUE(child_side);
  // The table lists the owners of one socket in pid order, so the expected list is sorted rather
  // than kept in creation order.
  std::vector<int> expected = {::getpid(), sharer.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(owners_of_shared, expected);
  // Both entries carry the same inode: one socket, listed twice.
  EXPECT_EQ(inodes.size(), 1u);
}

// The name generator makes the instances end in "netlink" and "procfs" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Netlink, Sockets, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "netlink" : "procfs"; });

// A pass that keeps what earlier passes read of an unchanged process sees the sockets a pass that
// reads everything sees: a socket opened, one replaced under the same descriptor number (the
// descriptor directory then looks as before), one closed.
TEST(ProcessTable, KeptReadsSeeWhatFullReadsSee) {
  // The forked child obeys one-byte commands. 'c' opens a new connection; if one is already held,
  // dup2 moves the new one onto the same descriptor number. Any other byte closes the held one.
  // After each command it replies with the held socket's local port, or 0.
  auto server = listen_on();
  const std::uint16_t server_port = server.local_port();
  int commands[2], replies[2];
  ASSERT_EQ(::pipe(commands), 0);
  ASSERT_EQ(::pipe(replies), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child: PR_SET_PDEATHSIG kills it if the test dies first, and _exit leaves without
  // running the test framework's cleanup.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int held = -1;
    char command = 0;
    while (::read(commands[0], &command, 1) == 1) {
      if (command == 'c') {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        // dup2 onto the held number closes the old socket and installs the new one there. The
        // descriptor directory then lists the same names while the inode behind one of them
        // changes.
        if (held < 0) {
          held = fd;
        } else {
          ::dup2(fd, held);
          ::close(fd);
        }
      } else if (held >= 0) {
        ::close(held);
        held = -1;
      }
      // The reply describes what the child holds after the command.
      std::uint16_t port = held >= 0 ? local_port(held) : 0;
      (void)!::write(replies[1], &port, sizeof port);
    }
    ::_exit(0);
  }
  ::close(commands[0]);
  ::close(replies[1]);
  // Sends one command and waits for the reply. A short write or read marks the test failed and
  // yields port 0.
  auto ask = [&](char command) {
    std::uint16_t port = 0;
    if (::write(commands[1], &command, 1) != 1 ||
        ::read(replies[0], &port, sizeof port) != (ssize_t)sizeof port) {
      ADD_FAILURE() << "the child did not answer";
    }
    return port;
  };
  // The child's connections to the server by local port, as its entry and as the table's owners.
  auto seen = [&](ProcessTable& table) {
    // After each scan, collects the child's connections to the server by local port twice: once
    // from its own entry and once from system-table entries naming it as owner. The two must agree
    // on every pass.
    auto snapshot = table.scan(Clock::now());
    std::set<std::uint16_t> held, owned;
    if (const ProcessInfo* child = find(snapshot, pid); child && child->connections) {
      for (const Socket& s : *child->connections) {
        if (s.remote && s.remote->port == server_port && s.local) held.insert(s.local->port);
      }
    }
    // When the socket table is missing, value_or substitutes an empty vector, so the owned set is
    // simply empty.
    for (const Socket& s : snapshot.sockets.value_or(std::vector<Socket>{})) {
      if (s.pid == pid && s.remote && s.remote->port == server_port) owned.insert(s.local->port);
    }
    EXPECT_EQ(held, owned);
    return held;
  };

  // `kept` uses the defaults, which keep earlier reads of unchanged processes. A zero
  // full_pass_interval makes `full` read everything on every pass.
  ProcessTable kept;
  ProcessTable full({.full_pass_interval = {}});
  // These first passes give both tables a baseline before the child changes anything.
  seen(kept);
  seen(full);
  // Three connects, the second and third replacing the socket under the same number, then a close.
  // After each, both tables must report exactly the port the child says it holds.
  for (char command : {'c', 'c', 'c', 'x'}) {
    SCOPED_TRACE(command);
    const std::uint16_t port = ask(command);
    // A reply of 0 means nothing is held, so the expected set is empty.
    auto expected = port ? std::set<std::uint16_t>{port} : std::set<std::uint16_t>{};
    EXPECT_EQ(seen(full), expected);
    EXPECT_EQ(seen(kept), expected);
  }
  ::close(commands[1]);
  ::close(replies[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The listener plus one server-side entry per client make the 21 sockets whose local port is the
// server's. Client sides have ephemeral ports and fall outside the filter.
TEST(SocketTable, NetlinkAndProcfsAgree) {
  auto server = listen_on();
  std::vector<testing_support::Socket> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(connect_to("127.0.0.1", server.local_port()));
  platform::SocketTable netlink({.use_netlink = true});
  platform::SocketTable procfs({.use_netlink = false});
  auto a = netlink.read();
  auto b = procfs.read();
  ASSERT_TRUE(a && b);
  // last_read_used_netlink reports which source the last read took. The comparison only means
  // something if the netlink table really read a dump.
  EXPECT_TRUE(netlink.last_read_used_netlink()) << "this kernel should offer socket dumps";
  EXPECT_FALSE(procfs.last_read_used_netlink());
  // Compare what both saw of this test's own sockets (others may come and go meanwhile).
  auto ours = [&](const std::vector<Socket>& table) {
    // Sets of tuples make the comparison independent of the order each source lists sockets in.
    std::set<std::tuple<std::uint64_t, std::string, std::string, int, std::string, int>> out;
    for (const auto& s : table) {
      if (s.local && s.local->port == server.local_port()) {
        out.emplace(s.inode, std::string(s.status), s.local->ip, s.local->port,
                    s.remote ? s.remote->ip : "", s.remote ? s.remote->port : 0);
      }
    }
    return out;
  };
  EXPECT_EQ(ours(*a).size(), 1u + 20u);
  EXPECT_EQ(ours(*a), ours(*b));
}

// mapped_ipv4 yields the dotted quad only for the IPv4-mapped form: zero groups, then ffff, then a
// dotted quad. The cases pin down a case-insensitive ffff and any zero-group spelling of the
// leading bits. They also pin down rejection of extra groups, stray colons, leading zeros, octets
// above 255, zone suffixes, the all-hex form and the empty string.
TEST(SocketAddress, TheIPv4AddressAMappedAddressCarries) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:192.0.2.7", "192.0.2.7"},
      {"0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1"},
      {"0::ffff:10.0.0.1", "10.0.0.1"},
      {"::0:ffff:0.0.0.0", "0.0.0.0"},
      {"192.0.2.7", std::nullopt},
      {"::1", std::nullopt},
      {"::192.0.2.7", std::nullopt},         // IPv4-compatible
      {"::ffff:0:192.0.2.7", std::nullopt},  // translated
      {"64:ff9b::192.0.2.7", std::nullopt},  // NAT64
      {"1::ffff:192.0.2.7", std::nullopt},
      {"0:0:0:0:0:0:ffff:1.2.3.4", std::nullopt},
      {":::ffff:1.2.3.4", std::nullopt},
      {"::ffff::1.2.3.4", std::nullopt},
      {"::fffff:1.2.3.4", std::nullopt},
      {"::ffff:c000:207", std::nullopt},  // hex form: no table prints it
      {"::ffff:192.0.2.256", std::nullopt},
      {"::ffff:192.0.2.07", std::nullopt},
      {"::ffff:192.0.2", std::nullopt},
      {"::ffff:192.0.2.7.9", std::nullopt},
      {"::ffff:192.0.2.7%eth0", std::nullopt},
      {"", std::nullopt},
  };
  // SCOPED_TRACE puts the failing input into the message.
  for (const auto& [text, carried] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(platform::mapped_ipv4(text), carried);
  }
}

// Makes net/tcp a directory so reading it fails. The scan must still list the process, carry an
// error naming the file in socket_failure, and leave both the socket table and the process's
// connections null, not empty.
TEST(ProcessTable, UnreadableSocketTableIsReportedNotThrown) {
  FakeProc proc;
  fs::create_directories(proc.root() / "net" / "tcp");  // a directory where the table should be
  proc.put({.pid = 10, .comm = "holder", .sockets = {100}});
  ProcessTable table({.proc_root = proc.root(), .use_netlink = false});
  auto snapshot = table.scan(Clock::now());
  ASSERT_TRUE(snapshot.socket_failure);
  EXPECT_NE(std::string(snapshot.socket_failure->what()).find("net/tcp"), std::string::npos);
  EXPECT_FALSE(snapshot.sockets);
  ASSERT_EQ(snapshot.processes.size(), 1u);
  // The process stays examinable; only the socket join is missing, which the null connections list
  // expresses.
  EXPECT_TRUE(snapshot.processes[0].examinable);
  EXPECT_EQ(snapshot.processes[0].name, "holder");
  EXPECT_FALSE(snapshot.processes[0].connections);
}

// Drives a fixture process through counter values and pass times. The share is the growth of utime
// plus stime in ticks, converted to seconds by _SC_CLK_TCK, over the time between passes, times
// 100. In step two, 0.9 s plus 0.6 s of CPU over 1 s gives 150.
TEST(ProcessTable, CpuShareFromCountersBetweenPasses) {
  FakeProc proc;
  proc.set_net("tcp", {});
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The start time identifies the process across passes: a new start time at the same pid resets
  // its history, as in the fifth step.
  FakeProc::Process busy{.pid = 500, .comm = "busy", .start_time = 1000};
  ProcessTable table({.proc_root = proc.root(), .use_netlink = false});
  // Pass times are t0 plus fixed offsets, so the elapsed times do not depend on the real clock.
  const Clock::time_point t0{};

  struct Step {
    std::uint64_t utime, stime, start_time;
    Clock::duration at;
    bool present;
    double percent;
  };
  // Converts seconds of CPU to the whole clock ticks the stat file carries.
  const auto ticks = [&](double seconds) { return static_cast<std::uint64_t>(seconds * hz); };
  const std::vector<Step> steps = {
      {0, 0, 1000, 0s, true, 0.0},                       // first sighting
      {ticks(0.9), ticks(0.6), 1000, 1s, true, 150.0},   // 1.5 s of CPU in 1 s
      {ticks(0.9), ticks(0.6), 1000, 31s, true, 0.0},    // idle for 30 s
      {ticks(24.9), ticks(0.6), 1000, 61s, true, 80.0},  // 24 s in 30 s
      {ticks(30), 0, 2000, 91s, true, 0.0},              // pid taken by a new process
      {ticks(40), 0, 2000, 96s, true, 200.0},            // 10 s in 5 s
      {ticks(40), 0, 2000, 101s, false, 0.0},            // gone for one pass
      {ticks(50), 0, 2000, 106s, true, 0.0},             // back: counts as new
  };
  // Each step rewrites or removes the fixture and then scans at the step's time. An absent step
  // must yield no entry; a present one must yield a share within 1e-9 of the expected figure. From
  // step three to four, (24.9 + 0.6) − (0.9 + 0.6) = 24 s over 61 − 31 = 30 s gives 80.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    busy.utime = step.utime;
    busy.stime = step.stime;
    busy.start_time = step.start_time;
    if (step.present) {
      proc.put(busy);
    } else {
      proc.remove(busy.pid);
    }
    auto snapshot = table.scan(t0 + step.at);
    const ProcessInfo* process = find(snapshot, busy.pid);
    ASSERT_EQ(process != nullptr, step.present);
    if (process) {
      ASSERT_TRUE(process->cpu_percent);
      EXPECT_NEAR(*process->cpu_percent, step.percent, 1e-9);
    }
  }
}

// Puts every kind of fault next to a 30000-line TCP table. Names that are not pids (self, 123abc)
// and a directory without stat (15) are left out. A zombie, a process without uid or fd directory,
// and one with an unparsable stat are listed but not examinable.
TEST(ProcessTable, FixtureFaultsAndTheTableWithOwners) {
  FakeProc proc;
  // Tens of thousands of table lines, two of them held by processes.
  std::vector<std::string> lines;
  for (int i = 0; i < 30000; ++i) {
    lines.push_back(
        FakeProc::tcp4_line(i, "10.0.0.1", static_cast<std::uint16_t>(10000 + i % 50000),
                            "10.9." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                            443, 1, 100000 + i));
  }
  proc.set_net("tcp", lines);  // no tcp6, udp, udp6: those contribute nothing
  ::mkdir((proc.root() / "self").c_str(), 0755);
  ::mkdir((proc.root() / "123abc").c_str(), 0755);

  proc.put({.pid = 1, .comm = "init", .arguments = {"/sbin/init"}, .exe = "/sbin/init"});
  // holder lists 100005 twice, so a duplicate counts once. It also lists 999, which no table line
  // has, so that one is dropped; 100007 is shared with pid 11.
  proc.put({.pid = 10,
            .comm = "holder",
            .uid = 4000000,
            .arguments = {"holder"},
            .sockets = {100005, 100007, 100005, 999}});
  proc.put({.pid = 11, .comm = "sharer", .sockets = {100007}});
  proc.put({.pid = 12, .comm = "zombie", .state = 'Z'});
  proc.put({.pid = 13, .comm = "exiting", .uid = std::nullopt, .fd_dir = false});
  proc.put({.pid = 14, .comm = "x"});
  // Replaces pid 14's stat with text that cannot be parsed past the name.
  testing_support::write_file(proc.root() / "14" / "stat", "14 (x) garbage");
  fs::create_directories(proc.root() / "15");  // vanished before its stat could be read

  ProcessTable table({.proc_root = proc.root(), .use_netlink = false});
  auto snapshot = table.scan(Clock::now());
  std::vector<int> pids;
  for (auto& p : snapshot.processes) pids.push_back(p.pid);
  // Pids 15, self and 123abc are absent from the listing.
  EXPECT_EQ(pids, (std::vector<int>{1, 10, 11, 12, 13, 14}));

  const ProcessInfo* init = find(snapshot, 1);
  EXPECT_EQ(init->exe, "/sbin/init");
  EXPECT_EQ(init->username, "root");
  ASSERT_TRUE(init->connections);
  EXPECT_TRUE(init->connections->empty());

  const ProcessInfo* holder = find(snapshot, 10);
  EXPECT_TRUE(holder->examinable);
  EXPECT_FALSE(holder->exe);
  EXPECT_EQ(holder->username, "4000000");  // no password entry
  ASSERT_TRUE(holder->connections);
  ASSERT_EQ(holder->connections->size(), 2u);  // the unknown inode 999 is no socket of the table
  // The first connection is the line with inode 100005, the second the one with 100007.
  EXPECT_EQ((*holder->connections)[0].remote->ip, "10.9.0.5");
  EXPECT_EQ((*holder->connections)[1].remote->ip, "10.9.0.7");

  EXPECT_FALSE(find(snapshot, 12)->examinable);
  EXPECT_EQ(find(snapshot, 12)->name, "zombie");
  EXPECT_FALSE(find(snapshot, 13)->examinable);
  EXPECT_FALSE(find(snapshot, 13)->username);
  EXPECT_FALSE(find(snapshot, 14)->examinable);

  ASSERT_TRUE(snapshot.sockets);
  // 30000 lines plus one extra entry, because inode 100007 has two owners; the unknown inode adds
  // nothing.
  ASSERT_EQ(snapshot.sockets->size(), 30001u);  // the shared socket once per owner
  EXPECT_EQ((*snapshot.sockets)[4].pid, 0);
  EXPECT_EQ((*snapshot.sockets)[5].pid, 10);
  EXPECT_EQ((*snapshot.sockets)[6].pid, 0);
  EXPECT_EQ((*snapshot.sockets)[7].pid, 10);
  EXPECT_EQ((*snapshot.sockets)[8].pid, 11);
  EXPECT_EQ((*snapshot.sockets)[8].inode, 100007u);
  EXPECT_EQ((*snapshot.sockets)[9].inode, 100008u);
  EXPECT_EQ(table.process_name(10), "holder");
}

// Runs `check` in a child under an unprivileged uid; returns its report ("" when all went well).
std::string as_nobody(const std::function<std::string()>& check) {
  // The child writes its report and exits. The parent reads until end of file, which arrives once
  // the child's write end is closed, then reaps it.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    // The group is changed first, because after the uid drop the process could no longer change
    // it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      report = "cannot drop privileges";
    } else {
      // Changing credentials clears the dumpable flag, which would hide the child's own /proc.
      ::prctl(PR_SET_DUMPABLE, 1);
      // A thrown exception becomes the report, so the child still writes it and leaves through
      // _exit.
      try {
        report = check();
      } catch (const std::exception& e) {
        report = std::string("failure: ") + e.what();
      }
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // An empty report means success; anything the child wrote is a failure message.
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return report;
}

// The user of a process is its real uid, not its effective one, both ways round.
TEST(ProcessTable, UserIsTheRealUid) {
  // Only root can give a process a real uid different from its effective one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a process two different uids";
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_TRUE(nobody);
  const std::string nobody_name = nobody->pw_name;
  // Builds a callback for a held child that sets its real and effective uid as given, with saved
  // uid 0. A failed setresuid ends the child with status 1.
  auto set_uids = [](uid_t real, uid_t effective) {
    return [=] {
      if (::setresuid(real, effective, 0) != 0) ::_exit(1);
    };
  };
  auto real_nobody = ChildProcess::hold(set_uids(65534, 0));
  auto effective_nobody = ChildProcess::hold(set_uids(0, 65534));
  ProcessTable table;
  auto snapshot = table.scan(Clock::now());
  const ProcessInfo* a = find(snapshot, real_nobody.pid());
  const ProcessInfo* b = find(snapshot, effective_nobody.pid());
  ASSERT_TRUE(a && b);
  // a has real uid 65534 and effective 0, so it must show as nobody; b is the reverse and must
  // show as root.
  EXPECT_EQ(a->username, nobody_name);
  EXPECT_EQ(b->username, "root");
}

// Running as uid 65534, a live scan must still list root's process with its name and user but
// withhold its exe and descriptors, while its own entry stays complete. kill_process must be
// refused. A fixture whose net directory is closed to others must yield no socket table and no
// connections.
TEST(ProcessTable, WhatAnOrdinaryUserMayNotSeeIsAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another uid";
  testing_support::TempDir dir;
  auto program = testing_support::copy_executable("/bin/sleep", dir / "rootsleeper");
  auto root_child = ChildProcess::exec(program, {"rootsleeper", "300"});

  FakeProc proc;
  proc.set_net("tcp", {});
  proc.put({.pid = 1, .comm = "init"});
  // The fixture root is readable and searchable by all, but net only by its owner. The
  // unprivileged scan can therefore list pid 1 but not read the socket table.
  fs::permissions(proc.root(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(proc.root() / "net", fs::perms::owner_all);

  std::string report = as_nobody([&]() -> std::string {
    ProcessTable table;
    auto snapshot = table.scan(Clock::now());
    const ProcessInfo* other = find(snapshot, root_child.pid());
    if (!other) return "root's process not listed";
    if (other->exe) return "exe of another user given: " + *other->exe;
    if (other->connections) return "descriptors of another user given";
    if (other->name != "rootsleeper") return "name missing";
    if (other->username != "root") return "user missing";
    const ProcessInfo* self = find(snapshot, ::getpid());
    if (!self || !self->exe || !self->connections) return "own process not fully visible";

    // kill_process takes the start time seen in the scan, which ties it to that process. Here the
    // kernel refuses the signal, and the error is the text for EPERM.
    auto refused = platform::kill_process(root_child.pid(), other->start_time, 100ms);
    if (refused.killed || refused.error != "Operation not permitted") {
      return "kill of another user's process: " + refused.error;
    }

    ProcessTable fixture({.proc_root = proc.root(), .use_netlink = false});
    auto denied = fixture.scan(Clock::now());
    if (denied.sockets) return "a refused socket table was given";
    // Exactly one process, pid 1, is expected, with a null connections list.
    if (denied.processes.size() != 1 || denied.processes[0].connections) {
      return "sockets given without a table";
    }
    return "";
  });
  EXPECT_EQ(report, "");
  // The refused kill must have left root's child alive.
  EXPECT_TRUE(root_child.running());
}

// kill_process gets 500 ms after SIGTERM. A child that obeys must end by SIGTERM; one that ignores
// it must end by SIGKILL, and the wait status tells which.
TEST(KillProcess, TerminatesThenKills) {
  testing_support::TempDir dir;
  auto program = testing_support::copy_executable("/bin/sleep", dir / "victim");
  ProcessTable table;

  struct Case {
    std::string what;
    bool ignore_sigterm;
    int signal;  // the signal the child ends by
  };
  for (const Case& c :
       std::vector<Case>{{"obeys SIGTERM", false, SIGTERM}, {"ignores SIGTERM", true, SIGKILL}}) {
    SCOPED_TRACE(c.what);
    auto child =
        ChildProcess::exec(program, {"victim", "300"}, {.ignore_sigterm = c.ignore_sigterm});
    auto snapshot = table.scan(Clock::now());
    const ProcessInfo* seen = find(snapshot, child.pid());
    ASSERT_TRUE(seen);
    // The start time from the scan identifies this exact process, not merely the pid.
    auto result = platform::kill_process(child.pid(), seen->start_time, 500ms);
    EXPECT_TRUE(result.killed) << result.error;
    auto status = child.wait_exit(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.signal);
  }
}

TEST(KillProcess, NeverSignalsAnotherProcess) {
  testing_support::TempDir dir;
  auto program = testing_support::copy_executable("/bin/sleep", dir / "bystander");
  auto child = ChildProcess::exec(program, {"bystander", "300"});
  ProcessTable table;
  auto snapshot = table.scan(Clock::now());
  const ProcessInfo* seen = find(snapshot, child.pid());
  ASSERT_TRUE(seen);

  // The process seen at a pass was replaced by another at the same pid.
  auto result = platform::kill_process(child.pid(), seen->start_time + 1, 100ms);
  // A start time that does not match is reported as "No such process" and no signal is sent, as
  // the still-running child confirms at the end.
  EXPECT_FALSE(result.killed);
  EXPECT_EQ(result.error, "No such process");

  // Pid 0 and negative pids would make kill() signal process groups or every process, so they are
  // rejected with "Invalid argument".
  for (int pid : {0, -1, INT_MIN}) {
    SCOPED_TRACE(pid);
    result = platform::kill_process(pid, 0, 100ms);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.error, "Invalid argument");
  }
  // A pid that names no process is reported as gone, not as an invalid argument.
  result = platform::kill_process(INT_MAX, 0, 100ms);
  EXPECT_FALSE(result.killed);
  EXPECT_EQ(result.error, "No such process");
  EXPECT_TRUE(child.running());
}

}  // namespace
