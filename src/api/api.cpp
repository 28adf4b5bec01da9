#include "api/api.h"

#include <cassert>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "api/identity.h"
#include "base/ascii.h"
#include "base/backoff.h"
#include "base/format.h"
#include "base/json_depth.h"
#include "base/printable.h"
#include "base/url.h"
#include "base/utf8.h"
#include "protocol/frame.h"

namespace bgt {

namespace {

// Folds the code point of a member name for a comparison without regard to
// letter case: ASCII letters, and the two non-ASCII letters whose simple case
// folding is an ASCII letter (the Kelvin sign and the long s).
uint32_t foldCase(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212a) return 'k';
  if (cp == 0x017f) return 's';
  return cp;
}

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr auto kDeleteTimeout = 5s;
constexpr size_t kMaxDeleteAnswer = 64 * 1024;

// Answers are a few objects deep; anything deeper is not an answer of the
// service, and refusing it keeps the recursive copy and dump of the value
// from running out of stack.
constexpr int kMaxAnswerDepth = 64;

// An answer body as JSON; anything that does not parse (also a body cut at
// the size cap, or nested too deep) reads as an empty object.
json readAnswer(std::string_view body) {
  return parseJsonWithDepth<json>(body, kMaxAnswerDepth).value_or(json::object());
}

}  // namespace

bool sameMemberName(std::string_view name, std::string_view want) {
  size_t i = 0;
  for (char w : want) {
    if (i >= name.size()) return false;
    utf8::Decoded d = utf8::decode(name.substr(i));
    if (!d.valid || foldCase(d.codePoint) != foldCase(static_cast<uint8_t>(w))) return false;
    i += d.length;
  }
  return i == name.size();
}

namespace {

// The text of member `name`; empty when it is missing or not a string.
std::string textMember(const json& obj, std::string_view name) {
  const json* v = memberAnyCase(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A tunnel as the API describes it.
struct apiTunnel {
  std::string ID;
  std::string URL;
  std::string Kind;
};

// A member that is not an object leaves every field empty.
apiTunnel readTunnel(const json& v) {
  return apiTunnel{textMember(v, "id"), textMember(v, "url"), textMember(v, "kind")};
}

// A number in its shortest decimal form; every number is read as a double.
std::string numberText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return std::string();
  return std::string(buf, end);
}

bool hasSchemeAnyCase(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && ascii::iequals(url.substr(0, scheme.size()), scheme);
}

bool isHttpsOrigin(std::string_view origin) { return hasSchemeAnyCase(origin, "https://"); }

bool isWssURL(std::string_view url) { return hasSchemeAnyCase(url, "wss://"); }

// errorField of `body`, or "HTTP <status>" when that is empty.
std::string answerText(const HttpResponse& r) {
  std::string text = errorField(r.Body);
  return text.empty() ? fmt("HTTP %d", r.Status) : text;
}

bool mentionsLimit(std::string_view text) {
  return ascii::lower(text).find("limit") != std::string::npos;
}

// Writes the retry line made by `line` from the delay in seconds, and sleeps
// for the delay of attempt `attempt`, which it then counts.
template <typename LineOf>
void retryAfterDelay(int64_t& attempt, Random& random, const LineFn& err,
                     const TunnelAPI::Hooks& hooks, LineOf line) {
  const int64_t delay = backoffDelay(attempt++, random);
  err(line(static_cast<double>(delay) / 1000.0));
  hooks.sleep(delay);
}

// The value of member `name` of object `obj` in any letter case (the last of
// several), or nullptr when there is none or it is null.
const json* member(const json& obj, std::string_view name) {
  const json* found = memberAnyCase(obj, name);
  return found != nullptr && found->is_null() ? nullptr : found;
}

// Reads an optional text member into `out`; false for a value of another type.
bool readText(const json& obj, std::string_view name, std::string& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readBool(const json& obj, std::string_view name, bool& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

std::optional<ListedTunnel> readListedTunnel(const json& v) {
  if (!v.is_object()) return std::nullopt;
  ListedTunnel t;
  if (!readText(v, "id", t.ID) || !readText(v, "url", t.URL) || !readText(v, "kind", t.Kind) ||
      !readBool(v, "online", t.Online) || !readBool(v, "suspended", t.Suspended)) {
    return std::nullopt;
  }
  if (const json* e = member(v, "expiresAt")) {
    if (!e->is_number()) return std::nullopt;
    t.ExpiresAt = e->get<double>();
  }
  return t;
}

}  // namespace

std::string keyRejectedMessage(std::string_view hint) {
  return "API key rejected (401). " + std::string(hint);
}

std::optional<std::vector<ListedTunnel>> readTunnelList(std::string_view body) {
  // Not JSON (also a body cut at the size cap), nested too deep, or a number
  // out of the range of a double: no list.
  std::optional<json> parsed = parseJsonWithDepth<json>(body, kMaxAnswerDepth);
  if (!parsed) return std::nullopt;
  const json& doc = *parsed;
  if (!doc.is_object()) return std::nullopt;
  std::vector<ListedTunnel> out;
  const json* list = member(doc, "tunnels");
  if (list == nullptr) return out;
  if (!list->is_array()) return std::nullopt;
  for (const json& v : *list) {
    std::optional<ListedTunnel> t = readListedTunnel(v);
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}

std::string refusalText(int status, std::string_view body, std::string_view keyHint) {
  if (status == 401) return keyRejectedMessage(keyHint);
  std::string text = errorField(body);  // already free of control characters
  if (!text.empty()) return fmt("%s (HTTP %d)", text, status);
  return fmt("HTTP %d", status);
}

std::string escapePathSegmentREST(std::string_view id) {
  // A segment of only dots would be read as "this folder" or "the folder
  // above" and name a different API path: its dots are escaped as well.
  if (id.find_first_not_of('.') == std::string_view::npos) return percentEncode(id, "");
  return percentEncode(id, "-_.~$&+:=@");
}

std::string errorField(std::string_view body) {
  json doc = readAnswer(body);
  const json* e = memberAnyCase(doc, "error");
  if (e == nullptr || e->is_null()) return std::string();
  try {
    if (e->is_string()) return peerText(e->get<std::string>());
    if (e->is_boolean()) return e->get<bool>() ? "true" : "false";
    if (e->is_number()) return numberText(e->get<double>());
    // An object or a list: its compact JSON.
    return peerText(jsonBytes(*e));
  } catch (const json::exception&) {
    return std::string();
  }
}

TunnelAPI::TunnelAPI(TunnelAPIOptions opts, HttpClient& http)
    : opts_(std::move(opts)), http_(http) {}

TunnelAPI::TunnelAPI(TunnelAPIOptions opts, HttpClient& http, Random& random, LineFn err,
                     Hooks hooks)
    : opts_(std::move(opts)),
      http_(http),
      random_(&random),
      err_(std::move(err)),
      hooks_(std::move(hooks)) {}

Result<HttpResponse> TunnelAPI::api(std::string_view method, std::string_view path,
                                    std::optional<std::string> body) {
  HttpRequest req;
  req.Method = std::string(method);
  req.URL = opts_.Origin + std::string(path);
  req.Headers = {
      {"Authorization", "Bearer " + opts_.Key},
      {"Content-Type", "application/json"},
      {"User-Agent", userAgent()},
  };
  req.Body = std::move(body);
  req.Timeout = opts_.Timeout;
  req.MaxBody = kMaxAnswer;
  Result<HttpResponse> r = http_.Do(req);
  if (!r) return unwrapURLError(r.error());
  return r;
}

HttpRequest TunnelAPI::plainRequest(std::string_view method, std::string_view path) const {
  HttpRequest req;
  req.Method = std::string(method);
  req.URL = opts_.Origin + std::string(path);
  req.Headers = {
      {"Authorization", "Bearer " + opts_.Key},
      {"User-Agent", userAgent()},
  };
  req.Timeout = opts_.Timeout;
  req.MaxBody = kMaxAnswer;
  return req;
}

Result<HttpResponse> TunnelAPI::once(const HttpRequest& req) {
  Result<HttpResponse> r = http_.Do(req);
  if (r) return r;
  // Whatever the HTTP client gave, the caller tells no answer from a failed
  // answer by the Request kind.
  if (r.error().is(ErrorKind::Request)) return r.error();
  return r.error().wrap(fmt("%s %q", req.Method, req.URL), ErrorKind::Request);
}

Result<std::vector<ListedTunnel>> TunnelAPI::listTunnels() {
  Result<HttpResponse> r = once(plainRequest("GET", "/api/tunnels"));
  if (!r) return r.error();
  if (r->Status == 200) {
    if (std::optional<std::vector<ListedTunnel>> list = readTunnelList(r->Body)) return *list;
  }
  return Error(refusalText(r->Status, r->Body, opts_.KeyHint));
}

Status TunnelAPI::removeTunnel(const std::string& id) {
  Result<HttpResponse> r =
      once(plainRequest("DELETE", "/api/tunnels/" + escapePathSegmentREST(id)));
  if (!r) return r.error();
  if (r->Status == 200) return {};
  return Error(refusalText(r->Status, r->Body, opts_.KeyHint));
}

Result<std::optional<HttpResponse>> TunnelAPI::untilAnswered(std::string_view method,
                                                             std::string_view path,
                                                             const std::optional<std::string>& body,
                                                             int64_t& attempt) {
  while (!hooks_.isStopping()) {
    Result<HttpResponse> r = api(method, path, body);
    if (r) return std::optional<HttpResponse>(std::move(*r));
    if (const Error* fatal = findKind(r.error(), ErrorKind::Fatal)) return *fatal;
    retryAfterDelay(attempt, *random_, err_, hooks_, [&](double s) {
      return fmt("burrowgate: cannot reach %s (%s); retrying in %.1fs", opts_.Origin,
                 r.error().message(), s);
    });
  }
  return std::optional<HttpResponse>();
}

Result<std::optional<TunnelInfo>> TunnelAPI::createWithRetry() {
  assert(random_ != nullptr);
  json request = json::object();
  if (!opts_.Name.empty()) request["name"] = opts_.Name;
  const std::string body = jsonBytes(request);

  int64_t attempt = 0;
  for (;;) {
    Result<std::optional<HttpResponse>> answered =
        untilAnswered("POST", "/api/tunnels", body, attempt);
    if (!answered) return answered.error();
    std::optional<HttpResponse>& r = *answered;
    if (!r) break;

    const json doc = readAnswer(r->Body);
    const json* tunnel = memberAnyCase(doc, "tunnel");
    const std::string connectURL = textMember(doc, "connectUrl");
    if (r->Status == 201 && tunnel != nullptr && tunnel->is_object() && !connectURL.empty()) {
      apiTunnel t = readTunnel(*tunnel);
      // The key travels in the control connection's handshake: over an https
      // API it must not be sent on a connection that is not encrypted.
      if (isHttpsOrigin(opts_.Origin) && !isWssURL(connectURL)) {
        deleteTunnel(t.ID);
        return Error::fatal(fmt("The service named a control address that is not encrypted (%s); "
                                "the API key is only sent over wss when the API is https.",
                                peerText(connectURL)),
                            1);
      }
      const bool reserved = t.Kind == "reserved" || !opts_.Name.empty();
      return std::optional<TunnelInfo>(
          TunnelInfo{t.ID, t.URL, connectURL, reserved ? "reserved" : "random"});
    }

    const std::string text = answerText(*r);
    const int status = r->Status;
    if (status == 401) return Error::fatal(keyRejectedMessage(opts_.KeyHint), 1);
    if (status == 503) return Error::fatal(std::string(kTurnedOffMessage), 4);
    if (status == 429 && mentionsLimit(text)) {
      return Error::fatal(fmt("%s Manage tunnels at %s/tunnels", text, opts_.Origin), 1);
    }
    if (status >= 400 && status <= 499 && status != 429) {
      return Error::fatal("Could not create a tunnel: " + text, 1);
    }
    retryAfterDelay(attempt, *random_, err_, hooks_, [&](double s) {
      return fmt("burrowgate: could not create a tunnel (%s); retrying in %.1fs", text, s);
    });
  }
  return std::optional<TunnelInfo>();
}

Result<std::optional<TunnelInfo>> TunnelAPI::findExisting(const std::string& id) {
  assert(random_ != nullptr);
  int64_t attempt = 0;
  for (;;) {
    Result<std::optional<HttpResponse>> answered =
        untilAnswered("GET", "/api/tunnels", std::nullopt, attempt);
    if (!answered) return answered.error();
    std::optional<HttpResponse>& r = *answered;
    if (!r) break;

    const json doc = readAnswer(r->Body);
    const json* tunnels = memberAnyCase(doc, "tunnels");
    const int status = r->Status;
    if (status >= 200 && status <= 299 && tunnels != nullptr && tunnels->is_array()) {
      for (const json& entry : *tunnels) {
        apiTunnel t = readTunnel(entry);
        if (t.ID != id) continue;
        // The origin's "http" becomes "ws", so https gives wss.
        const std::string rest = opts_.Origin.size() >= 4 ? opts_.Origin.substr(4) : std::string();
        return std::optional<TunnelInfo>(TunnelInfo{
            t.ID, t.URL, "ws" + rest + "/api/tunnels/" + escapePathSegmentREST(id) + "/connect",
            t.Kind == "reserved" ? "reserved" : "random"});
      }
      return Error::fatal(
          fmt("Tunnel %s not found (expired, deleted, or not yours). Manage tunnels at %s/tunnels",
              id, opts_.Origin),
          1);
    }

    const std::string text = answerText(*r);
    if (status == 401) return Error::fatal(keyRejectedMessage(opts_.KeyHint), 1);
    if (status == 503) return Error::fatal(std::string(kTurnedOffMessage), 4);
    if (status >= 400 && status <= 499 && status != 429) {
      return Error::fatal(fmt("Could not look up tunnel %s: %s", id, text), 1);
    }
    retryAfterDelay(attempt, *random_, err_, hooks_, [&](double s) {
      return fmt("burrowgate: could not look up the tunnel (%s); retrying in %.1fs", text, s);
    });
  }
  return std::optional<TunnelInfo>();
}

void TunnelAPI::deleteTunnel(const std::string& id) {
  // A tunnel whose answer carried no id cannot be deleted by id, and a
  // DELETE of the bare collection path must never go out.
  if (id.empty()) return;
  HttpRequest req = plainRequest("DELETE", "/api/tunnels/" + escapePathSegmentREST(id));
  req.Timeout = kDeleteTimeout;
  req.MaxBody = kMaxDeleteAnswer;
  // A tunnel that could not be deleted expires on the service; nothing to
  // tell the user.
  (void)http_.Do(req);
}

}  // namespace bgt
