// Byte streams on the event loop: a TCP connection, with or without a TLS
// layer, whose reads and writes complete by callback on the loop's thread.
// Dialling (name lookup off the loop, a non-blocking connect per address)
// and the TLS handshake complete the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/cancel.h"
#include "net/loop.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/tls_client.h"

namespace bgt {

// One piece of a gathered write.
struct ConstBuf {
  const char* data;
  size_t size;
};

// A connection on the loop.
//
// Thread safety: every call belongs to the loop's thread. One read and one
// write may be in progress at a time; their callbacks run on the loop and may
// start the next one. A write or read in progress refers to the stream until
// its callback has run: end them with close() (their callbacks then run with
// an error) and destroy the stream only after that.
class AsyncStream {
 public:
  using ReadFn = std::function<void(Result<size_t> got)>;
  using WriteFn = std::function<void(Status written)>;

  ~AsyncStream();
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  // Takes over a connected TcpConn: its socket moves onto `loop`.
  static Result<std::unique_ptr<AsyncStream>> adopt(EventLoop& loop,
                                                    std::unique_ptr<TcpConn> conn);

  // Reads at least one and at most `n` bytes into `buf`, which must stay
  // valid until `done` runs; 0 at the end of the stream (for TLS, the peer's
  // close_notify or a plain end of the connection after the handshake).
  void readSome(char* buf, size_t n, ReadFn done);

  // Writes every byte of `bufs` in order; the bytes must stay valid until
  // `done` runs. With TLS, each buffer is handed to the TLS layer on its own
  // (so callers coalesce small frames into one buffer for full records).
  void write(const ConstBuf* bufs, size_t count, WriteFn done);

  // Writes what the socket takes at once from `bufs`, without waiting, and
  // returns how many bytes that was: 0 when it would have to wait, on a
  // failure (which the next write reports) and over TLS, whose records are
  // written by write() alone. Not while a write is in progress.
  size_t writeNow(const ConstBuf* bufs, size_t count);

  // Ends the connection in both directions: operations in progress end (a
  // read with the end of the stream), later ones fail at once. Any number of
  // times.
  void shutdown();
  // Closes the socket: operations in progress end with an error, later ones
  // fail at once. Any number of times.
  void close();

  // True for plain TCP (no TLS layer).
  bool plain() const;

  // The peer's IP address as text (IPv6 without brackets); empty when the
  // socket has none (closed).
  std::string remoteAddress() const;

  EventLoop& loop() const { return loop_; }

  struct Impl;

 private:
  friend struct AsyncStreamAccess;
  AsyncStream(EventLoop& loop, std::unique_ptr<Impl> impl);

  EventLoop& loop_;
  std::unique_ptr<Impl> impl_;
};

using AsyncStreamFn = std::function<void(Result<std::unique_ptr<AsyncStream>>)>;

// Resolves `host` off the loop (a name; an address needs no lookup) and
// connects to `port` on the loop, trying each address in turn until
// `deadline`. The connection has no-delay set. Errors and their kinds are
// those of dialTcp ("dial tcp HOST:PORT: connect: connection refused", "...
// lookup HOST: no such host", the time-out error, cancelledError() itself on
// a cancel). `done` runs on the loop.
void dialAsync(EventLoop& loop, const std::string& host, const std::string& port,
               Deadline deadline, const DialOptions& options, AsyncStreamFn done);

struct TlsOptions {
  // A PEM file of certificates trusted in addition to the default store
  // (tests and development services); empty: the default store only. Not
  // used with a config.
  std::string caFile;
  // Cuts the handshake short, with cancelledError(), when cancelled; may be
  // null.
  std::shared_ptr<CancelToken> cancel;
  // Settings shared with other connections (trust or none, ALPN, sessions
  // resumed per server); null: caFile's context, without ALPN or sessions.
  std::shared_ptr<const TlsClientConfig> config;
};

// Runs a TLS client handshake over the plain `tcp` for `serverName` (a DNS
// name, sent as SNI and checked against the certificate, or an IP address,
// checked against its IP entries) with peer verification against the default
// trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR), TLS 1.2 as the
// lowest version, bounded by `deadline`; with a config, as its settings say
// (an insecure one checks neither certificate nor name). On failure the
// connection is closed and the error says why: "tls: certificate verify
// failed: REASON" of kind ErrorKind::CertVerify for a certificate refused
// (REASON as OpenSSL words it: "certificate has expired", "unable to get
// local issuer certificate", "hostname mismatch", ...), "tls: handshake: ..."
// for other failures (an expired deadline wraps the time-out error), and
// cancelledError() on a cancel. `done` runs on the loop.
void tlsClientAsync(std::unique_ptr<AsyncStream> tcp, const std::string& serverName,
                    Deadline deadline, const TlsOptions& options, AsyncStreamFn done);

}  // namespace bgt
