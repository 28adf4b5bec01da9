// The service's REST API for tunnels as a tunnel run uses it: create a tunnel
// (retrying while the service cannot be reached or answers with a passing
// failure), look up an existing one, and delete one. Fatal answers come back
// as ErrorKind::Fatal errors with the message and the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "client/http_client.h"
#include "client/options.h"
#include "client/random.h"

namespace bgt {

// True when the member name `name` equals `want` (ASCII) without regard to
// letter case; the Kelvin sign and the long s count as k and s.
bool sameMemberName(std::string_view name, std::string_view want);

// The value of member `name` of the JSON object `obj` (of either JSON type),
// the name compared by sameMemberName (the last of several such members);
// null when `obj` is not an object or has no such member.
template <class Json>
const Json* memberAnyCase(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& item : obj.items()) {
    if (sameMemberName(item.key(), name)) found = &item.value();
  }
  return found;
}

// The answer to one request: its status and at most 4 MiB of its body.
struct apiResult {
  int status = 0;
  std::string body;
};

// The text of the "error" member of a JSON object body: the string itself, a
// number in its shortest form, true or false, an object or a list as compact
// JSON; empty when there is no usable member or the body is not a JSON
// object. Control characters (line breaks and escape sequences included)
// become U+FFFD, as the text ends up in a line on the user's terminal.
std::string errorField(std::string_view body);

// `id` escaped as one path segment of a REST URL: ASCII letters, digits and
// "-_.~$&+:=@" stay, every other byte becomes "%XX" (upper-case hex). Wider
// than escapePathSegment of base/url.h, which also escapes the sub-delimiters
// kept here; both keep "/", "?", "#" and "%" from changing the path.
std::string escapePathSegmentREST(std::string_view id);

// Thread safety: api and deleteTunnel are safe to call concurrently;
// createWithRetry and findExisting run on one thread at a time.
class TunnelAPI {
 public:
  // What the retry loops need from the run they belong to.
  struct Hooks {
    std::function<bool()> isStopping;       // the run is being stopped
    std::function<void(int64_t ms)> sleep;  // ends at once when stopping
  };

  // All references must outlive the object.
  TunnelAPI(const ClientOptions& opts, HttpClient& http, Random& random, LineFn err, Hooks hooks);

  // One request to the API origin with the key, a JSON content type and the
  // user agent; `body` is compact JSON or none. Fails only when no answer
  // came, with the cause (unwrapURLError).
  Result<apiResult> api(std::string_view method, std::string_view path,
                        std::optional<std::string> body);

  // A new tunnel; a Fatal error; or nothing when the run is being stopped.
  // A request under way when the run stops is finished, and a tunnel it made
  // is returned.
  Result<std::optional<TunnelInfo>> createWithRetry();

  // The user's tunnel `id`; a Fatal error (not found, key refused, ...); or
  // nothing when the run is being stopped.
  Result<std::optional<TunnelInfo>> findExisting(const std::string& id);

  // Deletes tunnel `id` within 5 seconds; every failure is silent.
  void deleteTunnel(const std::string& id);

 private:
  const ClientOptions& opts_;
  HttpClient& http_;
  Random& random_;
  LineFn err_;
  Hooks hooks_;
};

}  // namespace bgt
