/*
 * Formats addresses for URLs and ends a connection's shared part, taking it off the stop list.
 */
#include "devservice/loop.h"

#include "base/format.h"
#include "devservice/core.h"

namespace bgt::devservice {

std::string hostForURL(const net::ip::address& a) {
  return a.is_v6() ? fmt("[%s]", a.to_string()) : a.to_string();
}

ConnBase::~ConnBase() {
  ctx_.forget(liveId_);
  // Set only by the deadline's callback, so connections that end otherwise are neither logged nor
  // counted here.
  if (!timedOut_.empty()) {
    Core& core = ctx_.core;
    core.log(fmt("burrowgate-devservice: %s connection from %s closed: %s", listener_,
                 hostForURL(remote_.address()),
                 timedOut_ == "head" ? "request head not complete in time" : "idle too long"));
    core.counters.add(core.counters.timeouts);
  }
}

}  // namespace bgt::devservice
