// The tunnels the service knows, who owns each, and the control connection
// that serves it: what REST calls create and delete, what a control handshake
// attaches to and what a visitor's Host is routed to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace bgt::devservice {

class ControlConn;
class Core;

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

// Thread safety: safe; one mutex guards the tunnels. It never calls into a
// ControlConn while holding it but for ControlConn::ready(), which locks
// nothing.
class Registry {
 public:
  explicit Registry(const Core& core) : core_(core) {}

  // REST operations; `key` has been accepted. Each returns the HTTP status and
  // the JSON answer.
  std::pair<int, nlohmann::json> create(const std::string& key,
                                        const std::optional<std::string>& name,
                                        std::string_view apiHost);
  std::pair<int, nlohmann::json> list(const std::string& key);
  // On success also returns the connection to tell, if the tunnel was online.
  std::pair<int, nlohmann::json> remove(const std::string& key, const std::string& id,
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

  // The tunnels for the status endpoint, each with its connection's details;
  // adds the totals "connections" and "streams" to `out`.
  void status(nlohmann::json& out) const;

 private:
  std::string randomID() const REQUIRES(mu_);
  nlohmann::json tunnelJson(const Tunnel& t) const REQUIRES(mu_);
  static bool isExpired(const Tunnel& t, int64_t now) {
    return t.expiresAt && *t.expiresAt <= now;
  }
  int liveCount(const std::string& key, int64_t now) const REQUIRES(mu_);

  const Core& core_;
  mutable Mutex mu_;
  std::map<std::string, Tunnel> tunnels_ GUARDED_BY(mu_);
};

}  // namespace bgt::devservice
