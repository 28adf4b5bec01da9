/*
 * Turns the run's counters into the Prometheus text that a scrape reads. Request durations are
 * sorted into buckets as they arrive, one count each, and the running totals the format asks for
 * are worked out only when the text is rendered. Rendering is const and resets nothing, so
 * counters keep growing from one scrape to the next. Nothing here locks, so recording and
 * rendering must stay on the same thread.
 */
#include "inspect/metrics.h"

#include "base/format.h"

namespace bgt {

namespace {

// The kinds that get an error line, in output order. None is left out because it is no failure; a
// new kind must be added both here and in failureName to show up under its own label.
constexpr HttpFailure kFailures[] = {
    HttpFailure::LocalUnreachable, HttpFailure::BadRequest,     HttpFailure::HeadTooLarge,
    HttpFailure::LocalAborted,     HttpFailure::TooManyStreams, HttpFailure::BodyOverrun,
    HttpFailure::ShuttingDown,     HttpFailure::ResetByService, HttpFailure::Cancelled,
    HttpFailure::Unauthorized,
};

// Nine significant digits keep the bucket bounds short and exact in the text: 0.005 prints as
// "0.005" and 10 as "10".
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void head(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

// These strings are label values in the metrics output, so changing one starts a new time series.
// The return after the switch covers a value outside the enumerators.
const char* failureName(HttpFailure f) {
  switch (f) {
    case HttpFailure::None:
      return "none";
    case HttpFailure::LocalUnreachable:
      return "local_unreachable";
    case HttpFailure::BadRequest:
      return "bad_request";
    case HttpFailure::HeadTooLarge:
      return "response_head_too_large";
    case HttpFailure::LocalAborted:
      return "local_aborted";
    case HttpFailure::TooManyStreams:
      return "too_many_streams";
    case HttpFailure::BodyOverrun:
      return "request_body_overrun";
    case HttpFailure::ShuttingDown:
      return "shutting_down";
    case HttpFailure::ResetByService:
      return "reset_by_service";
    case HttpFailure::Cancelled:
      return "cancelled";
    case HttpFailure::Unauthorized:
      return "unauthorized";
  }
  return "none";
}

void Metrics::observeDuration(double seconds) {
  durationCount++;
  durationSum += seconds;
  for (size_t i = 0; i < kBuckets.size(); i++) {
    // Bounds are inclusive and the first match wins: 0.03 s passes 0.025 and counts under 0.05
    // alone. A duration of 12 s fits no bucket and shows only in the count and sum.
    if (seconds <= kBuckets[i]) {
      durationBuckets[i]++;
      return;
    }
  }
}

std::string Metrics::render(const std::string& version) const {
  std::string out;
  head(out, "burrowgate_requests_total", "counter", "HTTP requests that ended, by status code.");
  for (const auto& [code, n] : requestsByStatus) {
    out += fmt("burrowgate_requests_total{code=\"%d\"} %d\n", code, n);
  }
  head(out, "burrowgate_request_errors_total", "counter", "HTTP requests that failed, by kind.");
  for (HttpFailure f : kFailures) {
    // Uses find because the method is const; a kind not seen yet is written as 0, so its series
    // exists from the first scrape.
    auto it = errorsByKind.find(f);
    out += fmt("burrowgate_request_errors_total{kind=\"%s\"} %d\n", failureName(f),
               it == errorsByKind.end() ? 0 : it->second);
  }
  head(out, "burrowgate_requests_in_flight", "gauge", "HTTP requests in progress.");
  out += fmt("burrowgate_requests_in_flight %d\n", inFlight);
  head(out, "burrowgate_websockets_open", "gauge", "WebSocket streams open.");
  out += fmt("burrowgate_websockets_open %d\n", openWebSockets);
  head(out, "burrowgate_bytes_total", "counter", "Body and message bytes relayed, by direction.");
  out += fmt("burrowgate_bytes_total{direction=\"in\"} %d\n", bytesIn);
  out += fmt("burrowgate_bytes_total{direction=\"out\"} %d\n", bytesOut);
  head(out, "burrowgate_request_duration_seconds", "histogram",
       "Time from a request's arrival to its end.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets.size(); i++) {
    // Prometheus buckets include all smaller ones, so a single 0.03 s request gives 0 up to
    // le="0.025" and 1 from le="0.05" on.
    cumulative += durationBuckets[i];
    out += fmt("burrowgate_request_duration_seconds_bucket{le=\"%s\"} %d\n", number(kBuckets[i]),
               cumulative);
  }
  // Taken from the total count, not the running sum, so that requests over 10 s are included.
  out += fmt("burrowgate_request_duration_seconds_bucket{le=\"+Inf\"} %d\n", durationCount);
  out += fmt("burrowgate_request_duration_seconds_sum %s\n", number(durationSum));
  out += fmt("burrowgate_request_duration_seconds_count %d\n", durationCount);
  head(out, "burrowgate_reconnects_total", "counter", "Control connections lost and retried.");
  out += fmt("burrowgate_reconnects_total %d\n", reconnects);
  head(out, "burrowgate_credit_stalls_total", "counter",
       "Times a response waited for the visitor's side to take more.");
  out += fmt("burrowgate_credit_stalls_total %d\n", creditStalls);
  head(out, "burrowgate_tunnel_online", "gauge", "1 while the tunnel is online.");
  out += fmt("burrowgate_tunnel_online %d\n", online ? 1 : 0);
  head(out, "burrowgate_build_info", "gauge", "The client's version.");
  out += fmt("burrowgate_build_info{version=\"%s\"} 1\n", version);
  return out;
}

}  // namespace bgt
