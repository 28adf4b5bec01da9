/*
 * Binds a TCP socket to a loopback port without listening, so that connections are refused while
 * the port stays taken. listen() later turns the same socket into a listener and hands it over.
 */
#include "support/refused_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bgt::test {

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
  // which.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
    return;
  }
  port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool RefusedPort::listen(int& fd) {
  if (fd_ < 0 || ::listen(fd_, 16) != 0) return false;
  fd = fd_;
  // The caller owns the socket now; the destructor skips it and a second listen() returns false.
  fd_ = -1;
  return true;
}

}  // namespace bgt::test
