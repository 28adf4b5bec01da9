// The insides of AsyncStream, shared by the files of net/ that make and
// adopt connections. Not for use outside net/.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "net/async_stream.h"
#include "net/loop_internal.h"

namespace bgt {

using Tcp = asio::ip::tcp;
using TlsSocket = asio::ssl::stream<Tcp::socket>;

struct AsyncStream::Impl {
  explicit Impl(Tcp::socket s) : tcp(std::move(s)) {}
  // Exactly one is set: the plain socket, or the TLS stream that owns it.
  std::optional<Tcp::socket> tcp;
  std::unique_ptr<TlsSocket> tls;

  Tcp::socket& socket() { return tls ? tls->next_layer() : *tcp; }
};

struct AsyncStreamAccess {
  static std::unique_ptr<AsyncStream> make(EventLoop& loop, Tcp::socket s) {
    return std::unique_ptr<AsyncStream>(
        new AsyncStream(loop, std::make_unique<AsyncStream::Impl>(std::move(s))));
  }
  static AsyncStream::Impl& impl(AsyncStream& s) { return *s.impl_; }
};

// The error of a failed socket operation `op`, with the texts and kinds of
// netError() for system errors.
Error asioError(std::string_view op, const boost::system::error_code& ec);

}  // namespace bgt
