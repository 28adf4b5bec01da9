/*
 * Keeps the numbers the status report is built from. Plain tallies and the high-water mark are
 * lock-free atomics, while the per-target map needs a mutex because its set of keys grows. Both
 * toJson() methods copy current values and reset nothing.
 */
#include "devservice/counters.h"

namespace bgt::devservice {

void Counters::noteInflight(int64_t inflight) {
  // A negative value counts as 0; cast directly, -1 would become the largest uint64_t and stay the
  // maximum for good.
  uint64_t v = inflight > 0 ? static_cast<uint64_t>(inflight) : 0;
  uint64_t cur = maxReqWindowUsed.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the comparison is repeated. With 100 stored and v = 150,
  // another thread storing 120 leads to a retry that writes 150; had it stored 200, the loop would
  // end and keep 200.
  while (v > cur && !maxReqWindowUsed.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

nlohmann::json Counters::toJson() const {
  auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return nlohmann::json{{"handshakes", v(handshakes)},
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
                        {"visitorWrites", v(visitorWrites)},
                        {"proxyRequests", v(proxyRequests)},
                        {"proxyTunnels", v(proxyTunnels)},
                        {"proxyFaults", v(proxyFaults)},
                        {"proxyResets", v(proxyResets)},
                        {"proxyOpen", v(proxyOpen)}};
}

void TargetTally::add(const std::string& target) {
  MutexLock l(mu_);
  // A target seen for the first time starts at 0 and becomes 1.
  ++counts_[target];
}

nlohmann::json TargetTally::toJson() const {
  MutexLock l(mu_);
  // Made an object explicitly, so that an empty tally reads {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [target, n] : counts_) out[target] = n;
  return out;
}

}  // namespace bgt::devservice
