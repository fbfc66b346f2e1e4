#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstring>
#include <iterator>
#include <system_error>

#include "platform/linux/proc_io.h"
#include "platform/linux/procfs.h"

namespace platform {
namespace {

struct Kind {
  Family family;
  Transport transport;
  const char* file;  // below <proc>/net
};

// The order of the table: TCP before UDP, IPv4 before IPv6 within each.
constexpr std::array<Kind, 4> KINDS = {{
    {Family::IPV4, Transport::TCP, "tcp"},
    {Family::IPV6, Transport::TCP, "tcp6"},
    {Family::IPV4, Transport::UDP, "udp"},
    {Family::IPV6, Transport::UDP, "udp6"},
}};

// UNAVAILABLE: this kernel does not offer the dump at all; FAILED: this one attempt broke off.
enum class DumpResult { OK, UNAVAILABLE, FAILED };

// An IPv4 address in dotted form, as inet_ntop writes it (which formats through sprintf, a
// cost that shows with thousands of sockets a pass); returns the length.
std::size_t dotted(const __be32* word, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(word);
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = bytes[i];
    if (i > 0) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return static_cast<std::size_t>(p - out);
}

// Sets `into` to the address, or leaves it empty for a side with port 0.
void diag_address(Family family, const __be32* words, __be16 port,
                  std::optional<SocketAddress>& into) {
  std::uint16_t host_port = ntohs(port);
  if (host_port == 0) return;
  char buffer[INET6_ADDRSTRLEN];
  std::size_t length;
  if (family == Family::IPV4) {
    length = dotted(words, buffer);
  } else {
    inet_ntop(AF_INET6, words, buffer, sizeof buffer);
    length = std::strlen(buffer);
  }
  SocketAddress& address = into.emplace();
  address.ip.assign(buffer, length);
  address.port = host_port;
}

// One socket-diagnostics dump of one family and protocol, appended to `out`; with `v6_out`, the
// older form of the request that dumps TCP sockets of both families in one walk of the kernel's
// tables (IPv4 ones to `out`, IPv6 ones to `v6_out`). When it does not succeed (no netlink, the
// diagnostics module of that protocol missing, a broken-off read) the caller reads otherwise, and
// whatever this dump appended is dropped.
DumpResult netlink_dump(const Kind& kind, std::vector<Socket>& out,
                        std::vector<Socket>* v6_out = nullptr) {
  const std::size_t first = out.size();
  const std::size_t first_v6 = v6_out ? v6_out->size() : 0;
  auto give_up = [&](DumpResult result) {
    out.resize(first);
    if (v6_out) v6_out->resize(first_v6);
    return result;
  };
  auto unavailable = [&] { return give_up(DumpResult::UNAVAILABLE); };
  auto failed = [&] { return give_up(DumpResult::FAILED); };
  procfs::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return unavailable();
  // A dump that stops answering must not stall the caller's loop.
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  struct {
    nlmsghdr header;
    inet_diag_req request;
  } both{};
  const void* sent = &message;
  std::size_t sent_size = sizeof message;
  std::uint16_t reply_type = SOCK_DIAG_BY_FAMILY;
  if (v6_out) {
    both.header.nlmsg_len = sizeof both;
    both.header.nlmsg_type = TCPDIAG_GETSOCK;
    both.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    both.header.nlmsg_seq = 1;
    both.request.idiag_family = AF_INET;
    both.request.idiag_states = ~0u;
    sent = &both;
    sent_size = sizeof both;
    reply_type = TCPDIAG_GETSOCK;
  } else {
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = kind.family == Family::IPV4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = kind.transport == Transport::TCP ? IPPROTO_TCP : IPPROTO_UDP;
    message.request.idiag_states = ~0u;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), sent, sent_size, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return failed();
  }

  alignas(nlmsghdr) static thread_local std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t length = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (length == 0) return failed();
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return DumpResult::OK;
      if (header->nlmsg_type == NLMSG_ERROR) return unavailable();
      if (header->nlmsg_type != reply_type ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      Family family = kind.family;
      std::vector<Socket>* into = &out;
      if (v6_out) {
        if (diag->idiag_family == AF_INET6) {
          family = Family::IPV6;
          into = v6_out;
        } else if (diag->idiag_family != AF_INET) {
          continue;
        }
      }
      Socket& socket = into->emplace_back();
      socket.family = family;
      socket.transport = kind.transport;
      socket.status =
          kind.transport == Transport::TCP ? procfs::tcp_status(diag->idiag_state) : "NONE";
      diag_address(family, diag->id.idiag_src, diag->id.idiag_sport, socket.local);
      diag_address(family, diag->id.idiag_dst, diag->id.idiag_dport, socket.remote);
      socket.inode = diag->idiag_inode;
    }
  }
}

}  // namespace

SocketTable::SocketTable(Options options) : options_(std::move(options)) {}

std::optional<std::vector<Socket>> SocketTable::read() {
  std::vector<Socket> sockets;
  // Room for a table the size of the last one and some more, so that thousands of sockets are
  // not moved again and again as the table grows.
  sockets.reserve(last_size_ + last_size_ / 8 + 16);
  std::string text;
  bool all_netlink = true;
  for (std::size_t i = 0; i < KINDS.size(); ++i) {
    const Kind& kind = KINDS[i];
    // TCP of both families in one dump where the kernel offers it.
    if (i == 0 && options_.use_netlink && !combined_tcp_broken_) {
      std::vector<Socket> v6;
      v6.reserve(last_v6_size_ + last_v6_size_ / 8 + 16);
      auto result = netlink_dump(kind, sockets, &v6);
      if (result == DumpResult::OK) {
        last_v6_size_ = v6.size();
        sockets.insert(sockets.end(), std::make_move_iterator(v6.begin()),
                       std::make_move_iterator(v6.end()));
        ++i;  // the IPv6 TCP sockets are in already
        continue;
      }
      if (result == DumpResult::UNAVAILABLE) combined_tcp_broken_ = true;
    }
    if (options_.use_netlink && !netlink_broken_[i]) {
      auto result = netlink_dump(kind, sockets);
      if (result == DumpResult::OK) continue;
      // A kernel that does not offer a dump will not start to within this run.
      if (result == DumpResult::UNAVAILABLE) netlink_broken_[i] = true;
    }
    all_netlink = false;
    auto path = options_.proc_root / "net" / kind.file;
    int error = procfs::read_file_at(AT_FDCWD, path.c_str(), text, std::size_t{1} << 30);
    if (error == ENOENT) continue;
    if (error == EACCES || error == EPERM) return std::nullopt;
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
    }
    procfs::parse_net(text, kind.family, kind.transport, sockets);
  }
  last_netlink_ = all_netlink;
  last_size_ = sockets.size();
  return sockets;
}

}  // namespace platform
