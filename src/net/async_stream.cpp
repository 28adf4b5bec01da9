/*
 * Runs TCP and TLS byte streams by callback on an event loop, from dialling to close. dialAsync()
 * sets up a DialOp, which looks a host name up on a separate thread, tries the addresses one by
 * one and hands over a plain stream. tlsClientAsync() takes such a stream, moves its socket under
 * a TLS layer and lets a HandshakeOp give it back once the peer is accepted. Reads and writes then
 * pick the layer by whether impl_->tls is set. While a connect or handshake is pending, a cancel
 * or missed deadline only sets a flag and cuts the socket; the pending callback reports the
 * outcome.
 */
#include "net/async_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/openssl.h"
#include "net/async_internal.h"

namespace bgt {

namespace {

Error closedError() { return Error("use of closed network connection"); }

// The second code means that a TLS peer dropped the connection without close_notify; it counts as
// an ordinary end.
bool isEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The reason text of an OpenSSL error code.
std::string sslReason(unsigned long code) {  // NOLINT(runtime/int): OpenSSL's type
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt("error %x", static_cast<uint64_t>(code));
}

}  // namespace

// The two closed-socket codes are tested first, as they would otherwise come out as plain system
// errors. An SSL code is turned into OpenSSL's reason text, a system code goes to netError() as a
// number, and the rest keep their own message.
Error asioError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return closedError();
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return Error(fmt("tls: %s: %s", op, sslReason(static_cast<unsigned long>(ec.value()))));
  }
  if (ec.category() == boost::system::system_category()) return netError(op, ec.value());
  return Error(fmt("%s: %s", op, ec.message()));
}

AsyncStream::AsyncStream(EventLoop& loop, std::unique_ptr<Impl> impl)
    : loop_(loop), impl_(std::move(impl)) {}

AsyncStream::~AsyncStream() {
  boost::system::error_code ignored;
  // The overload with an error code keeps a failed close from throwing out of the destructor.
  impl_->socket().close(ignored);
}

bool AsyncStream::plain() const { return impl_->tls == nullptr; }

std::string AsyncStream::remoteAddress() const {
  boost::system::error_code ec;
  Tcp::endpoint peer = impl_->socket().remote_endpoint(ec);
  if (ec) return {};
  return peer.address().to_string();
}

void AsyncStream::close() {
  loop_.assertOnLoop();
  boost::system::error_code ignored;
  impl_->socket().close(ignored);
}

void AsyncStream::shutdown() {
  loop_.assertOnLoop();
  boost::system::error_code ignored;
  impl_->socket().shutdown(Tcp::socket::shutdown_both, ignored);
}

void AsyncStream::readSome(char* buf, size_t n, ReadFn done) {
  auto finished = [done = std::move(done)](const boost::system::error_code& ec, size_t got) {
    if (!ec) return done(got);
    // The end of the stream is reported as a successful read of 0 bytes, not as an error.
    if (isEnd(ec)) return done(size_t{0});
    done(asioError("read", ec));
  };
  if (impl_->tls) {
    impl_->tls->async_read_some(asio::buffer(buf, n), std::move(finished));
  } else {
    impl_->tcp->async_read_some(asio::buffer(buf, n), std::move(finished));
  }
}

namespace {

// Writes the buffers one after the other through a TLS stream, so that each
// is one run of SSL_write over contiguous bytes.
void writeEach(TlsSocket& tls, std::shared_ptr<std::vector<ConstBuf>> bufs, size_t i,
               AsyncStream::WriteFn done) {
  // An empty list ends here too, so done then runs before write() has returned.
  if (i == bufs->size()) return done(Status{});
  ConstBuf b = (*bufs)[i];
  // Each completion starts the next buffer, which keeps the order. An error ends the chain, and
  // the buffers behind it are not sent.
  asio::async_write(tls, asio::buffer(b.data, b.size),
                    [&tls, bufs, i, done = std::move(done)](const boost::system::error_code& ec,
                                                            size_t) mutable {
                      if (ec) return done(asioError("write", ec));
                      writeEach(tls, std::move(bufs), i + 1, std::move(done));
                    });
}

}  // namespace

void AsyncStream::write(const ConstBuf* bufs, size_t count, WriteFn done) {
  if (impl_->tls) {
    // The list of buffers is copied because the chain goes on after this call returns; the bytes
    // they point to are not copied.
    writeEach(*impl_->tls, std::make_shared<std::vector<ConstBuf>>(bufs, bufs + count), 0,
              std::move(done));
    return;
  }
  std::vector<asio::const_buffer> seq;
  seq.reserve(count);
  for (size_t i = 0; i < count; i++) seq.emplace_back(bufs[i].data, bufs[i].size);
  asio::async_write(*impl_->tcp, seq,
                    [done = std::move(done)](const boost::system::error_code& ec, size_t) {
                      if (ec) return done(asioError("write", ec));
                      done(Status{});
                    });
}

namespace {

// A run of buffers in an array, as a buffer sequence.
struct BufferRun {
  const asio::const_buffer* first;
  const asio::const_buffer* last;
  const asio::const_buffer* begin() const { return first; }
  const asio::const_buffer* end() const { return last; }
};

}  // namespace

size_t AsyncStream::writeNow(const ConstBuf* bufs, size_t count) {
  if (impl_->tls) return 0;
  Tcp::socket& sock = *impl_->tcp;
  boost::system::error_code ec;
  // On a blocking socket write_some() could stall the whole loop. In non-blocking mode a full send
  // buffer gives an error instead, which is returned as 0.
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return 0;
  // As many buffers as one system call takes.
  constexpr size_t kMaxBufs = 64;
  asio::const_buffer seq[kMaxBufs];
  // With 100 buffers only the first 64 are offered, and BufferRun shows the socket just the
  // entries filled in. The caller has to go on from the byte count returned.
  size_t n = std::min(count, kMaxBufs);
  for (size_t i = 0; i < n; i++) seq[i] = asio::const_buffer(bufs[i].data, bufs[i].size);
  size_t put = sock.write_some(BufferRun{seq, seq + n}, ec);
  return ec ? 0 : put;
}

// --- dialling ---------------------------------------------------------------

namespace {

// One dial: the lookup, then a connect to each address in turn, under one
// deadline and one cancel token. Lives on the loop, held by its callbacks.
struct DialOp : std::enable_shared_from_this<DialOp> {
  DialOp(EventLoop& l, Deadline d) : loop(l), deadline(d), sock(ioOf(l)) {}

  EventLoop& loop;
  Deadline deadline;
  std::string host;
  std::string port;
  std::string prefix;
  std::shared_ptr<CancelToken> cancel;
  // Declared after cancel so that it is destroyed first: its destructor still calls into the
  // token.
  CancelToken::Registration reg;
  AsyncStreamFn done;
  EventLoop::TimerId timer = 0;
  std::vector<std::string> addresses;
  size_t next = 0;
  // The error of the latest failed attempt, reported when the addresses run out; the initial text
  // shows only when the lookup gave an empty list.
  Error last{"no addresses"};
  Tcp::socket sock;
  // True while an async_connect is pending. It tells onDeadline() and onCancel() whether to close
  // the socket and leave the ending to onConnect(), or to finish the dial themselves.
  bool connecting = false;
  bool timedOut = false;
  bool cancelled = false;
  bool finished = false;

  void start(const LookupFn& lookup) {
    if (cancel) {
      std::weak_ptr<DialOp> weak = weak_from_this();
      EventLoop* l = &loop;
      // The callback runs on the cancelling thread under the token's lock, so it only posts to the
      // loop. The weak pointer keeps the registration from holding the dial alive.
      reg = cancel->onCancel([weak, l] {
        l->post([weak] {
          if (auto op = weak.lock()) op->onCancel();
        });
      });
    }
    if (deadline != kNoDeadline) {
      auto self = shared_from_this();
      timer = loop.after(deadline - std::chrono::steady_clock::now(), [self] { self->onDeadline(); });
    }
    boost::system::error_code ec;
    // Parsing doubles as the test for an address literal, which is tried directly without a lookup
    // thread.
    asio::ip::make_address(host, ec);
    const bool address = !ec;
    if (deadline <= std::chrono::steady_clock::now()) {
      // Nothing is started that could win a race with the deadline.
      Error late = timeoutError();
      if (!address) late = late.wrap("lookup " + host);
      return finish(late.wrap(prefix));
    }
    if (address) {
      addresses.push_back(host);
      connectNext();
      return;
    }
    // Name lookup blocks: it runs on a thread of its own and posts its
    // answer; a dial that has ended meanwhile drops it.
    std::thread([self = shared_from_this(), lookup] {
      auto found = std::make_shared<Result<std::vector<std::string>>>(lookup(self->host));
      EventLoop& l = self->loop;
      l.post([self, found] { self->onLookup(*found); });
    }).detach();
  }

  void onLookup(const Result<std::vector<std::string>>& found) {
    // The deadline or a cancel may have ended the dial while the lookup ran, and done is used up
    // by then.
    if (finished) return;
    if (!found.ok()) return finish(found.error().wrap(prefix));
    addresses = *found;
    connectNext();
  }

  void connectNext() {
    if (finished) return;
    // Passes over addresses that fail at once and returns as soon as one connect is pending;
    // onConnect() calls back in here if that fails, and next makes it go on behind the address
    // just tried.
    while (next < addresses.size()) {
      const std::string& address = addresses[next++];
      boost::system::error_code ec;
      asio::ip::address addr = asio::ip::make_address(address, ec);
      char* end = nullptr;
      unsigned long p = std::strtoul(port.c_str(), &end, 10);  // NOLINT(runtime/int)
      // strtoul() accepts an empty string and stops quietly at the first stray character, so both
      // are checked here: "80x" leaves end at the x and is refused, as is 65536.
      if (ec || port.empty() || *end != '\0' || p > 65535) {
        last = Error(fmt("lookup %s: invalid address or port", address));
        continue;
      }
      Tcp::endpoint ep(addr, static_cast<uint16_t>(p));
      // The socket may still be open from the previous attempt, and the next address may be of the
      // other IP family, so it is closed and opened anew.
      sock.close(ec);
      sock.open(ep.protocol(), ec);
      if (ec) {
        last = asioError("socket", ec);
        continue;
      }
      connecting = true;
      sock.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& e) {
        self->onConnect(e);
      });
      return;
    }
    finish(last.wrap(prefix));
  }

  void onConnect(const boost::system::error_code& ec) {
    connecting = false;
    if (finished) return;
    // The flags are tested before ec because the connect may have succeeded just before the socket
    // was closed. A cancel or missed deadline wins even then, and a cancel wins over the deadline.
    if (cancelled) return finish(cancelledError());
    if (timedOut) return finish(timeoutError().wrap(prefix));
    if (ec) {
      last = asioError("connect", ec);
      return connectNext();
    }
    boost::system::error_code ignored;
    sock.set_option(Tcp::no_delay(true), ignored);
    finish(AsyncStreamAccess::make(loop, std::move(sock)));
  }

  void onDeadline() {
    // This timer has fired, so finish() must not cancel it again.
    timer = 0;
    if (finished) return;
    timedOut = true;
    if (connecting) {
      boost::system::error_code ignored;
      sock.close(ignored);  // the connect completes with an error
      return;
    }
    // Still looking the name up.
    finish(timeoutError().wrap("lookup " + host).wrap(prefix));
  }

  void onCancel() {
    if (finished) return;
    cancelled = true;
    if (connecting) {
      boost::system::error_code ignored;
      sock.close(ignored);
      return;
    }
    finish(cancelledError());
  }

  // Ends the dial. The timer and the registration go first, so neither is left behind when the
  // caller's callback runs. The callback is moved out of the op, which therefore no longer holds
  // what it captured.
  void finish(Result<std::unique_ptr<AsyncStream>> result) {
    finished = true;
    if (timer != 0) loop.cancel(timer);
    timer = 0;
    reg.reset();
    AsyncStreamFn fn = std::move(done);
    fn(std::move(result));
  }
};

}  // namespace

void dialAsync(EventLoop& loop, const std::string& host, const std::string& port,
               Deadline deadline, const DialOptions& options, AsyncStreamFn done) {
  loop.dispatch([&loop, host, port, deadline, options, done = std::move(done)]() mutable {
    // A token cancelled beforehand ends the dial before any timer, thread or socket is set up.
    if (options.cancel && options.cancel->cancelled()) return done(cancelledError());
    auto op = std::make_shared<DialOp>(loop, deadline);
    op->host = host;
    op->port = port;
    // A colon in the host marks an IPv6 literal, which gets brackets to set it apart from the
    // port: ::1 and 443 give "dial tcp [::1]:443".
    op->prefix = host.find(':') != std::string::npos ? fmt("dial tcp [%s]:%s", host, port)
                                                     : fmt("dial tcp %s:%s", host, port);
    op->cancel = options.cancel;
    op->done = std::move(done);
    op->start(options.lookup ? options.lookup : LookupFn(systemLookup));
  });
}

// --- TLS --------------------------------------------------------------------

namespace {

// The newest error of OpenSSL's queue of this thread, as text; clears it.
std::string sslErrorText() {
  unsigned long code = ERR_peek_last_error();  // NOLINT(runtime/int)
  std::string text = code != 0 ? sslReason(code) : std::string();
  ERR_clear_error();
  return text;
}

// Returns a context whose one reference belongs to the caller, or null with the reason in err.
SSL_CTX* newContext(const std::string& caFile, std::string& err) {
  initOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = sslErrorText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Missing default paths are not fatal here. The queue is cleared so that the leftover error is
  // not taken for the cause of a later failure.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    err = fmt("loading %s: %s", caFile, sslErrorText());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The context for the default trust store, made once. Its verify paths are
// read when it is made, so SSL_CERT_FILE must be set before the first use.
SSL_CTX* defaultContext(std::string& err) {
  // initErr comes first because making ctx writes to it. A failure is kept as well: later calls
  // get the same null and the same text.
  static std::string initErr;
  static SSL_CTX* ctx = newContext("", initErr);
  err = initErr;
  return ctx;
}

struct HandshakeOp : std::enable_shared_from_this<HandshakeOp> {
  explicit HandshakeOp(std::unique_ptr<AsyncStream> s) : stream(std::move(s)) {}

  std::unique_ptr<AsyncStream> stream;
  std::shared_ptr<CancelToken> cancel;
  // Destroyed before cancel, whose token it still refers to.
  CancelToken::Registration reg;
  AsyncStreamFn done;
  EventLoop::TimerId timer = 0;
  bool timedOut = false;
  bool cancelled = false;

  // Shuts the socket down instead of destroying the stream, which the pending handshake still
  // uses. The handshake then ends and onHandshake() reads the flags.
  void cut() {
    boost::system::error_code ignored;
    AsyncStreamAccess::impl(*stream).socket().shutdown(Tcp::socket::shutdown_both, ignored);
  }

  void onHandshake(const boost::system::error_code& ec) {
    if (timer != 0) stream->loop().cancel(timer);
    timer = 0;
    reg.reset();
    AsyncStreamFn fn = std::move(done);
    // A cut may arrive after the handshake has succeeded but before this callback runs, so success
    // also needs both flags clear.
    if (!ec && !cancelled && !timedOut) return fn(std::move(stream));
    // The SSL object belongs to the stream, so whatever is read from it must be read before
    // stream.reset().
    SSL* ssl = AsyncStreamAccess::impl(*stream).tls->native_handle();
    std::string text;
    if (cancelled) {
      stream.reset();
      return fn(cancelledError());
    }
    if (timedOut) {
      stream.reset();
      return fn(timeoutError().wrap("tls: handshake"));
    }
    // Without verification the result is still computed, but it is not why
    // the handshake failed.
    long verify = SSL_get_verify_result(ssl);  // NOLINT(runtime/int)
    // Tested ahead of ec, whose text would only name a general handshake failure and not say what
    // was wrong with the certificate.
    if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && verify != X509_V_OK) {
      ERR_clear_error();
      stream.reset();
      return fn(
          Error(fmt("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify)),
                ErrorKind::CertVerify));
    }
    if (isEnd(ec)) {
      text = "tls: handshake: connection closed by peer";
    } else if (ec.category() == asio::error::get_ssl_category()) {
      text = "tls: handshake: " + sslReason(static_cast<unsigned long>(ec.value()));
    } else {
      text = fmt("tls: handshake: %s", ec.message());
    }
    ERR_clear_error();
    stream.reset();
    fn(Error(text));
  }
};

}  // namespace

// The stream must be plain, as its TCP socket is moved out below. If no context can be made, done
// runs before this call returns and the connection is closed with tcp.
void tlsClientAsync(std::unique_ptr<AsyncStream> tcp, const std::string& serverName,
                    Deadline deadline, const TlsOptions& options, AsyncStreamFn done) {
  EventLoop& loop = tcp->loop();
  loop.assertOnLoop();
  std::string err;
  SSL_CTX* ctx = nullptr;
  if (options.config) {
    ctx = options.config->context();
  } else {
    ctx = options.caFile.empty() ? defaultContext(err) : newContext(options.caFile, err);
    if (ctx == nullptr) return done(Error("tls: " + err));
  }
  // The wrapper owns one reference; the SSL object takes its own.
  if (options.config || options.caFile.empty()) SSL_CTX_up_ref(ctx);
  asio::ssl::context wrapper(ctx);

  AsyncStream::Impl& impl = AsyncStreamAccess::impl(*tcp);
  // The session cache's key: the name checked and the address dialled.
  std::string serverKey;
  if (options.config) {
    boost::system::error_code ignored;
    // The peer must be read before the socket is moved into the TLS layer below.
    Tcp::endpoint peer = impl.tcp->remote_endpoint(ignored);
    serverKey = fmt("%s|%s|%d", serverName, peer.address().to_string(), int{peer.port()});
  }
  impl.tls = std::make_unique<TlsSocket>(std::move(*impl.tcp), wrapper);
  impl.tcp.reset();
  SSL* ssl = impl.tls->native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(serverName, ec);
  // SNI carries host names only, so an address is just set as the IP the certificate must list,
  // while a name is both sent and checked.
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  if (options.config) options.config->attach(ssl, serverKey);

  // The op owns the stream from here on. The reference impl stays valid, since it points to the
  // heap object that moves along with the stream.
  auto op = std::make_shared<HandshakeOp>(std::move(tcp));
  op->done = std::move(done);
  op->cancel = options.cancel;
  if (op->cancel) {
    std::weak_ptr<HandshakeOp> weak = op;
    EventLoop* l = &loop;
    op->reg = op->cancel->onCancel([weak, l] {
      l->post([weak] {
        auto o = weak.lock();
        // After success the stream has been handed to the caller, so a late cancel must not touch
        // it.
        if (!o || !o->stream) return;
        o->cancelled = true;
        o->cut();
      });
    });
  }
  if (deadline != kNoDeadline) {
    std::weak_ptr<HandshakeOp> weak = op;
    op->timer = loop.after(deadline - std::chrono::steady_clock::now(), [weak] {
      auto o = weak.lock();
      if (!o || !o->stream) return;
      o->timer = 0;
      o->timedOut = true;
      o->cut();
    });
  }
  // After this function returns, the handshake's callback is what keeps the op alive; the timer
  // and the cancel callback hold it weakly.
  impl.tls->async_handshake(asio::ssl::stream_base::client,
                            [op](const boost::system::error_code& e) { op->onHandshake(e); });
}

}  // namespace bgt
