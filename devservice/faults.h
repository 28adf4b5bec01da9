// Faults the admin API injects to test clients against a misbehaving service:
// canned answers that replace the next real ones, and how Ready is sent.
#pragma once

#include <map>
#include <optional>
#include <string>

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

// Thread safety: safe.
class Faults {
 public:
  // The answers that can be replaced.
  enum class Next { Handshake, Create, List, Delete };

  explicit Faults(std::string minClient);

  void inject(Next which, Injected answer);
  // The canned answer for `which`, counted off; nothing when none is set.
  std::optional<Injected> take(Next which);
  ReadySettings ready() const;
  void setReady(const ReadySettings& s);
  // Back to the start: no canned answers, Ready as the options say.
  void reset();

 private:
  const std::string minClient_;
  mutable Mutex mu_;
  std::map<Next, Injected> injected_ GUARDED_BY(mu_);
  ReadySettings ready_ GUARDED_BY(mu_);
};

}  // namespace bgt::devservice
