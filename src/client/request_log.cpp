/*
 * Turns an ended HTTP stream or a WebSocket event into one log line, as text for people or as a
 * JSON object. Text lines take local time from clockText, cut the path and make it printable; JSON
 * lines take UTC from isoTime and carry the path whole, leaving the escaping to jsonTextBytes. No
 * state is kept: times come in as arguments.
 */
#include "client/request_log.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/color.h"
#include "base/format.h"
#include "base/printable.h"
#include "base/utf8.h"
#include "protocol/frame.h"

namespace bgt {

namespace {

// How many UTF-16 units of a path a text line shows.
constexpr size_t kTextPathUnits = 200;

// Seconds are floored before the conversion, so the calendar fields and the milliseconds isoTime
// adds belong to the same second.
std::tm brokenDown(WallTime t, bool utc) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
#ifdef _WIN32
  if (utc) {
    gmtime_s(&tm, &secs);
  } else {
    localtime_s(&tm, &secs);
  }
#else
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
#endif
  return tm;
}

std::string twoDigits(int v) { return fmt("%s%d", v < 10 ? "0" : "", v); }

}  // namespace

std::string fmtBytes(int64_t n) {
  if (n < 1024) return fmt("%dB", n);
  // The unit is chosen before rounding, so 1048575 bytes still show as 1024.0KB.
  if (n < 1048576) return fmt("%.1fKB", static_cast<double>(n) / 1024.0);
  return fmt("%.1fMB", static_cast<double>(n) / 1048576.0);
}

std::string isoTime(WallTime t) {
  std::tm tm = brokenDown(t, true);
  // Flooring keeps the remainder within 0 to 999 ms before 1970 too: 1 ms before the epoch gives
  // second -1 and 999 ms.
  auto sinceSecond = t - std::chrono::floor<std::chrono::seconds>(t);
  int ms = static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(sinceSecond).count());
  // Seven ints of up to 11 characters, seven separators and the terminator need at most 85 bytes.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string clockText(WallTime t) {
  std::tm tm = brokenDown(t, false);
  return twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

int64_t wholeMillis(WallTime from, WallTime to) {
  // Negative when the wall clock was set back between the two readings.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string httpLogText(WallTime start, std::string_view method, std::string_view path, int status,
                        int64_t ms, int64_t bytes, uint64_t replayOf, int64_t waitedMs,
                        bool color) {
  const std::string code = std::to_string(status);
  std::string line = fmt("%s %s %s %s %dms %s", clockText(start), printableText(method),
                         printableText(jsSlice(path, kTextPathUnits)),
                         color ? paint(code, statusColor(status)) : code, ms, fmtBytes(bytes));
  if (waitedMs > 0) {
    line += fmt(" (waited %.1fs for the local server)", static_cast<double>(waitedMs) / 1000.0);
  }
  if (replayOf != 0) line += fmt(" (replay of #%d)", replayOf);
  return line;
}

std::string httpLogJSON(WallTime start, std::string_view method, std::string_view path, int status,
                        int64_t ms, int64_t bytes, std::string_view note, uint64_t replayOf,
                        int64_t waitedMs) {
  // The ordered variant writes keys in the order they are assigned here; plain json would sort
  // them by name.
  nlohmann::ordered_json j;
  j["ts"] = isoTime(start);
  j["method"] = std::string(method);
  j["path"] = std::string(path);
  j["status"] = status;
  j["ms"] = ms;
  j["bytes"] = bytes;
  if (!note.empty()) j["note"] = std::string(note);
  if (replayOf != 0) j["replayOf"] = replayOf;
  if (waitedMs > 0) j["waitedMs"] = waitedMs;
  return jsonTextBytes(j);
}

std::string wsLogText(WallTime now, std::string_view path, std::string_view event) {
  return fmt("%s WS %s %s", clockText(now), printableText(jsSlice(path, kTextPathUnits)), event);
}

std::string wsLogJSON(WallTime now, std::string_view path, std::string_view event, int64_t ms) {
  nlohmann::ordered_json j;
  // The time of the event, not of the stream's start as in httpLogJSON; logWs passes the time
  // since that start as ms.
  j["ts"] = isoTime(now);
  j["method"] = "WS";
  j["path"] = std::string(path);
  j["event"] = std::string(event);
  j["ms"] = ms;
  return jsonTextBytes(j);
}

}  // namespace bgt
