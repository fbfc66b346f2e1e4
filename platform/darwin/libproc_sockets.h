// The processes of the machine and the sockets each holds, through libproc (macOS): the pid list
// (`proc_listallpids`), a process's descriptors (`proc_pidinfo` with PROC_PIDLISTFDS) and, for
// each socket among them, its addresses and state (`proc_pidfdinfo` with PROC_PIDFDSOCKETINFO).
//
// macOS has no socket table that names owners for an ordinary user, so the process table and the
// socket table are built from what each process holds: sockets of processes whose descriptors
// this user may not list (other users', without root) are absent.
//
// Threads: pure functions of the system's state; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "platform/socket_table.h"

namespace platform::darwin {

// Every process id of the machine above 0, ascending. Throws std::system_error when the list
// cannot be read.
std::vector<int> all_pids();

// The IPv4 and IPv6 TCP and UDP sockets `pid` holds, each once however many descriptors hold it,
// in descriptor order; `inode` is the kernel's identity of the socket, `pid` is `pid`. nullopt
// when the system refuses to list the descriptors or the process is gone.
std::optional<std::vector<Socket>> process_sockets(int pid);

}  // namespace platform::darwin
