// What every part of the development service shares: its options, its log,
// the tunnel registry, the injected faults, the counters, and the addresses it
// is reached at. The listeners, the control sessions and the admin API all
// work on one Core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "devservice/counters.h"
#include "devservice/faults.h"
#include "devservice/options.h"
#include "devservice/registry.h"

namespace bgt::devservice {

// Thread safety: safe.
class Core {
 public:
  // `log` gets one line per event; it is called on the event loop and must
  // not block.
  Core(Options opts, std::function<void(std::string_view)> log);

  const Options& options() const { return opts_; }
  // Logs one event. Lines carry text from outside (request targets, Hello
  // strings, ids and reasons from peers), so each goes out through
  // printableText: one line, with no control character left to act on the
  // reader's terminal.
  void log(std::string_view line) const;

  Counters counters;
  ListenerLoad load;
  Registry tunnels{*this};
  Faults faults;
  TargetTally proxyTargets;

  // Set once the listeners are bound.
  void setEndpoints(bool tls, uint16_t apiPort, uint16_t publicPort);
  bool tls() const { return tls_; }
  // The public URL of a tunnel.
  std::string tunnelURL(const std::string& id) const;

  bool keyAccepted(std::string_view key) const;

  // What the last REST call and the last Hello said about their client.
  void noteUserAgent(std::string_view ua);
  void noteHello(std::string_view client, std::string_view version);

  nlohmann::json status() const;
  int64_t nowMs() const;

 private:
  const Options opts_;
  const std::function<void(std::string_view)> log_;
  std::atomic<bool> tls_{false};
  std::atomic<uint16_t> apiPort_{0};
  std::atomic<uint16_t> publicPort_{0};

  mutable Mutex mu_;
  std::string lastUserAgent_ GUARDED_BY(mu_);
  std::string lastHelloClient_ GUARDED_BY(mu_);
  std::string lastHelloVersion_ GUARDED_BY(mu_);
};

// A short, non-secret label for a key in logs: its first 8 characters and "…".
std::string keyLabel(std::string_view key);

}  // namespace bgt::devservice
