// TLS client over OpenSSL, on POSIX sockets.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/openssl.h"
#include "net/tcp_internal.h"
#include "net/tls.h"
#include "platform/io.h"

namespace bgt {

namespace {

// A socket BIO whose writes use send(MSG_NOSIGNAL): OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE when the peer has gone.
int bioWrite(BIO* b, const char* data, int len) {
  // The descriptor itself sits in the BIO's data pointer, put there by tlsClient(), so nothing is
  // allocated for it. TcpConn keeps ownership.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag makes SSL_get_error() report SSL_ERROR_WANT_WRITE, which callers answer by
  // polling and trying again. Without it, a full socket buffer would look like a fatal
  // SSL_ERROR_SYSCALL.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  // A 0 from recv(), the peer's end of stream, passes through without a retry flag, so OpenSSL
  // sees an end and not a reason to wait.
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure, so a
// flush must report success although nothing is buffered here.
long bioCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int): OpenSSL's signature
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  // BIO_read() and BIO_write() refuse a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bgt socket");
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioCtrl);
    BIO_meth_set_create(method, bioCreate);
    return method;
  }();
  return m;
}

// The newest error of OpenSSL's queue of this thread, as text; clears it.
std::string sslErrorText() {
  // Must run on the thread whose OpenSSL call failed, since the queue is per thread. An empty
  // queue gives an empty string.
  unsigned long code = ERR_peek_last_error();  // NOLINT(runtime/int)
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : fmt("error %x", static_cast<uint64_t>(code));
  }
  ERR_clear_error();
  return text;
}

SSL_CTX* newContext(const std::string& caFile, std::string& err) {
  initOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = sslErrorText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With partial writes, SSL_write_ex() may succeed after one record, which is why
  // TlsConn::write() loops. The second mode lets a retried write pass its data at another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Not fatal: the context then trusts only what caFile adds. Clearing the queue keeps this error
  // out of later messages.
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
  // Declared before ctx because ctx's initialiser writes to it. A failure is kept as well: each
  // later call gets the same null context and text.
  static std::string initErr;
  static SSL_CTX* ctx = newContext("", initErr);
  err = initErr;
  return ctx;
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> tlsClient(std::unique_ptr<TcpConn> tcp,
                                           const std::string& serverName,
                                           const TlsOptions& options) {
  std::string err;
  SSL_CTX* ctx = nullptr;
  bool ownCtx = !options.caFile.empty();
  if (ownCtx) {
    ctx = newContext(options.caFile, err);
  } else {
    ctx = defaultContext(err);
  }
  if (ctx == nullptr) return Error("tls: " + err);
  SSL* ssl = SSL_new(ctx);
  // Also right when SSL_new() failed, as this then drops the last reference. The shared default
  // context is never freed.
  if (ownCtx) SSL_CTX_free(ctx);  // the SSL object holds its own reference
  if (ssl == nullptr) return Error("tls: " + sslErrorText());

  // SNI carries DNS names only, so an IP address is set for the certificate check but not sent.
  if (isIpAddress(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  BIO* bio = BIO_new(socketMethod());
  // Has to come before tcp is moved into the connection below.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(TcpInternals::fd(*tcp))));
  // One BIO serves both directions; SSL_set_bio() takes over its single reference, so SSL_free()
  // releases it.
  SSL_set_bio(ssl, bio, bio);

  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(tcp), ssl));
  CancelToken* cancel = options.cancel.get();
  CancelToken::Registration reg;
  // The callback holds a raw pointer into conn. The failure paths reset reg before closing, and
  // reg, declared after conn, is destroyed before it.
  if (cancel != nullptr) reg = cancel->onCancel([c = conn->tcp_.get()] { c->shutdown(); });
  for (;;) {
    // SSL_get_error() also looks at the error queue, so an old entry could turn a plain "want
    // read" into a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    Status waited;
    if (e == SSL_ERROR_WANT_READ) {
      waited = TcpInternals::wait(*conn->tcp_, false);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      waited = TcpInternals::wait(*conn->tcp_, true);
    } else {
      long verify = SSL_get_verify_result(ssl);  // NOLINT(runtime/int)
      std::string text;
      // Checked first because it names the exact reason, such as an expired certificate, where the
      // queue has only a general verification error.
      if (verify != X509_V_OK) {
        text = fmt("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify));
        ERR_clear_error();
      } else if (e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        text = errno != 0 ? fmt("tls: handshake: %s", platform::errnoText(errno))
                          : "tls: handshake: connection closed by peer";
      } else {
        text = "tls: handshake: " + sslErrorText();
      }
      reg.reset();
      conn->close();
      return orCancelled(Error(text), cancel);
    }
    if (!waited) {
      reg.reset();
      conn->close();
      return orCancelled(waited.error().wrap("tls: handshake"), cancel);
    }
  }
  return conn;
}

TlsConn::~TlsConn() { close(); }

void TlsConn::close() {
  MutexLock lock(mu_);
  // The null check allows repeated calls, including the destructor's after an explicit close(). A
  // read or write that takes the lock later finds null and returns an error.
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  tcp_->close();
}

namespace {

// The error of a failed SSL_read with SSL_get_error's `e`; errno and the
// error queue still as the read left them.
Error readError(int e) {
  // Saved first, since the calls below may change errno.
  int sysErr = errno;
  if (e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    ERR_clear_error();
    if (sysErr == 0) return Error("tls: read: unexpected end of stream");
    return Error(fmt("tls: read: %s", platform::errnoText(sysErr)));
  }
  return Error("tls: read: " + sslErrorText());
}

}  // namespace

Result<size_t> TlsConn::read(char* buf, size_t n) {
  // A result of 0 means end of stream to callers with room in their buffer, so an empty request
  // never reaches OpenSSL.
  if (n == 0) return size_t{0};
  for (;;) {
    int e;
    {
      MutexLock lock(mu_);
      if (ssl_ == nullptr) return Error("use of closed network connection");
      ERR_clear_error();
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
      // Asked under the same lock as the read, because the answer depends on the state that call
      // left in the SSL object.
      e = SSL_get_error(ssl_, 0);
      // The peer sent close_notify: an orderly end, reported as 0 bytes.
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return readError(e);
    }
    // The lock is released by now, so another thread can write while this one waits. The direction
    // follows OpenSSL's request, as a read may need to send first.
    if (Status s = TcpInternals::wait(*tcp_, e == SSL_ERROR_WANT_WRITE); !s) return s.error();
  }
}

Result<size_t> TlsConn::readNow(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  {
    MutexLock lock(mu_);
    if (ssl_ == nullptr) return Error("use of closed network connection");
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (e == SSL_ERROR_WANT_READ) return wouldBlock();
    if (e != SSL_ERROR_WANT_WRITE) return readError(e);
  }
  // The record layer has to write before it can read on (its socket buffer
  // is full): rare enough to wait for in read().
  return read(buf, n);
}

bool TlsConn::readPending() {
  MutexLock lock(mu_);
  // Bytes already taken from the socket no longer show up in poll(), so a caller that polls has to
  // ask here too. True does not promise application data: the bytes may be an incomplete record.
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

Status TlsConn::write(std::string_view data) {
  // Empty data succeeds at once, even on a closed connection.
  while (!data.empty()) {
    int e;
    {
      MutexLock lock(mu_);
      if (ssl_ == nullptr) return Error("use of closed network connection");
      ERR_clear_error();
      size_t put = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) {
        // A record holds at most 16384 bytes, so 40000 bytes can go out as 16384, 16384 and 7232,
        // with the lock released between rounds.
        data.remove_prefix(put);
        continue;
      }
      e = SSL_get_error(ssl_, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        int sysErr = errno;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
          ERR_clear_error();
          return Error(fmt("tls: write: %s", platform::errnoText(sysErr != 0 ? sysErr : EPIPE)));
        }
        return Error("tls: write: " + sslErrorText());
      }
    }
    // An error here or above does not tell how much was sent: earlier rounds may already have gone
    // out.
    if (Status s = TcpInternals::wait(*tcp_, e == SSL_ERROR_WANT_WRITE); !s) return s;
  }
  return {};
}

}  // namespace bgt
