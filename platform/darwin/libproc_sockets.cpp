/*
 * Lists every process id and turns the socket descriptors a process holds into Socket records
 * through libproc. all_pids sizes a buffer with a counting call, fills it, then keeps the positive
 * ids sorted and unique. process_sockets lists descriptors the same way, asks the kernel for the
 * details of each socket descriptor and hands them to to_socket. to_socket keeps only IPv4 and
 * IPv6 TCP and UDP sockets, rendering each side with side and the TCP state with tcp_state. A
 * socket reached through several descriptors is kept once, keyed by the kernel's socket identity.
 */
#include "platform/darwin/libproc_sockets.h"

#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_set>

namespace platform::darwin {
namespace {

// The kernel's TCP states (TSI_S_*) by the names the Linux table uses.
std::string_view tcp_state(int state) {
  // Any state not listed here, closed included, reads as CLOSE.
  switch (state) {
    case TSI_S_LISTEN:
      return "LISTEN";
    case TSI_S_SYN_SENT:
      return "SYN_SENT";
    case TSI_S_SYN_RECEIVED:
      return "SYN_RECV";
    case TSI_S_ESTABLISHED:
      return "ESTABLISHED";
    case TSI_S__CLOSE_WAIT:
      return "CLOSE_WAIT";
    case TSI_S_FIN_WAIT_1:
      return "FIN_WAIT1";
    case TSI_S_CLOSING:
      return "CLOSING";
    case TSI_S_LAST_ACK:
      return "LAST_ACK";
    case TSI_S_FIN_WAIT_2:
      return "FIN_WAIT2";
    case TSI_S_TIME_WAIT:
      return "TIME_WAIT";
    default:
      return "CLOSE";
  }
}

// One side of a socket; nothing when its port is 0. The ports are in network byte order in the
// low 16 bits. An IPv6 socket that carries IPv4 traffic is written as the mapped address, as the
// Linux table shows it.
std::optional<SocketAddress> side(const in_sockinfo& in, Family family, bool local) {
  // Example: port 80 is stored as the bytes 00 50, which a little-endian host reads as 0x5000;
  // ntohs turns that back into 80.
  const auto port = ntohs(static_cast<std::uint16_t>(local ? in.insi_lport : in.insi_fport));
  if (port == 0) return std::nullopt;
  const in4in6_addr& v4 = local ? in.insi_laddr.ina_46 : in.insi_faddr.ina_46;
  const in6_addr& v6 = local ? in.insi_laddr.ina_6 : in.insi_faddr.ina_6;
  char text[INET6_ADDRSTRLEN] = {};
  std::string ip;
  if (family == Family::IPV4 || (in.insi_vflag & INI_IPV4) != 0) {
    if (!::inet_ntop(AF_INET, &v4.i46a_addr4, text, sizeof text)) return std::nullopt;
    ip = family == Family::IPV6 ? std::string("::ffff:") + text : std::string(text);
  } else {
    if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::nullopt;
    ip = text;
  }
  return SocketAddress{std::move(ip), port};
}

std::optional<Socket> to_socket(const socket_info& info) {
  // Other families, such as Unix domain sockets, give nothing.
  if (info.soi_family != AF_INET && info.soi_family != AF_INET6) return std::nullopt;
  Socket socket;
  socket.family = info.soi_family == AF_INET ? Family::IPV4 : Family::IPV6;
  const in_sockinfo* in = nullptr;
  // The kind tells which union member is filled: TCP details in pri_tcp, plain internet sockets in
  // pri_in; any other pairing is skipped.
  if (info.soi_kind == SOCKINFO_TCP && info.soi_protocol == IPPROTO_TCP) {
    socket.transport = Transport::TCP;
    socket.status = tcp_state(info.soi_proto.pri_tcp.tcpsi_state);
    in = &info.soi_proto.pri_tcp.tcpsi_ini;
  } else if (info.soi_kind == SOCKINFO_IN && info.soi_protocol == IPPROTO_UDP) {
    socket.transport = Transport::UDP;
    // UDP has no connection state, so it always reads NONE.
    socket.status = "NONE";
    in = &info.soi_proto.pri_in;
  } else {
    return std::nullopt;
  }
  socket.local = side(*in, socket.family, true);
  socket.remote = side(*in, socket.family, false);
  // soi_so is the kernel's identity of the socket and is the key process_sockets deduplicates on.
  socket.inode = info.soi_so;
  return socket;
}

}  // namespace

std::vector<int> all_pids() {
  // The count grows between the two calls on a busy machine: room for more.
  const int estimate = ::proc_listallpids(nullptr, 0);
  if (estimate <= 0) {
    throw std::system_error(errno, std::generic_category(), "cannot list processes");
  }
  std::vector<pid_t> buffer(static_cast<std::size_t>(estimate) + 128);
  const int count =
      ::proc_listallpids(buffer.data(), static_cast<int>(buffer.size() * sizeof(pid_t)));
  if (count <= 0) {
    throw std::system_error(errno, std::generic_category(), "cannot list processes");
  }
  // The count is taken as a number of pids; the min keeps the resize from growing the buffer when
  // the count exceeds its room.
  buffer.resize(std::min(buffer.size(), static_cast<std::size_t>(count)));
  std::vector<int> pids;
  pids.reserve(buffer.size());
  for (pid_t pid : buffer) {
    // Ids of 0 and below are dropped; sorting and unique then remove any repeats.
    if (pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::optional<std::vector<Socket>> process_sockets(int pid) {
  const int needed = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  // The probe reports bytes, turned here into entries, with 32 spare for descriptors opened in
  // between; the second call's byte count trims the vector back.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(needed) / sizeof(proc_fdinfo) + 32);
  const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                   static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return std::nullopt;
  fds.resize(std::min(fds.size(), static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo)));

  std::vector<Socket> sockets;
  std::unordered_set<std::uint64_t> seen;
  for (const proc_fdinfo& fd : fds) {
    // Only socket descriptors are examined; files, pipes and the rest are skipped.
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    // A descriptor closed since the listing is skipped.
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
        static_cast<int>(sizeof info)) {
      continue;
    }
    auto socket = to_socket(info.psi);
    // The insert fails for a socket already recorded through another descriptor, for example a
    // duplicated one, so each socket appears once.
    if (!socket || !seen.insert(socket->inode).second) continue;
    socket->pid = pid;
    sockets.push_back(std::move(*socket));
  }
  return sockets;
}

}  // namespace platform::darwin
