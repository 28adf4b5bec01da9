// What the service counts for its status endpoint: tallies of events since
// start, the open connections of each listener and the proxy's targets.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/mutex.h"

namespace bgt::devservice {

// Counters of events since start. Relaxed atomics: each is an independent
// tally, written on the event loop and read for reporting from any thread.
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
  // The proxy listener: request heads read, tunnels opened (200 sent), faults
  // applied, tunnels reset by a fault or the admin API, and a gauge of the
  // tunnels open now.
  std::atomic<uint64_t> proxyRequests{0};
  std::atomic<uint64_t> proxyTunnels{0};
  std::atomic<uint64_t> proxyFaults{0};
  std::atomic<uint64_t> proxyResets{0};
  std::atomic<uint64_t> proxyOpen{0};

  void add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  // Raises maxReqWindowUsed to `inflight` when that is more.
  void noteInflight(int64_t inflight);
  nlohmann::json toJson() const;
};

// Open connections of each listener, WebSocket sessions included: what the
// connection cap counts.
struct ListenerLoad {
  std::atomic<int> api{0};
  std::atomic<int> pub{0};
  std::atomic<int> proxy{0};
};

// The tunnels the proxy opened, per target ("host:port", the host lower-cased
// and an IPv6 address in brackets), so that tests can tell where a client's
// connections went.
//
// Thread safety: safe.
class TargetTally {
 public:
  void add(const std::string& target);
  nlohmann::json toJson() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, uint64_t> counts_ GUARDED_BY(mu_);
};

}  // namespace bgt::devservice
