// Faults the admin API injects to test clients against a misbehaving service:
// canned answers that replace the next real ones, how Ready is sent, and what
// the proxy listener does with the next CONNECTs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace bgt::devservice {

// A canned answer that replaces the next real one(s).
struct Injected {
  int status = 0;
  std::string body;
  int count = 1;
};

// How and whether Ready goes out after Hello.
struct ReadySettings {
  std::string minClient;
  bool send = true;
  int delayMs = 0;
};

// What the proxy listener does with a CONNECT in place of its usual answer.
struct ProxyFault {
  enum class Kind {
    Status,  // answers `status` (403, or 407 with `authenticate`) and closes
    Slow,    // answers as usual, `delayMs` late
    Reset    // opens the tunnel and resets both of its connections `delayMs` later
  } kind = Kind::Status;
  int status = 0;
  std::vector<std::string> authenticate;  // Proxy-Authenticate values of a 407, in order
  int delayMs = 0;
  int count = 1;  // CONNECTs it applies to; 0: every one until cleared
};

// Thread safety: safe.
class Faults {
 public:
  // The answers that can be replaced.
  enum class Next { Handshake, Create, List, Delete };

  explicit Faults(std::string minClient);

  void inject(Next which, Injected answer);
  // The canned answer for `which`, counted off; nothing when none is set.
  std::optional<Injected> take(Next which);
  // The fault for the proxy's CONNECTs, replacing any before it.
  void injectProxy(ProxyFault fault);
  // The fault for the next CONNECT, counted off; nothing when none is set.
  std::optional<ProxyFault> takeProxy();
  void clearProxy();
  ReadySettings ready() const;
  void setReady(const ReadySettings& s);
  // Back to the start: no canned answers, no proxy fault, Ready as the
  // options say.
  void reset();

 private:
  const std::string minClient_;
  mutable Mutex mu_;
  std::map<Next, Injected> injected_ GUARDED_BY(mu_);
  ReadySettings ready_ GUARDED_BY(mu_);
  std::optional<ProxyFault> proxy_ GUARDED_BY(mu_);
};

}  // namespace bgt::devservice
