// Shared state of the development service.

#include "devservice/core.h"

#include <chrono>

#include "base/format.h"
#include "base/printable.h"

namespace bgt::devservice {

// Lengths are in bytes: a key of up to 8 comes back whole and unmarked, while one of 9 gives its
// first 8 and the UTF-8 ellipsis.
std::string keyLabel(std::string_view key) {
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 8)) + "\xE2\x80\xA6";
}

// Members initialise in declaration order, so `faults` reads opts.minClient before `opts_` moves
// the options away; declaring `opts_` ahead of it would break that.
Core::Core(Options opts, std::function<void(std::string_view)> log)
    : faults(opts.minClient), opts_(std::move(opts)), log_(std::move(log)) {}

void Core::log(std::string_view line) const { log_(printableText(line)); }

// Until this runs, tunnelURL() gives http and port 0. The three stores are separate, so a
// concurrent reader can see a mix of old and new.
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

// The form is checked first, so a malformed key is refused even when no keys are configured; an
// empty list admits any well-formed one.
bool Core::keyAccepted(std::string_view key) const {
  if (!wellFormedKey(key)) return false;
  if (opts_.keys.empty()) return true;
  for (const std::string& k : opts_.keys) {
    if (k == key) return true;
  }
  return false;
}

std::string Core::tunnelURL(const std::string& id) const {
  return fmt("%s://%s.%s:%d", tls_ ? "https" : "http", id, opts_.domain,
             static_cast<int>(publicPort_.load()));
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

nlohmann::json Core::status() const {
  nlohmann::json out;
  {
    // The lock covers just the strings it guards and is released before the calls below, since
    // Faults takes a lock of its own. The result is therefore not one consistent snapshot.
    MutexLock l(mu_);
    out["lastUserAgent"] = lastUserAgent_;
    out["lastHello"] = nlohmann::json{{"client", lastHelloClient_}, {"version", lastHelloVersion_}};
  }
  out["minClient"] = faults.ready().minClient;
  tunnels.status(out);
  out["counters"] = counters.toJson();
  out["listeners"] = nlohmann::json{
      {"api", {{"connections", load.api.load()}, {"maxConnections", opts_.maxConnections}}},
      {"public", {{"connections", load.pub.load()}, {"maxConnections", opts_.maxConnections}}}};
  if (opts_.proxy) {
    out["listeners"]["proxy"] = {{"connections", load.proxy.load()},
                                 {"maxConnections", opts_.maxConnections}};
  }
  out["proxyTargets"] = proxyTargets.toJson();
  return out;
}

}  // namespace bgt::devservice
