// The request log: one line per HTTP stream that ends and per WebSocket
// event, as short text or as a JSON object per line. The formatting helpers
// are pure; the Client writes the lines (Client::logHTTP, Client::logWs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace bgt {

// A byte count for people: "512B", "1.5KB", "1024.0KB", "1.0MB".
std::string fmtBytes(int64_t n);

// `t` in UTC as 2026-12-16T09:05:03.042Z (milliseconds cut, not rounded).
std::string isoTime(WallTime t);

// The time of day of `t` in the local time zone, as 09:05:03.
std::string clockText(WallTime t);

// Whole milliseconds from `from` to `to`, fractions dropped.
int64_t wholeMillis(WallTime from, WallTime to);

// The text line of an HTTP stream: time of day of `start`, method, the path
// cut to 200 UTF-16 units, status, duration and size. Method and path are
// the visitor's words and are shown printable (printableText), so a line
// never spans two lines or carries a terminal escape.
// A replay (`replayOf` not 0) ends with " (replay of #N)"; a request that
// waited for its local server (`waitedMs` not 0) with " (waited 1.2s for
// the local server)". With `color`, the status alone is painted in its
// colour (statusColor); the rest of the line stays as it is.
std::string httpLogText(WallTime start, std::string_view method, std::string_view path, int status,
                        int64_t ms, int64_t bytes, uint64_t replayOf = 0, int64_t waitedMs = 0,
                        bool color = false);

// The JSON line of an HTTP stream; "note" only when not empty, "replayOf"
// only for a replay, "waitedMs" only after a wait. Control characters, DEL
// and C1 are escaped in every field (jsonTextBytes).
std::string httpLogJSON(WallTime start, std::string_view method, std::string_view path, int status,
                        int64_t ms, int64_t bytes, std::string_view note, uint64_t replayOf = 0,
                        int64_t waitedMs = 0);

// The text and JSON lines of a WebSocket event at `now`.
std::string wsLogText(WallTime now, std::string_view path, std::string_view event);
std::string wsLogJSON(WallTime now, std::string_view path, std::string_view event, int64_t ms);

}  // namespace bgt
