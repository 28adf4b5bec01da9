#include "net/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/openssl.h"

namespace bgt {

namespace {

// Servers whose sessions the cache keeps; past that the first one in key
// order makes room. A tunnel talks to one local server, so this only bounds
// a caller that dials many.
constexpr size_t kMaxCachedServers = 64;

// The error of OpenSSL's queue of this thread as text, and clears the queue:
// a system call's error when one failed ("no such file or directory", where
// OpenSSL itself only says "system lib"), else the newest one.
std::string sslErrorText() {
  std::string text = "unknown error";
  bool system = false;
  while (unsigned long code = ERR_get_error()) {  // NOLINT(runtime/int): OpenSSL's type
    if (system) continue;
    if (ERR_SYSTEM_ERROR(code)) {
      text = std::error_code(ERR_GET_REASON(code), std::generic_category()).message();
      if (!text.empty()) text[0] = ascii::lower(text[0]);
      system = true;
      continue;
    }
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : fmt("error %x", static_cast<uint64_t>(code));
  }
  return text;
}

}  // namespace

struct TlsClientConfig::SessionCache {
  ~SessionCache() {
    MutexLock lock(mu);
    for (auto& [key, s] : sessions) SSL_SESSION_free(s);
  }

  // Takes over the caller's reference to `session`.
  void put(const std::string& key, SSL_SESSION* session) {
    MutexLock lock(mu);
    auto it = sessions.find(key);
    if (it != sessions.end()) {
      SSL_SESSION_free(it->second);
      it->second = session;
      return;
    }
    if (sessions.size() >= kMaxCachedServers) {
      SSL_SESSION_free(sessions.begin()->second);
      sessions.erase(sessions.begin());
    }
    sessions.emplace(key, session);
  }

  // The session for `key` with a reference for the caller, or null.
  SSL_SESSION* get(const std::string& key) {
    MutexLock lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  size_t size() {
    MutexLock lock(mu);
    return sessions.size();
  }

  Mutex mu;
  std::map<std::string, SSL_SESSION*> sessions GUARDED_BY(mu);
};

namespace {

// What a connection made with a config carries, in its SSL object's extra
// data: where its sessions go. Freed with the SSL object.
struct SessionSlot {
  std::shared_ptr<TlsClientConfig::SessionCache> cache;
  std::string key;
};

void freeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {  // NOLINT(runtime/int)
  delete static_cast<SessionSlot*>(ptr);
}

int slotIndex() {
  static const int index = [] {
    initOpenSSL();
    return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSlot);
  }();
  return index;
}

// OpenSSL's call for each session a connection receives: at the end of a
// TLS 1.2 handshake, and for each TLS 1.3 ticket, which comes later, with
// the first bytes read. Returns 1 when it keeps the caller's reference.
//
// The cache keeps a copy: OpenSSL marks a connection's own session as not
// resumable when the connection ends without a close_notify, which is how
// both sides of a kept-alive connection usually end it.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slotIndex()));
  if (slot == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) {
    ERR_clear_error();
    return 0;
  }
  slot->cache->put(slot->key, copy);
  return 0;
}

}  // namespace

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::make(
    const TlsClientSettings& settings) {
  initOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, settings.Insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!settings.Insecure && SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  if (!settings.CAFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, settings.CAFile.c_str(), nullptr) != 1) {
    Error err(fmt("loading %s: %s", settings.CAFile, sslErrorText()));
    SSL_CTX_free(ctx);
    return err;
  }
  // The wire form: each protocol name behind its length.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {  // 0 is success here
    Error err("tls: " + sslErrorText());
    SSL_CTX_free(ctx);
    return err;
  }
  // Sessions are kept by the cache below, keyed by server; OpenSSL's own
  // store is for servers.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(settings, ctx));
}

TlsClientConfig::TlsClientConfig(TlsClientSettings settings, SSL_CTX* ctx)
    : settings_(std::move(settings)), ctx_(ctx), cache_(std::make_shared<SessionCache>()) {}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

size_t TlsClientConfig::cachedSessions() const { return cache_->size(); }

void TlsClientConfig::attach(SSL* ssl, const std::string& serverKey) const {
  if (SSL_SESSION* s = cache_->get(serverKey)) {
    // A session that no longer fits (another protocol version, expired) is
    // simply not resumed: the server runs a full handshake.
    if (SSL_set_session(ssl, s) != 1) ERR_clear_error();
    SSL_SESSION_free(s);
  }
  auto* slot = new SessionSlot{cache_, serverKey};
  if (SSL_set_ex_data(ssl, slotIndex(), slot) != 1) {
    // Without its slot the connection works; its sessions are not kept.
    delete slot;
    ERR_clear_error();
  }
}

}  // namespace bgt
