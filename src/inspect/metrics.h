// Counters of the tunnel run for the inspector's /metrics, in the Prometheus
// text format. Labels come from fixed sets only (status codes, error kinds,
// directions), never from a path or a header value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "client/observer.h"

namespace bgt {

// Thread safety: not safe; the loop's thread alone uses it.
struct Metrics {
  // Upper bounds of the request-duration histogram, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};

  std::map<int, uint64_t> requestsByStatus;
  std::map<HttpFailure, uint64_t> errorsByKind;
  int64_t inFlight = 0;
  int64_t openWebSockets = 0;
  uint64_t bytesIn = 0;   // from visitors towards the local server
  uint64_t bytesOut = 0;  // from the local server towards visitors
  std::array<uint64_t, kBuckets.size()> durationBuckets{};  // not cumulative
  uint64_t durationCount = 0;
  double durationSum = 0;
  uint64_t reconnects = 0;
  uint64_t creditStalls = 0;
  bool online = false;

  void observeDuration(double seconds);
  // The text exposition of every metric; `version` goes into the build info.
  std::string render(const std::string& version) const;
};

// The label value of an error kind ("local_unreachable", ...).
const char* failureName(HttpFailure f);

}  // namespace bgt
