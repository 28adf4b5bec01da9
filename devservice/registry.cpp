// The tunnel registry.

#include "devservice/registry.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "base/format.h"
#include "devservice/control.h"
#include "devservice/core.h"

namespace bgt::devservice {

namespace {

using json = nlohmann::json;

// Expired random tunnels stay listed (as expired) this long, then go.
constexpr int64_t kExpiredRetentionMs = 10 * 60 * 1000;

// Failure body shared by create() and remove(): one "error" field holding the text. checkConnect()
// answers in plain text instead.
json errorJson(std::string_view text) { return json{{"error", std::string(text)}}; }

}  // namespace

// An id is "tn-" and ten characters. The caller keeps mu_ from here until the id is inserted, as
// create() does; otherwise two callers could settle on the same free id.
std::string Registry::randomID() const {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    unsigned char raw[10];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      // No cryptographic randomness: nothing sensible can be handed out.
      core_.log("burrowgate-devservice: the random source failed; stopping");
      std::abort();
    }
    std::string id = "tn-";
    // 252 is the largest multiple of 36 below 256: rejecting the rest keeps
    // every character equally likely.
    for (unsigned char b : raw) {
      // Byte 251 gives 251 % 36 = 35, the '9'; 252 would wrap to 'a' again, so it is drawn anew,
      // as often as needed.
      while (b >= 252) {
        if (RAND_bytes(&b, 1) != 1) std::abort();
      }
      id += alphabet[b % 36];
    }
    // The map also holds reserved names and expired tunnels not yet dropped, so a new id clashes
    // with neither; on a clash all ten characters are drawn again.
    if (tunnels_.find(id) == tunnels_.end()) return id;
  }
}

// The fields common to create(), list() and status(). "expiresAt" is present even without an
// expiry, as null. "online" only says that a connection is attached; route() also wants it ready.
json Registry::tunnelJson(const Tunnel& t) const {
  json j{{"id", t.id}, {"url", core_.tunnelURL(t.id)}, {"kind", t.kind}};
  j["expiresAt"] = t.expiresAt ? json(*t.expiresAt) : json(nullptr);
  j["online"] = t.conn != nullptr;
  j["suspended"] = t.suspended;
  j["createdAt"] = t.createdAt;
  return j;
}

// Suspended and offline tunnels count against the limit; expired ones do not, even while they are
// still listed.
int Registry::liveCount(const std::string& key, int64_t now) const {
  int n = 0;
  for (const auto& [id, t] : tunnels_) {
    if (t.key == key && !isExpired(t, now)) ++n;
  }
  return n;
}

std::pair<int, json> Registry::create(const std::string& key,
                                      const std::optional<std::string>& name,
                                      std::string_view apiHost) {
  int64_t now = core_.nowMs();
  const Options& opts = core_.options();
  MutexLock l(mu_);
  Tunnel* t = nullptr;
  bool created = false;
  if (name) {
    // A reserved tunnel's id is its name, so the name is its public host label.
    auto it = tunnels_.find(*name);
    if (it != tunnels_.end()) {
      // The kind matters too: asking by name for the id of a random tunnel is a conflict even for
      // the key that owns it.
      if (it->second.key != key || it->second.kind != "reserved") {
        return {409, errorJson(fmt("The name %s is taken. Choose another.", *name))};
      }
      t = &it->second;
    }
  }
  // Only a new tunnel is measured against the limit, so a key at its limit can still get its
  // reserved tunnel back. The count and the insertion share one lock, so parallel requests cannot
  // both take the last place.
  if (t == nullptr) {
    if (liveCount(key, now) >= opts.maxTunnels) {
      return {429, errorJson(fmt("Tunnel limit reached (%d per key). Delete a tunnel first.",
                                 opts.maxTunnels))};
    }
    Tunnel nt;
    nt.id = name ? *name : randomID();
    nt.key = key;
    nt.kind = name ? "reserved" : "random";
    nt.createdAt = now;
    if (!name) nt.expiresAt = now + opts.randomTTL.count();
    // The key is copied from nt.id before nt is moved, because a pair builds its first member
    // first. The insertion cannot meet a duplicate, as the id was found free under this same lock,
    // and map nodes do not move, so t stays valid.
    t = &tunnels_.emplace(nt.id, std::move(nt)).first->second;
    created = true;
  }
  std::string connectURL =
      fmt("%s://%s/api/tunnels/%s/connect", core_.tls() ? "wss" : "ws", apiHost, t->id);
  core_.log(fmt("burrowgate-devservice: tunnel %s %s (%s, key %s)", t->id,
                created ? "created" : "handed out again", t->kind, keyLabel(key)));
  return {201, json{{"tunnel", tunnelJson(*t)}, {"connectUrl", connectURL}}};
}

std::pair<int, json> Registry::list(const std::string& key) {
  MutexLock l(mu_);
  json list = json::array();
  for (const auto& [id, t] : tunnels_) {
    if (t.key == key) list.push_back(tunnelJson(t));
  }
  return {200, json{{"tunnels", std::move(list)}}};
}

std::pair<int, json> Registry::remove(const std::string& key, const std::string& id,
                                      std::shared_ptr<ControlConn>* online) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  // A tunnel of another key gets the same answer as an unknown id.
  if (it == tunnels_.end() || it->second.key != key) {
    return {404, errorJson(fmt("Tunnel %s not found.", id))};
  }
  *online = std::move(it->second.conn);
  // The caller now holds the connection. When that connection later calls detach(), the id is gone
  // and the call does nothing.
  tunnels_.erase(it);
  core_.log(fmt("burrowgate-devservice: tunnel %s deleted", id));
  return {200, json{{"deleted", id}}};
}

// A tunnel that already has a connection passes, since attach() replaces it. The answer holds only
// for this moment, which is why attach() looks at expiry and suspension again.
std::pair<int, std::string> Registry::checkConnect(const std::string& key, const std::string& id) {
  int64_t now = core_.nowMs();
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.key != key) return {404, "tunnel not found\n"};
  if (isExpired(it->second, now)) return {410, "tunnel expired\n"};
  if (it->second.suspended) return {410, "tunnel suspended\n"};
  return {0, ""};
}

bool Registry::attach(const std::string& id, const std::shared_ptr<ControlConn>& conn,
                      std::shared_ptr<ControlConn>* replaced) {
  int64_t now = core_.nowMs();
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.suspended || isExpired(it->second, now)) return false;
  *replaced = std::move(it->second.conn);
  it->second.conn = conn;
  ++it->second.connections;
  return true;
}

void Registry::detach(const std::string& id, const ControlConn* conn, int code,
                      const std::string& reason) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return;
  // If B has replaced A, the late detach of A must leave B in place. The pointer is only compared,
  // not followed.
  if (it->second.conn.get() == conn) it->second.conn.reset();
  it->second.lastCloseCode = code;
  it->second.lastCloseReason = reason;
}

Route Registry::route(std::string_view id) {
  int64_t now = core_.nowMs();
  MutexLock l(mu_);
  auto it = tunnels_.find(std::string(id));
  Route r;
  if (it == tunnels_.end()) return r;
  const Tunnel& t = it->second;
  // The order decides what a visitor is told: a tunnel both expired and suspended counts as
  // expired, as in checkConnect(). The connection is filled in only for Online, and the shared
  // pointer keeps it alive after the lock is released.
  if (isExpired(t, now)) {
    r.kind = Route::Kind::Expired;
  } else if (t.suspended) {
    r.kind = Route::Kind::Suspended;
  } else if (t.conn == nullptr || !t.conn->ready()) {
    r.kind = Route::Kind::Offline;
  } else {
    r.kind = Route::Kind::Online;
    r.conn = t.conn;
  }
  return r;
}

std::vector<std::shared_ptr<ControlConn>> Registry::expireDue() {
  int64_t now = core_.nowMs();
  std::vector<std::shared_ptr<ControlConn>> out;
  MutexLock l(mu_);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    Tunnel& t = it->second;
    // The flag makes each expiry hand out its connection once, however often this runs. The
    // connection stays attached until detach() clears it.
    if (isExpired(t, now) && !t.expiryHandled) {
      t.expiryHandled = true;
      core_.log(fmt("burrowgate-devservice: tunnel %s expired", t.id));
      if (t.conn) out.push_back(t.conn);
    }
    // isExpired() being true guarantees that expiresAt has a value. A tunnel that expired at
    // 1,000,000 can go from 1,600,000 on, but not while a connection is attached.
    if (isExpired(t, now) && t.conn == nullptr && *t.expiresAt + kExpiredRetentionMs <= now) {
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool Registry::connOf(const std::string& id, std::shared_ptr<ControlConn>* conn) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  *conn = it->second.conn;
  return true;
}

std::vector<std::shared_ptr<ControlConn>> Registry::connections() {
  MutexLock l(mu_);
  std::vector<std::shared_ptr<ControlConn>> out;
  for (const auto& [id, t] : tunnels_) {
    if (t.conn) out.push_back(t.conn);
  }
  return out;
}

std::vector<std::shared_ptr<ControlConn>> Registry::dropConnections() {
  MutexLock l(mu_);
  std::vector<std::shared_ptr<ControlConn>> out;
  for (auto& [id, t] : tunnels_) {
    // Moving leaves the tunnel's pointer null, so route() reports it offline while the tunnel
    // itself stays listed.
    if (t.conn) out.push_back(std::move(t.conn));
  }
  return out;
}

bool Registry::expireNow(const std::string& id, std::shared_ptr<ControlConn>* conn) {
  int64_t now = core_.nowMs();
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  // Reserved tunnels get an expiry too: the client must cope with either.
  it->second.expiresAt = now - 1;
  // Set here because the caller receives the connection directly; expireDue() would otherwise
  // return it a second time.
  it->second.expiryHandled = true;
  *conn = it->second.conn;
  core_.log(fmt("burrowgate-devservice: tunnel %s expired (admin)", id));
  return true;
}

bool Registry::setSuspended(const std::string& id, bool on, std::shared_ptr<ControlConn>* conn) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  // The connection stays attached while suspended, so lifting the suspension makes the tunnel
  // reachable again if the connection is still there and ready.
  it->second.suspended = on;
  *conn = on ? it->second.conn : nullptr;
  core_.log(
      fmt("burrowgate-devservice: tunnel %s %s (admin)", id, on ? "suspended" : "unsuspended"));
  return true;
}

void Registry::status(json& out) const {
  std::vector<std::shared_ptr<ControlConn>> conns;
  json tunnels = json::array();
  int64_t now = core_.nowMs();
  {
    MutexLock l(mu_);
    for (const auto& [id, t] : tunnels_) {
      json j = tunnelJson(t);
      j["connections"] = t.connections;
      j["lastCloseCode"] = t.lastCloseCode;
      j["lastCloseReason"] = t.lastCloseReason;
      j["expired"] = isExpired(t, now);
      j["ready"] = false;
      j["streams"] = 0;
      tunnels.push_back(std::move(j));
      // Null pointers are pushed too, so that conns[i] belongs to tunnels[i] in the loop below.
      conns.push_back(t.conn);
    }
  }
  // Connection details are read outside the registry lock.
  int online = 0;
  uint64_t streams = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!conns[i]) continue;
    json c = conns[i]->statusJson();
    tunnels[i]["ready"] = c["ready"];
    tunnels[i]["streams"] = c["streams"];
    // The move empties c, so "ready" and "streams" are copied out first and the total is read from
    // the tunnel's entry.
    tunnels[i]["connection"] = std::move(c);
    ++online;
    streams += tunnels[i]["streams"].get<uint64_t>();
  }
  out["tunnels"] = std::move(tunnels);
  out["connections"] = online;
  out["streams"] = streams;
}

}  // namespace bgt::devservice
