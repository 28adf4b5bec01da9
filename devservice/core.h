// Shared state of the development service: the tunnel registry, the API keys,
// the injected faults and settings, the counters and the event log. The HTTP,
// control and visitor code all work on one Core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "devservice/options.h"

namespace bgt::devservice {

class ControlConn;

// Counters of events since start, for the status endpoint. Relaxed atomics:
// each is an independent tally read only for reporting.
struct Counters {
  std::atomic<uint64_t> handshakes{0};         // control connections accepted
  std::atomic<uint64_t> handshakesRefused{0};  // control upgrades answered with an error
  std::atomic<uint64_t> hellos{0};
  std::atomic<uint64_t> readySent{0};
  std::atomic<uint64_t> keepalives{0};  // text messages answered
  std::atomic<uint64_t> framesIn{0};
  std::atomic<uint64_t> framesOut{0};
  std::atomic<uint64_t> protocolErrors{0};  // control connections closed with 1002
  std::atomic<uint64_t> visitors{0};        // visitor requests and upgrades received
  std::atomic<uint64_t> streamsOpened{0};
  std::atomic<uint64_t> rstSent{0};
  std::atomic<uint64_t> rstReceived{0};
  std::atomic<uint64_t> creditViolations{0};    // ResBody beyond the granted window
  std::atomic<uint64_t> reqBodyBytes{0};        // sent to clients in ReqBody
  std::atomic<uint64_t> resBodyBytes{0};        // received from clients in ResBody
  std::atomic<uint64_t> creditGranted{0};       // bytes granted to clients in Credit
  std::atomic<uint64_t> creditReceived{0};      // bytes granted by clients in Credit
  std::atomic<uint64_t> maxReqWindowUsed{0};    // most request-body bytes unacknowledged at once
  std::atomic<uint64_t> connectionsRefused{0};  // turned away at a listener's connection cap
  std::atomic<uint64_t> timeouts{0};            // connections closed at an idle or head limit
  // Not a tally but a gauge: response writes to visitors under way. One that
  // stays is a write to a visitor that reads nothing, which holds back the
  // stream's credit.
  std::atomic<uint64_t> visitorWrites{0};

  nlohmann::json toJson() const;
};

// Open connections of each listener, WebSocket sessions included: what the
// connection cap counts. Only a listener's accept thread adds to its count; a
// connection's end takes away from it on whatever thread the end runs.
struct ListenerLoad {
  std::atomic<int> api{0};
  std::atomic<int> pub{0};
};

// A canned answer that replaces the next real one(s).
struct Injected {
  int status = 0;
  std::string body;
  int count = 1;
};

// One tunnel of the registry.
struct Tunnel {
  std::string id;
  std::string key;                   // owner
  std::string kind;                  // "random" or "reserved"
  int64_t createdAt = 0;             // ms since the epoch
  std::optional<int64_t> expiresAt;  // ms since the epoch; none for reserved tunnels
  bool suspended = false;
  bool expiryHandled = false;         // its connection was told it expired
  std::shared_ptr<ControlConn> conn;  // the current control connection
  uint64_t connections = 0;           // control connections accepted so far
  int lastCloseCode = 0;              // how the last control connection ended
  std::string lastCloseReason;
};

// What a visitor's Host leads to.
struct Route {
  enum class Kind { Unknown, Expired, Suspended, Offline, Online } kind = Kind::Unknown;
  std::shared_ptr<ControlConn> conn;
};

// Thread safety: safe; one mutex guards the registry and the settings. Lock
// order: Core's mutex before a ControlConn's. Core never calls into a
// ControlConn while holding its mutex except for operations that only queue.
class Core {
 public:
  Core(Options opts, std::function<void(std::string_view)> log);

  const Options& options() const { return opts_; }
  // Logs one event. Lines carry text from outside (request targets, Hello
  // strings, ids and reasons from peers), so each goes out through
  // printableText: one line, with no control character left to act on the
  // reader's terminal.
  void log(std::string_view line) const;
  Counters counters;
  ListenerLoad load;

  // Set once the listeners are bound.
  void setEndpoints(bool tls, uint16_t apiPort, uint16_t publicPort);
  bool tls() const { return tls_; }

  // Keys.
  bool keyAccepted(std::string_view key) const;

  // REST operations; `key` has been accepted. Each returns the HTTP status and
  // the JSON answer.
  std::pair<int, nlohmann::json> createTunnel(const std::string& key,
                                              const std::optional<std::string>& name,
                                              std::string_view apiHost);
  std::pair<int, nlohmann::json> listTunnels(const std::string& key);
  // On success also returns the connection to tell, if the tunnel was online.
  std::pair<int, nlohmann::json> deleteTunnel(const std::string& key, const std::string& id,
                                              std::shared_ptr<ControlConn>* online);

  // Control handshake: 0 when the connection may open, else the status and a
  // text body.
  std::pair<int, std::string> checkConnect(const std::string& key, const std::string& id);
  // Makes `conn` the tunnel's connection. Returns false when the tunnel is gone
  // meanwhile; `replaced` receives the connection it replaces.
  bool attach(const std::string& id, const std::shared_ptr<ControlConn>& conn,
              std::shared_ptr<ControlConn>* replaced);
  // Forgets `conn` as the tunnel's connection (if it still is) and records how
  // it ended.
  void detach(const std::string& id, const ControlConn* conn, int code, const std::string& reason);

  // The public URL of a tunnel.
  std::string tunnelURL(const std::string& id) const;

  Route route(std::string_view id);

  // Random tunnels whose time is up: marks them and returns the connections to
  // tell. Drops tunnels that expired long ago.
  std::vector<std::shared_ptr<ControlConn>> expireDue();

  // Admin: the tunnel's connection (null when offline); false when unknown.
  bool connOf(const std::string& id, std::shared_ptr<ControlConn>* conn);
  // Every current control connection.
  std::vector<std::shared_ptr<ControlConn>> connections();
  // Forgets every control connection and returns them (for the stop).
  std::vector<std::shared_ptr<ControlConn>> dropConnections();
  // Admin: expire now. Returns false when unknown.
  bool expireNow(const std::string& id, std::shared_ptr<ControlConn>* conn);
  // Admin: suspend or lift it. Returns false when unknown.
  bool setSuspended(const std::string& id, bool on, std::shared_ptr<ControlConn>* conn);

  // Settings and one-shot answers.
  enum class Next { Handshake, Create, List, Delete };
  void inject(Next which, Injected answer);
  std::optional<Injected> takeInjected(Next which);
  struct ReadySettings {
    std::string minClient;
    bool send = true;
    int delayMs = 0;
  };
  ReadySettings readySettings() const;
  void setReadySettings(const ReadySettings& s);
  void resetFaults();

  nlohmann::json status() const;
  void noteUserAgent(std::string_view ua);
  void noteHello(std::string_view client, std::string_view version);

  int64_t nowMs() const;

 private:
  std::string randomID() const REQUIRES(mu_);
  nlohmann::json tunnelJson(const Tunnel& t) const REQUIRES(mu_);
  bool isExpired(const Tunnel& t, int64_t now) const { return t.expiresAt && *t.expiresAt <= now; }
  int liveCount(const std::string& key, int64_t now) const REQUIRES(mu_);

  const Options opts_;
  const std::function<void(std::string_view)> log_;
  std::atomic<bool> tls_{false};
  std::atomic<uint16_t> apiPort_{0};
  std::atomic<uint16_t> publicPort_{0};

  mutable Mutex mu_;
  std::map<std::string, Tunnel> tunnels_ GUARDED_BY(mu_);
  std::map<Next, Injected> injected_ GUARDED_BY(mu_);
  ReadySettings ready_ GUARDED_BY(mu_);
  std::string lastUserAgent_ GUARDED_BY(mu_);
  std::string lastHelloClient_ GUARDED_BY(mu_);
  std::string lastHelloVersion_ GUARDED_BY(mu_);
};

// A short, non-secret label for a key in logs: its first 8 characters and "…".
std::string keyLabel(std::string_view key);

}  // namespace bgt::devservice
