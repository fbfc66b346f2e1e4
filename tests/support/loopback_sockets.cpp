/*
 * Loopback IPv4 socket helpers for tests. Socket owns one descriptor and closes it on destruction,
 * close() or move-assignment. listen_on and connect_to build bound listeners and connected
 * clients, and throw std::system_error carrying errno at the first failing call.
 */
#include "tests/support/loopback_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testing_support {
namespace {

// Accepts dotted IPv4 text only. Host names or IPv6 text fail with EINVAL.
sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + ip);
  }
  return addr;
}

// Treats any nonzero result as failure and reads errno straight after the failed call.
void check(int result, const std::string& what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Takes the raw ::socket result, so the errno reported for a negative descriptor is still the
// socket call's.
Socket::Socket(int fd) : fd_(fd) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
}

// The self-assignment check keeps the object from closing its own descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

// Resets to -1, so a second close() or the destructor after close() does nothing.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint16_t Socket::local_port() const {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  check(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length), "getsockname");
  return ntohs(addr.sin_port);
}

Socket listen_on(const std::string& ip, std::uint16_t port, bool udp) {
  Socket socket(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto addr = address(ip, port);
  check(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
        "bind " + ip + ":" + std::to_string(port));
  if (!udp) check(::listen(socket.fd(), 512), "listen");
  return socket;
}

Socket connect_to(const std::string& ip, std::uint16_t port, bool inheritable) {
  // Without `inheritable`, SOCK_CLOEXEC closes the descriptor across exec.
  Socket socket(::socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0));
  auto from = address("127.0.0.1", 0);
  check(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from), "bind");
  auto to = address(ip, port);
  check(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to),
        "connect " + ip + ":" + std::to_string(port));
  return socket;
}

}  // namespace testing_support
