// Moving a connected POSIX socket onto the event loop.
#include <sys/socket.h>
#include <unistd.h>

#include "net/async_internal.h"
#include "net/tcp_internal.h"

namespace bgt {

// Ownership of the descriptor passes from conn to this function and, once assign() succeeds, to
// sock. The failures before that must close it by hand.
Result<std::unique_ptr<AsyncStream>> AsyncStream::adopt(EventLoop& loop,
                                                        std::unique_ptr<TcpConn> conn) {
  int fd = TcpInternals::release(*conn);
  if (fd < 0) return Error("use of closed network connection");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // The error is built before close(), which may overwrite errno.
    Error e = netError("getsockname", errno);
    ::close(fd);
    return e;
  }
  Tcp::socket sock(ioOf(loop));
  boost::system::error_code ec;
  // asio has to be told the address family, which getsockname() supplied.
  sock.assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return asioError("adopt", ec);
  }
  return AsyncStreamAccess::make(loop, std::move(sock));
}

}  // namespace bgt
