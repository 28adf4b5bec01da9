// The pieces of the frame decoder: the strict JSON reader and the member
// readers that decodeFrame is built from. Declared here so that tests can check
// each rule on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/frame.h"

namespace bgt {

// The deepest nesting of arrays and objects parseJSON accepts (the top-level
// object counts as 1). Deeper values are refused as "bad json": a 64 KiB payload
// could otherwise nest tens of thousands of levels, and copying, printing or
// comparing such a value recurses once per level.
inline constexpr int kMaxJsonDepth = 512;

// The payload's top-level JSON object. Every number in the result is held as a
// double; of two equal member names the later value wins; one leading
// byte-order mark is dropped. Errors: "json frame too large" (over 65536 bytes,
// nothing parsed), "bad json", "json must be an object". Never throws.
Result<nlohmann::json> parseJSON(std::string_view payload);

// The member `name` of the object `obj`, or a null value when it is absent
// (an absent member and a null member read the same).
const nlohmann::json& member(const nlohmann::json& obj, std::string_view name);

// The text of a JSON string of at most `limit` UTF-16 units, or the error
// "bad <name>".
Result<std::string> jsonStr(const nlohmann::json& value, std::string_view name, size_t limit);

// The integer of a finite JSON number without fractional part, or nothing.
// Integral values outside the 32-bit range give INT32_MIN.
std::optional<int32_t> jsInt(const nlohmann::json& value);

// Header pairs from a JSON array of [name, value] string pairs. Errors:
// "headers must be an array", "header must be a [name, value] pair",
// "headers too large" (over 16384 units).
Result<HeaderPairs> jsonHeaders(const nlohmann::json& value);

// The stream id rule: connection-level frames carry 0, all others do not.
// Errors: "control frame on a stream", "stream frame on stream 0".
Status needSid(uint32_t sid, bool connectionLevel);

}  // namespace bgt
