// Shared state of the development service: registry, keys, faults, counters.

#include "devservice/core.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "base/printable.h"
#include "devservice/control.h"

namespace bgt::devservice {

namespace {

using json = nlohmann::json;

// Expired random tunnels stay listed (as expired) this long, then go.
constexpr int64_t kExpiredRetentionMs = 10 * 60 * 1000;

json errorJson(std::string_view text) { return json{{"error", std::string(text)}}; }

}  // namespace

std::string keyLabel(std::string_view key) {
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 8)) + "\xE2\x80\xA6";
}

json Counters::toJson() const {
  auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return json{{"handshakes", v(handshakes)},
              {"handshakesRefused", v(handshakesRefused)},
              {"hellos", v(hellos)},
              {"readySent", v(readySent)},
              {"keepalives", v(keepalives)},
              {"framesIn", v(framesIn)},
              {"framesOut", v(framesOut)},
              {"protocolErrors", v(protocolErrors)},
              {"visitors", v(visitors)},
              {"streamsOpened", v(streamsOpened)},
              {"rstSent", v(rstSent)},
              {"rstReceived", v(rstReceived)},
              {"creditViolations", v(creditViolations)},
              {"reqBodyBytes", v(reqBodyBytes)},
              {"resBodyBytes", v(resBodyBytes)},
              {"creditGranted", v(creditGranted)},
              {"creditReceived", v(creditReceived)},
              {"maxReqWindowUsed", v(maxReqWindowUsed)},
              {"connectionsRefused", v(connectionsRefused)},
              {"timeouts", v(timeouts)},
              {"visitorWrites", v(visitorWrites)}};
}

Core::Core(Options opts, std::function<void(std::string_view)> log)
    : opts_(std::move(opts)), log_(std::move(log)) {
  MutexLock l(mu_);
  ready_.minClient = opts_.minClient;
}

void Core::log(std::string_view line) const { log_(printableText(line)); }

void Core::setEndpoints(bool tls, uint16_t apiPort, uint16_t publicPort) {
  tls_ = tls;
  apiPort_ = apiPort;
  publicPort_ = publicPort;
}

int64_t Core::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Core::keyAccepted(std::string_view key) const {
  if (!wellFormedKey(key)) return false;
  if (opts_.keys.empty()) return true;
  for (const std::string& k : opts_.keys) {
    if (k == key) return true;
  }
  return false;
}

std::string Core::randomID() const {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    unsigned char raw[10];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      // No cryptographic randomness: nothing sensible can be handed out.
      log("burrowgate-devservice: the random source failed; stopping");
      std::abort();
    }
    std::string id = "tn-";
    // 252 is the largest multiple of 36 below 256: rejecting the rest keeps
    // every character equally likely.
    for (unsigned char b : raw) {
      while (b >= 252) {
        if (RAND_bytes(&b, 1) != 1) std::abort();
      }
      id += alphabet[b % 36];
    }
    if (tunnels_.find(id) == tunnels_.end()) return id;
  }
}

std::string Core::tunnelURL(const std::string& id) const {
  return fmt("%s://%s.%s:%d", tls_ ? "https" : "http", id, opts_.domain,
             static_cast<int>(publicPort_.load()));
}

json Core::tunnelJson(const Tunnel& t) const {
  json j{{"id", t.id}, {"url", tunnelURL(t.id)}, {"kind", t.kind}};
  j["expiresAt"] = t.expiresAt ? json(*t.expiresAt) : json(nullptr);
  j["online"] = t.conn != nullptr;
  j["suspended"] = t.suspended;
  j["createdAt"] = t.createdAt;
  return j;
}

int Core::liveCount(const std::string& key, int64_t now) const {
  int n = 0;
  for (const auto& [id, t] : tunnels_) {
    if (t.key == key && !isExpired(t, now)) ++n;
  }
  return n;
}

std::pair<int, json> Core::createTunnel(const std::string& key,
                                        const std::optional<std::string>& name,
                                        std::string_view apiHost) {
  int64_t now = nowMs();
  MutexLock l(mu_);
  Tunnel* t = nullptr;
  bool created = false;
  if (name) {
    // A reserved tunnel's id is its name, so the name is its public host label.
    auto it = tunnels_.find(*name);
    if (it != tunnels_.end()) {
      if (it->second.key != key) {
        return {409, errorJson(fmt("The name %s is taken. Choose another.", *name))};
      }
      if (it->second.kind != "reserved") {
        return {409, errorJson(fmt("The name %s is taken. Choose another.", *name))};
      }
      t = &it->second;
    }
  }
  if (t == nullptr) {
    if (liveCount(key, now) >= opts_.maxTunnels) {
      return {429, errorJson(fmt("Tunnel limit reached (%d per key). Delete a tunnel first.",
                                 opts_.maxTunnels))};
    }
    Tunnel nt;
    nt.id = name ? *name : randomID();
    nt.key = key;
    nt.kind = name ? "reserved" : "random";
    nt.createdAt = now;
    if (!name) nt.expiresAt = now + opts_.randomTTL.count();
    t = &tunnels_.emplace(nt.id, std::move(nt)).first->second;
    created = true;
  }
  std::string connectURL =
      fmt("%s://%s/api/tunnels/%s/connect", tls_ ? "wss" : "ws", apiHost, t->id);
  log(fmt("burrowgate-devservice: tunnel %s %s (%s, key %s)", t->id,
          created ? "created" : "handed out again", t->kind, keyLabel(key)));
  return {201, json{{"tunnel", tunnelJson(*t)}, {"connectUrl", connectURL}}};
}

std::pair<int, json> Core::listTunnels(const std::string& key) {
  MutexLock l(mu_);
  json list = json::array();
  for (const auto& [id, t] : tunnels_) {
    if (t.key == key) list.push_back(tunnelJson(t));
  }
  return {200, json{{"tunnels", std::move(list)}}};
}

std::pair<int, json> Core::deleteTunnel(const std::string& key, const std::string& id,
                                        std::shared_ptr<ControlConn>* online) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.key != key) {
    return {404, errorJson(fmt("Tunnel %s not found.", id))};
  }
  *online = std::move(it->second.conn);
  tunnels_.erase(it);
  log(fmt("burrowgate-devservice: tunnel %s deleted", id));
  return {200, json{{"deleted", id}}};
}

std::pair<int, std::string> Core::checkConnect(const std::string& key, const std::string& id) {
  int64_t now = nowMs();
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.key != key) return {404, "tunnel not found\n"};
  if (isExpired(it->second, now)) return {410, "tunnel expired\n"};
  if (it->second.suspended) return {410, "tunnel suspended\n"};
  return {0, ""};
}

bool Core::attach(const std::string& id, const std::shared_ptr<ControlConn>& conn,
                  std::shared_ptr<ControlConn>* replaced) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.suspended || isExpired(it->second, nowMs())) return false;
  *replaced = std::move(it->second.conn);
  it->second.conn = conn;
  ++it->second.connections;
  return true;
}

void Core::detach(const std::string& id, const ControlConn* conn, int code,
                  const std::string& reason) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return;
  if (it->second.conn.get() == conn) it->second.conn.reset();
  it->second.lastCloseCode = code;
  it->second.lastCloseReason = reason;
}

Route Core::route(std::string_view id) {
  int64_t now = nowMs();
  MutexLock l(mu_);
  auto it = tunnels_.find(std::string(id));
  Route r;
  if (it == tunnels_.end()) return r;
  const Tunnel& t = it->second;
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

std::vector<std::shared_ptr<ControlConn>> Core::expireDue() {
  int64_t now = nowMs();
  std::vector<std::shared_ptr<ControlConn>> out;
  MutexLock l(mu_);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    Tunnel& t = it->second;
    if (isExpired(t, now) && !t.expiryHandled) {
      t.expiryHandled = true;
      log(fmt("burrowgate-devservice: tunnel %s expired", t.id));
      if (t.conn) out.push_back(t.conn);
    }
    if (isExpired(t, now) && t.conn == nullptr && *t.expiresAt + kExpiredRetentionMs <= now) {
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool Core::connOf(const std::string& id, std::shared_ptr<ControlConn>* conn) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  *conn = it->second.conn;
  return true;
}

std::vector<std::shared_ptr<ControlConn>> Core::connections() {
  MutexLock l(mu_);
  std::vector<std::shared_ptr<ControlConn>> out;
  for (const auto& [id, t] : tunnels_) {
    if (t.conn) out.push_back(t.conn);
  }
  return out;
}

std::vector<std::shared_ptr<ControlConn>> Core::dropConnections() {
  MutexLock l(mu_);
  std::vector<std::shared_ptr<ControlConn>> out;
  for (auto& [id, t] : tunnels_) {
    if (t.conn) out.push_back(std::move(t.conn));
  }
  return out;
}

bool Core::expireNow(const std::string& id, std::shared_ptr<ControlConn>* conn) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  // Reserved tunnels get an expiry too: the client must cope with either.
  it->second.expiresAt = nowMs() - 1;
  it->second.expiryHandled = true;
  *conn = it->second.conn;
  log(fmt("burrowgate-devservice: tunnel %s expired (admin)", id));
  return true;
}

bool Core::setSuspended(const std::string& id, bool on, std::shared_ptr<ControlConn>* conn) {
  MutexLock l(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  it->second.suspended = on;
  *conn = on ? it->second.conn : nullptr;
  log(fmt("burrowgate-devservice: tunnel %s %s (admin)", id, on ? "suspended" : "unsuspended"));
  return true;
}

void Core::inject(Next which, Injected answer) {
  MutexLock l(mu_);
  injected_[which] = std::move(answer);
}

std::optional<Injected> Core::takeInjected(Next which) {
  MutexLock l(mu_);
  auto it = injected_.find(which);
  if (it == injected_.end()) return std::nullopt;
  Injected out = it->second;
  if (--it->second.count <= 0) injected_.erase(it);
  return out;
}

Core::ReadySettings Core::readySettings() const {
  MutexLock l(mu_);
  return ready_;
}

void Core::setReadySettings(const ReadySettings& s) {
  MutexLock l(mu_);
  ready_ = s;
}

void Core::resetFaults() {
  MutexLock l(mu_);
  injected_.clear();
  ready_ = ReadySettings{};
  ready_.minClient = opts_.minClient;
}

void Core::noteUserAgent(std::string_view ua) {
  MutexLock l(mu_);
  lastUserAgent_ = ua;
}

void Core::noteHello(std::string_view client, std::string_view version) {
  MutexLock l(mu_);
  lastHelloClient_ = client;
  lastHelloVersion_ = version;
}

json Core::status() const {
  std::vector<std::shared_ptr<ControlConn>> conns;
  json tunnels = json::array();
  json out;
  {
    MutexLock l(mu_);
    for (const auto& [id, t] : tunnels_) {
      json j = tunnelJson(t);
      j["connections"] = t.connections;
      j["lastCloseCode"] = t.lastCloseCode;
      j["lastCloseReason"] = t.lastCloseReason;
      j["expired"] = isExpired(t, nowMs());
      j["ready"] = false;
      j["streams"] = 0;
      tunnels.push_back(std::move(j));
      conns.push_back(t.conn);
    }
    out["lastUserAgent"] = lastUserAgent_;
    out["lastHello"] = json{{"client", lastHelloClient_}, {"version", lastHelloVersion_}};
    out["minClient"] = ready_.minClient;
  }
  // Connection details are read outside the registry lock.
  int online = 0;
  uint64_t streams = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!conns[i]) continue;
    json c = conns[i]->statusJson();
    tunnels[i]["ready"] = c["ready"];
    tunnels[i]["streams"] = c["streams"];
    tunnels[i]["connection"] = std::move(c);
    ++online;
    streams += tunnels[i]["streams"].get<uint64_t>();
  }
  out["tunnels"] = std::move(tunnels);
  out["connections"] = online;
  out["streams"] = streams;
  out["counters"] = counters.toJson();
  out["listeners"] = json{
      {"api", {{"connections", load.api.load()}, {"maxConnections", opts_.maxConnections}}},
      {"public", {{"connections", load.pub.load()}, {"maxConnections", opts_.maxConnections}}}};
  return out;
}

}  // namespace bgt::devservice
