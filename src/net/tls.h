// TLS client connections over TCP with OpenSSL: peer verification against the
// default trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR), host name
// checking, SNI and TLS 1.2 as the lowest version.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "net/tcp.h"

typedef struct ssl_st SSL;

namespace bgt {

struct TlsOptions {
  // A PEM file of certificates trusted in addition to the default store
  // (tests and development services); empty: the default store only.
  std::string caFile;
  // Cuts the handshake short, with cancelledError(), when cancelled; may be
  // null.
  std::shared_ptr<CancelToken> cancel;
};

// A TLS connection over a TcpConn.
//
// Thread safety: as Stream. OpenSSL's SSL object is not safe for a read on one
// thread and a write on another, so every SSL_read/SSL_write runs under mu_;
// waits for the socket happen in poll() outside it.
class TlsConn : public Stream {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Status write(std::string_view data) override;
  Result<size_t> readNow(char* buf, size_t n) override;
  intptr_t pollHandle() const override { return tcp_->pollHandle(); }
  bool readPending() override;
  void setDeadline(Deadline d) override { tcp_->setDeadline(d); }
  // Safe against a concurrent close(): the TCP layer serialises the two.
  void shutdown() override { tcp_->shutdown(); }
  void close() override;
  bool plain() const override { return false; }

 private:
  friend Result<std::unique_ptr<TlsConn>> tlsClient(std::unique_ptr<TcpConn>, const std::string&,
                                                    const TlsOptions&);
  TlsConn(std::unique_ptr<TcpConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}

  std::unique_ptr<TcpConn> tcp_;
  Mutex mu_;
  SSL* ssl_ GUARDED_BY(mu_);
};

// Runs a TLS client handshake on `tcp` for `serverName` (a DNS name, sent as
// SNI and checked against the certificate, or an IP address, checked against
// its IP entries), bounded by the deadline already set on `tcp`. On failure
// the connection is closed and the error says why ("tls: ..."; an expired
// deadline wraps the time-out error; a cancel gives cancelledError()).
Result<std::unique_ptr<TlsConn>> tlsClient(std::unique_ptr<TcpConn> tcp,
                                           const std::string& serverName,
                                           const TlsOptions& options = {});

}  // namespace bgt
