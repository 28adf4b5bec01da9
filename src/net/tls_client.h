// TLS client settings made once and shared by many connections: one OpenSSL
// context with its trust (or none), the protocol offered by ALPN, and a cache
// of sessions per server so that later connections to the same server resume
// instead of running a full handshake.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace bgt {

// What a TlsClientConfig is made from.
struct TlsClientSettings {
  // A PEM file of certificates trusted in addition to the default store
  // (which honours SSL_CERT_FILE and SSL_CERT_DIR); empty: the default store
  // only.
  std::string CAFile;
  // No verification at all: any certificate, for any name, is accepted.
  // A CAFile given as well is still loaded (and a bad one still refused).
  bool Insecure = false;
};

// Client-side TLS settings for connections made with tlsClientAsync
// (TlsOptions::config): TLS 1.2 as the lowest version, ALPN offering exactly
// "http/1.1", verification of the server's certificate and name against the
// default store plus CAFile (or none when Insecure), and a session cache.
//
// Sessions are cached per server (the name checked and the address and port
// dialled), the newest one per server, and offered on the next handshake
// with that server; TLS 1.3 tickets arrive after the handshake and are cached
// when the connection reads them. Only handshakes that passed verification
// give sessions, and a resumed one is not verified again: hence the name in
// the key. The cache lives as long as the config or the last connection made
// with it, so connections may outlive the config.
//
// Thread safety: safe from any thread (the settings do not change; the
// session cache has its own lock).
class TlsClientConfig {
 public:
  // Makes the context and reads the trust store; blocks on the files.
  // Errors: "loading FILE: REASON" for a CAFile that cannot be read ("no such
  // file or directory") or holds no certificate ("no certificate or crl
  // found"), "tls: ..." when OpenSSL cannot make a context.
  static Result<std::shared_ptr<const TlsClientConfig>> make(const TlsClientSettings& settings);

  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  const TlsClientSettings& settings() const { return settings_; }
  bool insecure() const { return settings_.Insecure; }

  // Servers with a cached session (for tests and diagnostics).
  size_t cachedSessions() const;

  // For net/ alone. The context, for SSL_new (the caller takes its own
  // reference).
  SSL_CTX* context() const { return ctx_; }
  // Offers the session cached for `serverKey` on `ssl` before its handshake,
  // and caches the sessions that `ssl` receives under the same key.
  void attach(SSL* ssl, const std::string& serverKey) const;

  // The session cache, shared with the connections that may still hand it
  // sessions (defined in tls_client.cpp).
  struct SessionCache;

 private:
  TlsClientConfig(TlsClientSettings settings, SSL_CTX* ctx);

  const TlsClientSettings settings_;
  SSL_CTX* const ctx_;
  const std::shared_ptr<SessionCache> cache_;
};

}  // namespace bgt
