// The socket table on macOS: the sockets of every process whose descriptors this user may list,
// each once (see libproc_sockets.h). The Options name Linux sources and are not used here.
#include "platform/socket_table.h"

#include <unordered_set>
#include <utility>

#include "platform/darwin/libproc_sockets.h"

namespace platform {

SocketTable::SocketTable(Options options) : options_(std::move(options)) {}

std::optional<std::vector<Socket>> SocketTable::read() {
  last_netlink_ = false;
  std::vector<Socket> table;
  std::unordered_set<std::uint64_t> seen;
  for (int pid : darwin::all_pids()) {
    auto held = darwin::process_sockets(pid);
    if (!held) continue;
    for (Socket& socket : *held) {
      if (!seen.insert(socket.inode).second) continue;
      socket.pid = 0;
      table.push_back(std::move(socket));
    }
  }
  return table;
}

}  // namespace platform
