// The service's REST API for tunnels: create a tunnel (retrying while the
// service cannot be reached or answers with a passing failure), look up an
// existing one and delete one, as a tunnel run does; list the user's tunnels
// and delete one with a single request each, as the menu does. Fatal answers
// of the retried calls come back as ErrorKind::Fatal errors with the message
// and the exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.h"
#include "base/error.h"
#include "base/output.h"
#include "base/random.h"

namespace bgt {

// What the user is told to do about a key the service rejected, on the
// command line.
inline constexpr std::string_view kNewKeyHint = "Create a new key on your account page.";

// The message for a rejected key (401): the fact, then `hint`.
std::string keyRejectedMessage(std::string_view hint);

// The message for tunnels turned off on the service (503).
inline constexpr std::string_view kTurnedOffMessage =
    "Tunnels are turned off on the server right now (503). Try again later.";

// What the API works with, fixed for the life of a TunnelAPI.
//
// Thread safety: a plain value; distinct objects: safe, shared objects: unsafe.
struct TunnelAPIOptions {
  std::string Origin;  // API origin, normalised by the command line
  std::string Key;     // the API key; never printed
  std::string Name;    // reserved tunnel name to create, or empty
  // What the message of a rejected key tells the user to do.
  std::string KeyHint = std::string(kNewKeyHint);
  // The deadline of one request, reading the answer included (a delete
  // after a run has its own, shorter one).
  std::chrono::milliseconds Timeout{20000};
};

// The tunnel a run works with, as the service described it. Never changed
// once made.
//
// Thread safety: a plain value; distinct objects: safe, shared objects: unsafe.
struct TunnelInfo {
  std::string ID;
  std::string URL;         // public https address
  std::string ConnectURL;  // ws or wss URL of the control WebSocket
  std::string Kind;        // "reserved" or "random"
};

// One tunnel of the service's list answer.
//
// Thread safety: a plain value; distinct objects: safe, shared objects: unsafe.
struct ListedTunnel {
  std::string ID;
  std::string URL;
  std::string Kind;  // read, not shown
  // Expiry instant in milliseconds since the Unix epoch; none: never expires.
  std::optional<double> ExpiresAt;
  bool Online = false;
  bool Suspended = false;
};

// The tunnels of a list answer: an object whose member "tunnels" (missing or
// null: none) lists tunnel objects. Member names match in any letter case,
// unknown members are ignored, and a member of the wrong JSON type (or a body
// that is not such JSON, cut short included) gives nothing.
std::optional<std::vector<ListedTunnel>> readTunnelList(std::string_view body);

// The text for a failed answer to a request that is not retried: the
// rejected key (with `keyHint`), the service's "error" member with the
// status, or the bare status.
std::string refusalText(int status, std::string_view body, std::string_view keyHint);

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

// The text of the "error" member of a JSON object body: the string itself, a
// number in its shortest form, true or false, an object or a list as compact
// JSON; empty when there is no usable member or the body is not a JSON
// object. Control characters (line breaks and escape sequences included)
// become U+FFFD, as the text ends up in a line on the user's terminal.
std::string errorField(std::string_view body);

// `id` escaped as one path segment of a REST URL: ASCII letters, digits and
// "-_.~$&+:=@" stay, every other byte becomes "%XX" (upper-case hex), so that
// "/", "?", "#" and "%" cannot change the path. A segment of only dots is
// escaped whole.
std::string escapePathSegmentREST(std::string_view id);

// Thread safety: api, listTunnels, removeTunnel and deleteTunnel are safe to
// call concurrently; createWithRetry and findExisting run on one thread at a
// time.
class TunnelAPI {
 public:
  // What the retry loops need from the run they belong to.
  struct Hooks {
    std::function<bool()> isStopping;       // the run is being stopped
    std::function<void(int64_t ms)> sleep;  // ends at once when stopping
  };

  // For the single requests alone (listTunnels, removeTunnel, deleteTunnel).
  // `http` must outlive the object.
  TunnelAPI(TunnelAPIOptions opts, HttpClient& http);
  // For the retried calls as well: `random` gives the jitter of the waits,
  // `err` takes the retry lines. The references must outlive the object.
  TunnelAPI(TunnelAPIOptions opts, HttpClient& http, Random& random, LineFn err, Hooks hooks);

  // One request to the API origin with the key, a JSON content type and the
  // user agent; `body` is compact JSON or none. The answer keeps at most
  // 4 MiB of its body. Fails only when no answer came, with the cause
  // (unwrapURLError).
  Result<HttpResponse> api(std::string_view method, std::string_view path,
                           std::optional<std::string> body);

  // The user's tunnels, from one request. Fails with the HTTP client's
  // ErrorKind::Request error when no answer came, and otherwise with the
  // refusalText of an answer that is not a readable 200 list.
  Result<std::vector<ListedTunnel>> listTunnels();

  // Deletes tunnel `id` with one request. Fails as listTunnels does; an
  // answer other than 200 is a failure.
  Status removeTunnel(const std::string& id);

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
  // A request without a body to `path` with the key and the user agent.
  HttpRequest plainRequest(std::string_view method, std::string_view path) const;
  // The answer to a request that is not retried: no answer becomes an
  // ErrorKind::Request error.
  Result<HttpResponse> once(const HttpRequest& req);
  // The answer to `api(method, path, body)`, asked again after a back-off
  // wait (attempt `attempt`, which it counts) for as long as no answer comes;
  // none when the run stops first. A Fatal failure (a proxy that refuses the
  // credentials) is not asked again: it is the result.
  Result<std::optional<HttpResponse>> untilAnswered(std::string_view method, std::string_view path,
                                                    const std::optional<std::string>& body,
                                                    int64_t& attempt);

  const TunnelAPIOptions opts_;
  HttpClient& http_;
  Random* random_ = nullptr;  // set for the retried calls
  LineFn err_;
  Hooks hooks_;
};

}  // namespace bgt
