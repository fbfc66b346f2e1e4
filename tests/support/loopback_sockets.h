// Plain loopback TCP and UDP sockets for tests of the process and socket tables and the
// monitors. Addresses are always in 127.0.0.0/8.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// A socket descriptor, closed with the object.
class Socket {
 public:
  explicit Socket(int fd);  // throws std::system_error for fd < 0
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  int fd() const { return fd_; }
  std::uint16_t local_port() const;
  void close();
  // Gives up the descriptor without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A TCP listener (or, with `udp`, a bound UDP socket) on ip:port; port 0 picks a free one.
// Throws std::system_error (EACCES for a privileged port without the right, say).
Socket listen_on(const std::string& ip = "127.0.0.1", std::uint16_t port = 0, bool udp = false);

// A TCP connection to ip:port from 127.0.0.1. With `inheritable`, the descriptor stays open
// across exec. Throws std::system_error.
Socket connect_to(const std::string& ip, std::uint16_t port, bool inheritable = false);

}  // namespace testing_support
