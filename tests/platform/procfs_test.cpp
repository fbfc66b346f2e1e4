// The /proc parsers on the texts the kernel writes, and on texts it never would.
#include "platform/linux/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>

#include "tests/support/fake_proc.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Family;
using platform::SocketAddress;
using platform::Transport;
namespace procfs = platform::procfs;
using testing_support::FakeProc;

// Feeds the procfs parsers texts built by FakeProc and by the line helper below, texts that are
// cut short or corrupted, and the kernel's own /proc/self/stat. Each parser that returns an
// optional must return it empty, never a partial result, when a field is missing or not a number.
// The tests cover the stat, status and cmdline texts, fd links, the choice of a process name, and
// the /proc/net socket tables. The socket table fixtures hold only on little-endian hosts.
TEST(ProcStat, NameIsEverythingUpToTheLastParenthesis) {
  // The names hold parentheses, a line feed, the empty name and text that looks like the fields
  // after a name; each must come back whole, so the name must end at the last closing parenthesis.
  const std::vector<std::string> names = {
      "bash",         "a b",           "a) (b",          "x)", ")", "((", "line\nfeed", "",
      "\xff\xfe\x80", "\x1b[2J\x1b[H", ") S 1 2 3 4 5 6"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The values passed here must come back as pid, state, utime, stime and start time.
    auto stat = procfs::parse_stat(FakeProc::stat_text(4242, name, 'R', 1234, 56, 987654));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, 4242);
    EXPECT_EQ(stat->comm, name);
    EXPECT_EQ(stat->state, 'R');
    EXPECT_EQ(stat->utime, 1234u);
    EXPECT_EQ(stat->stime, 56u);
    EXPECT_EQ(stat->start_time, 987654u);
  }
}

TEST(ProcStat, MalformedTextsGiveNothing) {
  const std::string good = FakeProc::stat_text(7, "cat", 'S', 1, 2, 3);
  // Each text lacks a parenthesis, has a pid or number field that is not a non-negative integer,
  // ends before the start time, or has a state longer than one character; the last is a good line
  // cut just before its closing parenthesis.
  const std::vector<std::string> texts = {
      "",
      "1234",
      "1234 (bash",
      "1234 bash) S",
      "abc (bash) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3",
      "-5 (bash) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3",
      "1234 (bash) S 1 2 3",                                     // cut short
      "1234 (bash) SS 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3",  // state of two letters
      "1234 (bash) S 1 1 1 0 -1 0 0 0 0 0 x 2 0 0 20 0 1 0 3",   // utime not a number
      "1234 (bash) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 -3",  // negative start time
      good.substr(0, good.find(')')),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(procfs::parse_stat(text));
  }
}

TEST(ProcStat, ReadsTheKernelsOwnLine) {
  std::string text = testing_support::read_file("/proc/self/stat");
  auto stat = procfs::parse_stat(text);
  ASSERT_TRUE(stat) << text;
  EXPECT_EQ(stat->pid, ::getpid());
  // A process that reads its own stat is running at that moment, so its state is R.
  EXPECT_EQ(stat->state, 'R');
  EXPECT_GT(stat->start_time, 0u);
}

TEST(ProcStatus, RealUidIsTheFirstNumber) {
  struct Case {
    std::string text;
    std::optional<unsigned> uid;
  };
  // The real uid is the first number after a Uid: key that starts a line; in the third case the
  // Uid: inside the Name value is not taken. No Uid line, a non-number or an empty value gives
  // nothing.
  const std::vector<Case> cases = {
      {"Name:\tbash\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", 1000},
      {"Uid:\t0\t1000\t1000\t1000", 0},
      {"Name:\tUid:\t77\nUid:\t12\t12\t12\t12\n", 12},
      {"Name:\tbash\nGid:\t5\t5\t5\t5\n", std::nullopt},
      {"Uid:\tx\t1\t1\t1\n", std::nullopt},
      {"Uid:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(procfs::parse_status_real_uid(c.text), c.uid);
  }
}

TEST(ProcCmdline, ArgumentsSplitAtNulBytes) {
  using Args = std::vector<std::string>;
  // Each argument ends with a NUL, so the final NUL adds no empty argument.
  EXPECT_EQ(procfs::parse_cmdline(std::string("sleep\0"
                                              "60\0",
                                              9)),
            (Args{"sleep", "60"}));
  // Two NULs in a row give an empty argument between them.
  EXPECT_EQ(procfs::parse_cmdline(std::string("a\0\0b\0", 5)), (Args{"a", "", "b"}));
  // Text with no NUL at all is one argument.
  EXPECT_EQ(procfs::parse_cmdline("sshd: user [priv]"), (Args{"sshd: user [priv]"}));
  EXPECT_EQ(procfs::parse_cmdline(""), Args{});
}

TEST(ProcFdLink, OnlySocketLinksGiveAnInode) {
  EXPECT_EQ(procfs::parse_socket_link("socket:[123456]"), 123456u);
  // Only socket: followed by bracketed digits gives an inode; other link kinds, an empty, signed
  // or non-digit inode and a missing bracket give nothing.
  for (const char* link : {"socket:[]", "pipe:[123]", "socket:[12a]", "socket:[123", "/dev/null",
                           "socket:[-1]", "anon_inode:[eventpoll]"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(procfs::parse_socket_link(link));
  }
}

TEST(ProcessName, LongNamesAreNotCut) {
  struct Case {
    std::string comm;
    std::optional<std::string> exe;
    std::vector<std::string> arguments;
    std::string name;
  };
  // A 15-character comm that is a prefix of the executable's base name, even with the " (deleted)"
  // suffix, or of the first argument's base name, gives way to that longer name. A match found
  // only in a later argument, an executable equal to the comm, or no candidate leaves the comm.
  const std::vector<Case> cases = {
      {"bash", "/usr/bin/dash", {"/usr/bin/dash"}, "bash"},  // short names stay as they are
      {"averyveryverylo", "/opt/x/averyveryverylongname", {}, "averyveryverylongname"},
      {"averyveryverylo", "/opt/x/averyveryverylongname (deleted)", {}, "averyveryverylongname"},
      {"averyveryverylo",
       "/usr/bin/python3",
       {"/srv/averyveryverylongname", "-v"},
       "averyveryverylongname"},
      {"averyveryverylo", std::nullopt, {"averyveryverylongname"}, "averyveryverylongname"},
      {"averyveryverylo",
       "/usr/bin/python3",
       {"python3", "averyveryverylongname"},
       "averyveryverylo"},
      {"averyveryverylo", std::nullopt, {}, "averyveryverylo"},
      {"averyveryverylo", "/bin/averyveryverylo", {}, "averyveryverylo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comm + " " + c.exe.value_or("-"));
    EXPECT_EQ(procfs::process_name(c.comm, c.exe, &c.arguments), c.name);
  }
  // A null argument list is accepted and leaves the comm.
  EXPECT_EQ(procfs::process_name("averyveryverylo", std::nullopt, nullptr), "averyveryverylo");
}

class ProcNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel prints each address word in host byte order; these texts are little-endian.
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  }
};

// Builds a /proc/net table line with the given addresses, state and inode; the other fields are
// fixed values the parser must step over.
std::string line(const std::string& local, const std::string& remote, const std::string& state,
                 const std::string& inode = "12345") {
  return "   3: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1";
}

TEST_F(ProcNet, AddressesOfBothFamilies) {
  struct Case {
    std::string local, remote;
    Family family;
    std::optional<SocketAddress> local_address, remote_address;
  };
  const std::vector<Case> cases = {
      {"0100007F:1F90", "0100007F:C350", Family::IPV4, SocketAddress{"127.0.0.1", 8080},
       SocketAddress{"127.0.0.1", 50000}},
      {"00000000:0016", "00000000:0000", Family::IPV4, SocketAddress{"0.0.0.0", 22}, std::nullopt},
      {"0A01A8C0:D431", "08080808:0035", Family::IPV4, SocketAddress{"192.168.1.10", 54321},
       SocketAddress{"8.8.8.8", 53}},
      {"00000000000000000000000001000000:01BB", "00000000000000000000000000000000:0000",
       Family::IPV6, SocketAddress{"::1", 443}, std::nullopt},
      {"0000000000000000FFFF00000100007F:0050", "0000000000000000FFFF00000A01A8C0:E000",
       Family::IPV6, SocketAddress{"::ffff:127.0.0.1", 80},
       SocketAddress{"::ffff:192.168.1.10", 57344}},
      {"B80D0120000000000000000001000000:115C", "B80D012000000000000000000000FFFE:0001",
       Family::IPV6, SocketAddress{"2001:db8::1", 4444}, SocketAddress{"2001:db8::feff:0", 1}},
      {"00000000:0000", "00000000:0000", Family::IPV4, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " " + c.remote);
    auto socket = procfs::parse_net_line(line(c.local, c.remote, "01"), c.family, Transport::TCP);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->family, c.family);
    EXPECT_EQ(socket->local, c.local_address);
    EXPECT_EQ(socket->remote, c.remote_address);
    // The inode comes from the default that line fills in.
    EXPECT_EQ(socket->inode, 12345u);
    // A table line names no owner, so pid stays 0.
    EXPECT_EQ(socket->pid, 0);
  }
}

TEST_F(ProcNet, EveryTcpStateAndUdp) {
  // States 01 to 0C map to the TCP names, with 0C also shown as SYN_RECV; 00, 0D and FF give NONE.
  // A UDP line gives NONE whatever its state field holds.
  const std::vector<std::pair<std::string, std::string_view>> states = {
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"},  {"0C", "SYN_RECV"},
      {"00", "NONE"},        {"0D", "NONE"},      {"FF", "NONE"},
  };
  for (const auto& [hex, status] : states) {
    SCOPED_TRACE(hex);
    auto tcp = procfs::parse_net_line(line("0100007F:1F90", "0100007F:C350", hex), Family::IPV4,
                                      Transport::TCP);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->status, status);
    EXPECT_EQ(tcp->transport, Transport::TCP);
    auto udp = procfs::parse_net_line(line("0100007F:1F90", "0100007F:C350", hex), Family::IPV4,
                                      Transport::UDP);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->status, "NONE");
    EXPECT_EQ(udp->transport, Transport::UDP);
  }
}

TEST_F(ProcNet, LinesThatAreNotSockets) {
  // Rejected: the header, an empty line, a line ending after the state, an IPv6 address read as
  // IPv4 or the reverse, a non-hex digit, a five-digit port, a missing colon, a bad state, a
  // negative inode, and a slot that is not a number.
  const std::vector<std::pair<std::string, Family>> lines = {
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       Family::IPV4},
      {"", Family::IPV4},
      {"   3: 0100007F:1F90 0100007F:C350 01", Family::IPV4},  // cut short
      {line("00000000000000000000000001000000:01BB", "0100007F:C350", "01"), Family::IPV4},
      {line("0100007F:1F90", "0100007F:C350", "01"), Family::IPV6},
      {line("0100007G:1F90", "0100007F:C350", "01"), Family::IPV4},
      {line("0100007F:11F90", "0100007F:C350", "01"), Family::IPV4},  // five-digit port
      {line("0100007F1F90", "0100007F:C350", "01"), Family::IPV4},
      {line("0100007F:1F90", "0100007F:C350", "0x"), Family::IPV4},
      {line("0100007F:1F90", "0100007F:C350", "01", "-1"), Family::IPV4},
      {"   x: " + line("0100007F:1F90", "0100007F:C350", "01").substr(6), Family::IPV4},
  };
  for (const auto& [text, family] : lines) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(procfs::parse_net_line(text, family, Transport::TCP));
  }
}

TEST_F(ProcNet, WholeFileInOrderSkippingBadLines) {
  // The header, the garbage line and the empty line are skipped; the sockets keep file order, and
  // the last is parsed though no line feed ends it.
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n" +
      line("0100007F:0001", "00000000:0000", "0A", "1") + "\n" + "garbage\n" +
      line("0100007F:0002", "0100007F:0001", "01", "2") + "\n\n" +
      line("0100007F:0003", "0100007F:0001", "06", "0");  // no final line feed
  std::vector<platform::Socket> sockets;
  // parse_net adds each parsed socket to the vector it is given.
  procfs::parse_net(text, Family::IPV4, Transport::TCP, sockets);
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].status, "LISTEN");
  EXPECT_EQ(sockets[1].local->port, 2);
  EXPECT_EQ(sockets[2].status, "TIME_WAIT");
  // An inode of 0 still yields a socket.
  EXPECT_EQ(sockets[2].inode, 0u);
}

}  // namespace
