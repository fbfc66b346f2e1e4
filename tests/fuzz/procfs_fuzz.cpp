// /proc texts come from the kernel, but process names inside them come from anyone who can start
// a process: any bytes must parse without a fault, and what parses must keep the format's rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/procfs.h"

namespace procfs = platform::procfs;
using platform::Family;
using platform::Transport;

namespace {

void check(const std::optional<platform::Socket>& socket) {
  if (!socket) return;
  if (socket->status.empty()) std::abort();
  if (socket->transport == Transport::UDP && socket->status != "NONE") std::abort();
  for (const auto* address : {&socket->local, &socket->remote}) {
    if (*address && ((*address)->port == 0 || (*address)->ip.empty())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stat = procfs::parse_stat(text)) {
    if (stat->comm.size() >= size || stat->pid < 0) std::abort();
    auto name = procfs::process_name(stat->comm, std::string(text), nullptr);
    if (name.size() < stat->comm.size()) std::abort();
  }
  procfs::parse_status_real_uid(text);
  auto arguments = procfs::parse_cmdline(text);
  procfs::process_name(text.substr(0, 15), std::nullopt, &arguments);
  procfs::parse_socket_link(text);
  for (auto family : {Family::IPV4, Family::IPV6}) {
    for (auto transport : {Transport::TCP, Transport::UDP}) {
      check(procfs::parse_net_line(text, family, transport));
    }
  }
  std::vector<platform::Socket> sockets;
  procfs::parse_net(text, Family::IPV6, Transport::TCP, sockets);
  for (const auto& socket : sockets) check(socket);
  return 0;
}
