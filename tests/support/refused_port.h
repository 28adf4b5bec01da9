// A loopback port that refuses connections and that no other program can
// take while the test uses it: a TCP socket bound to 127.0.0.1 that does not
// listen (a closed socket's port may be reused by anyone meanwhile).
#pragma once

#include <string>

namespace bgt::test {

// Thread safety: unsafe; one test thread.
class RefusedPort {
 public:
  // Binds a socket to a free port on 127.0.0.1. Fails the test (and port()
  // is 0) when it cannot.
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  std::string str() const { return std::to_string(port_); }

  // Starts listening on the same port, so that the endpoint comes back; the
  // socket is handed to the caller, which closes it. False when it fails.
  bool listen(int& fd);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace bgt::test
