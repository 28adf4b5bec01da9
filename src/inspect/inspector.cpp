/*
 * Serves the local inspector: it turns the client's events into capture records and metrics, and
 * offers them over HTTP to the inspector's page and API. The on... callbacks update store_ and
 * metrics_ and push changes to the open event streams through broadcast. HTTP requests enter at
 * handle, which checks Host and Origin, lets route pick the answer, and scrubs the secret from the
 * body before sending. Replays go back to the client, which answers later through a callback. The
 * event loop owns this state: attach, close and onTunnelState move their work onto it, and the
 * loop's tasks and callbacks mostly hold weak pointers, so that they do not keep the inspector
 * alive. An Inspector has to come from start, since shared_from_this and weak_from_this need a
 * shared owner.
 */
#include "inspect/inspector.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/json_depth.h"
#include "base/url.h"
#include "client/requests.h"
#include "inspect/page.h"
#include "net/local_request.h"
#include "protocol/frame.h"

namespace bgt {

namespace {

// How deep a replay's edits may nest: an object of arrays of pairs.
constexpr int kMaxEditDepth = 8;
constexpr size_t kDefaultListLimit = 100;
// A larger limit asked for in the query is cut down to this, not refused; it equals the default
// MaxRecords of the store.
constexpr size_t kMaxListLimit = 500;

// Sent with every answer: nothing is cached, sniffed, framed or referred.
const HeaderPairs& commonHeaders() {
  // Built once, on first use; answer and openEvents copy it before adding their own Content-Type.
  static const HeaderPairs h = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return h;
}

// An empty `contentType` leaves the header out, which the 204 after a clear relies on.
HttpServerResponse answer(int status, std::string contentType, std::string body) {
  HttpServerResponse r;
  r.Status = status;
  r.Headers = commonHeaders();
  if (!contentType.empty()) r.Headers.emplace_back("Content-Type", std::move(contentType));
  r.Body = std::move(body);
  return r;
}

// Captured paths, headers and bodies may hold bytes that are not UTF-8. The `replace` handler puts
// U+FFFD in their place; with the default handler dump would throw.
HttpServerResponse jsonAnswer(int status, const nlohmann::ordered_json& j) {
  return answer(status, "application/json",
                j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

HttpServerResponse errorAnswer(int status, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  return jsonAnswer(status, j);
}

// The query's parameters; "+" stands for a space. A parameter that does not
// decode is left out.
std::vector<std::pair<std::string, std::string>> queryParams(std::string_view query) {
  // Splits at "&", then at the first "=", so "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
  // Repeated names are all kept, in order; the callers let the last one win.
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // This has to come before the percent-decoding, so that an encoded plus survives: "a+b%2Bc"
    // becomes "a b%2Bc" and then "a b+c".
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    std::optional<std::string> n = percentDecode(name);
    std::optional<std::string> v = percentDecode(value);
    if (n && v) out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

// Accepts decimal digits alone and the whole text: "12a", "+5", "-1", an empty text and a number
// beyond 64 bits all give nullopt.
std::optional<uint64_t> parseId(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// True for "application/json", with or without parameters.
bool jsonContentType(std::string_view value) {
  std::string_view type = ascii::trimAsciiSpace(value.substr(0, value.find(';')));
  return ascii::iequals(type, "application/json");
}

// True when `status` passes a filter of one code ("404") or a class ("4xx").
bool statusMatches(int status, std::string_view filter) {
  if (filter.size() == 3 && (filter[1] == 'x' || filter[1] == 'X') &&
      (filter[2] == 'x' || filter[2] == 'X') && ascii::isDigit(filter[0])) {
    // For "4xx" and 404: 404 / 100 is 4, and '4' - '0' is 4. A record without an answer still has
    // status 0 and so fails the usual classes.
    return status / 100 == filter[0] - '0';
  }
  std::optional<uint64_t> code = parseId(filter);
  return code && static_cast<int>(*code) == status;
}

const char* stateName(TunnelState s) {
  switch (s) {
    case TunnelState::Connecting:
      return "connecting";
    case TunnelState::Online:
      return "online";
    case TunnelState::Reconnecting:
      return "reconnecting";
  }
  // Reached just for a value outside the enum; the switch has no default, so a compiler can warn
  // when a new state is not handled.
  return "connecting";
}

// Pending, Open and Closed have no source here: Pending is what a record starts with, and the
// WebSocket callbacks set the other two.
RecordOutcome recordOutcome(HttpOutcome o) {
  switch (o) {
    case HttpOutcome::Answered:
      return RecordOutcome::Answered;
    case HttpOutcome::LocalFailure:
      return RecordOutcome::LocalFailure;
    case HttpOutcome::Aborted:
      return RecordOutcome::Aborted;
    case HttpOutcome::Reset:
      return RecordOutcome::Reset;
    case HttpOutcome::Cancelled:
      return RecordOutcome::Cancelled;
  }
  return RecordOutcome::Aborted;
}

}  // namespace

// Listens first and fills in url_ and hosts_ afterwards, because both need the port the server
// reports. On failure the half-made inspector is dropped with its last shared pointer.
Result<std::shared_ptr<Inspector>> Inspector::start(EventLoop& loop, InspectorOptions opts) {
  auto inspector = std::make_shared<Inspector>(Private{}, loop, std::move(opts));
  // `opts` has been moved from by now, so the options are read from the inspector's own copy.
  const InspectorOptions& o = inspector->opts_;
  // The inspector owns the server, and the server holds the handler: a shared pointer in the
  // handler would make a cycle, and neither would ever be freed.
  std::weak_ptr<Inspector> weak = inspector;
  HttpServerOptions so;
  so.MaxConnections = o.MaxConnections;
  // A replay's edited body may be as long as the longest body kept, and a
  // little JSON around it (base64 adds a third).
  so.MaxBody = static_cast<size_t>(o.Capture.BodyPrefix) * 2 + 65536;
  Result<std::unique_ptr<HttpServer>> server = HttpServer::listen(
      loop, o.Host, o.Port, so, [weak](HttpServerRequest req, HttpResponder responder) {
        if (std::shared_ptr<Inspector> self = weak.lock()) {
          self->handle(std::move(req), responder);
        } else {
          responder.respond(answer(503, "text/plain; charset=utf-8", "shutting down\n"));
        }
      });
  const std::string where = o.Host.find(':') != std::string::npos ? fmt("[%s]:%d", o.Host, o.Port)
                                                                  : fmt("%s:%d", o.Host, o.Port);
  if (!server.ok()) {
    // The listener's error names the address itself; the cause is what is
    // worth repeating.
    std::string why = server.error().message();
    if (size_t colon = why.rfind(": "); colon != std::string::npos) why = why.substr(colon + 2);
    return Error(fmt("cannot start the inspector on %s: %s", where, why));
  }
  Inspector& self = *inspector;
  self.server_ = std::move(server.value());
  const int port = self.server_->port();
  // An IPv6 address needs brackets in a URL and in a Host header, or its colons would run into the
  // port's: "::1" with port 4040 becomes "[::1]:4040".
  const bool v6 = o.Host.find(':') != std::string::npos;
  const std::string hostPort = v6 ? fmt("[%s]:%d", o.Host, port) : fmt("%s:%d", o.Host, port);
  self.url_ = "http://" + hostPort;
  // The Host values that handle accepts, port included. The loopback names are listed beside the
  // configured address because a browser sends whichever name the user typed.
  self.hosts_ = {hostPort, fmt("localhost:%d", port), fmt("127.0.0.1:%d", port),
                 fmt("[::1]:%d", port)};
  // Posted so that the first beat, and the timer it sets, run on the loop whatever thread called
  // start.
  loop.post([weak] {
    if (std::shared_ptr<Inspector> s = weak.lock()) s->heartbeat();
  });
  return inspector;
}

Inspector::Inspector(Private, EventLoop& loop, InspectorOptions opts)
    : loop_(loop), opts_(std::move(opts)), store_(opts_.Capture) {}

// Covers an inspector that is let go without close having been called.
Inspector::~Inspector() {
  if (server_) server_->close();
}

// The URL is read on the caller's thread, while the members are set on the loop, where the
// handlers read them. The client is held weakly, so the inspector does not prolong its life;
// replay locks it when needed.
void Inspector::attach(const std::weak_ptr<Client>& client) {
  std::string local;
  if (std::shared_ptr<Client> c = client.lock()) local = c->LocalURL();
  loop_.dispatch([self = shared_from_this(), client, local] {
    self->client_ = client;
    self->localURL_ = local;
  });
}

// Ends the event streams and the heartbeat on the loop, then closes the server. Called from
// another thread, it returns after that cleanup has run.
void Inspector::close() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  loop_.dispatch([self = shared_from_this(), done] {
    // Keeps heartbeat from setting its timer again and makes replay answer 503.
    self->closed_ = true;
    if (self->heartbeatTimer_ != 0) self->loop_.cancel(self->heartbeatTimer_);
    self->heartbeatTimer_ = 0;
    for (const auto& s : self->events_) s->close();
    self->events_.clear();
    done->set_value();
  });
  // On the loop's own thread this wait could block the very thread that has to run the task.
  if (!loop_.onLoop()) finished.wait();
  // The server closes its connections itself, on the loop or off it.
  if (server_) server_->close();
}

// --- the client's events --------------------------------------------------

uint64_t Inspector::onHttpStart(WallTime at, std::string_view method, std::string_view path,
                                const HeaderPairs& visitorHeaders, const LocalRequest* forwarded,
                                uint64_t replayOf) {
  // Balanced by the decrement in onHttpEnd, so each start needs exactly one end.
  metrics_.inFlight++;
  CaptureRecord& rec = store_.add(RecordKind::Http);
  rec.replayOf = replayOf;
  rec.method = std::string(method);
  rec.path = std::string(path);
  rec.start = at;
  rec.requestHeaders.assign(visitorHeaders);
  if (forwarded != nullptr) {
    rec.forwarded = true;
    const std::pair<std::string, std::string> host("Host", forwarded->Host);
    // The Host is kept apart from the other headers in LocalRequest; passing it as `first` puts it
    // at the head of the packed list.
    rec.forwardedHeaders.assign(forwarded->Headers, &host);
  }
  // The headers were set after add had counted the record, so its cost is brought up to date here.
  // Older records may be evicted by this, but `rec` stays, and the reference remains good for the
  // lines below.
  store_.recount(rec);
  uint64_t id = rec.id;
  // Holds one of the MaxReplays places until onHttpEnd gives it back.
  if (replayOf != 0) replaysInFlight_.insert(id);
  broadcastRecord(rec);
  return id;
}

void Inspector::onRequestBody(uint64_t id, std::string_view data) {
  // Counted before the lookup: the totals cover all traffic, also that of records already evicted
  // or cleared. The same order is used for the other byte counts.
  metrics_.bytesIn += data.size();
  if (CaptureRecord* rec = store_.find(id)) store_.appendBody(*rec, rec->requestBody, data);
}

void Inspector::onResponseHead(uint64_t id, WallTime at, int status, const HeaderPairs& headers) {
  CaptureRecord* rec = store_.find(id);
  if (rec == nullptr) return;
  rec->firstByte = at;
  rec->status = status;
  rec->hasResponse = true;
  rec->responseHeaders.assign(headers);
  store_.recount(*rec);
}

void Inspector::onResponseBody(uint64_t id, std::string_view data) {
  metrics_.bytesOut += data.size();
  if (CaptureRecord* rec = store_.find(id)) store_.appendBody(*rec, rec->responseBody, data);
}

void Inspector::onHttpEnd(uint64_t id, WallTime at, HttpOutcome outcome, HttpFailure failure,
                          int status, std::string_view note) {
  metrics_.inFlight--;
  // A stream that ended before any answer has no status to count; its
  // failure kind is counted below.
  if (status != 0) metrics_.requestsByStatus[status]++;
  if (failure != HttpFailure::None) metrics_.errorsByKind[failure]++;
  // Must come before the lookup's early return; otherwise a replay whose record was evicted would
  // hold its place for good and later replays would be refused.
  replaysInFlight_.erase(id);
  CaptureRecord* rec = store_.find(id);
  if (rec == nullptr) return;
  // In seconds. The start time lives in the record alone, so a request whose record is gone adds
  // no duration.
  metrics_.observeDuration(std::chrono::duration<double>(at - rec->start).count());
  rec->end = at;
  rec->outcome = recordOutcome(outcome);
  // A status of 0 means none was reported, and must not wipe one that onResponseHead stored.
  if (status != 0) rec->status = status;
  rec->note = std::string(note);
  store_.settle(*rec);
  broadcastRecord(*rec);
}

uint64_t Inspector::onWsOpen(WallTime at, std::string_view path, const HeaderPairs& headers) {
  metrics_.openWebSockets++;
  CaptureRecord& rec = store_.add(RecordKind::Ws);
  // No method is passed in; a WebSocket's HTTP/1.1 handshake is a GET.
  rec.method = "GET";
  rec.path = std::string(path);
  rec.start = at;
  rec.requestHeaders.assign(headers);
  rec.outcome = RecordOutcome::Pending;
  store_.recount(rec);
  broadcastRecord(rec);
  return rec.id;
}

void Inspector::onWsAccepted(uint64_t id, WallTime at) {
  CaptureRecord* rec = store_.find(id);
  if (rec == nullptr) return;
  rec->firstByte = at;
  // 101 Switching Protocols is the status of an accepted handshake; a WebSocket that was never
  // accepted keeps 0.
  rec->status = 101;
  rec->outcome = RecordOutcome::Open;
  broadcastRecord(*rec);
}

// Counts messages and their sizes; the contents are not kept. Nothing is broadcast here, so that a
// busy socket does not flood the event streams: the page gets the new counts with the record's
// next broadcast, at the latest when it ends.
void Inspector::onWsMessage(uint64_t id, bool fromVisitor, size_t bytes) {
  (fromVisitor ? metrics_.bytesIn : metrics_.bytesOut) += bytes;
  CaptureRecord* rec = store_.find(id);
  if (rec == nullptr) return;
  if (fromVisitor) {
    rec->messagesIn++;
    rec->bytesIn += static_cast<int64_t>(bytes);
  } else {
    rec->messagesOut++;
    rec->bytesOut += static_cast<int64_t>(bytes);
  }
}

void Inspector::onWsEnd(uint64_t id, WallTime at, WsEndedBy by, int code, std::string_view reason) {
  metrics_.openWebSockets--;
  CaptureRecord* rec = store_.find(id);
  if (rec == nullptr) return;
  rec->end = at;
  rec->outcome = RecordOutcome::Closed;
  rec->closedBy = by;
  rec->closeCode = code;
  rec->closeReason = std::string(reason);
  // The close reason has added to the record's size since it was last counted.
  store_.recount(*rec);
  broadcastRecord(*rec);
}

void Inspector::onCreditStall() { metrics_.creditStalls++; }

// On the loop the change takes effect at once; from another thread it is posted, with the texts
// copied because the caller's references may not outlive the call.
void Inspector::onTunnelState(TunnelState state, const std::string& id, const std::string& url) {
  if (loop_.onLoop()) {
    setState(state, id, url);
    return;
  }
  loop_.post([weak = weak_from_this(), state, id, url] {
    if (std::shared_ptr<Inspector> self = weak.lock()) self->setState(state, id, url);
  });
}

void Inspector::setState(TunnelState state, const std::string& id, const std::string& url) {
  // Counts the passage into Reconnecting, not each report of it: Online, Reconnecting,
  // Reconnecting, Online adds one.
  if (state == TunnelState::Reconnecting && state_ != TunnelState::Reconnecting) {
    metrics_.reconnects++;
  }
  state_ = state;
  metrics_.online = state == TunnelState::Online;
  // An empty id or URL leaves the last known one showing, for example during a reconnect; just a
  // fresh Connecting may blank them.
  if (!id.empty() || state == TunnelState::Connecting) tunnelID_ = id;
  if (!url.empty() || state == TunnelState::Connecting) tunnelURL_ = url;
  broadcast("status", statusJSON());
}

// --- the API ----------------------------------------------------------------

std::string Inspector::scrub(std::string text) const {
  const std::string& key = opts_.Secret;
  // An empty key would be found at every position, and the loop below would never end.
  if (key.empty()) return text;
  static constexpr std::string_view kRedacted = "bgt_[redacted]";
  // The search goes on behind the inserted text, so a key that occurs within the replacement
  // cannot loop for ever. A key found at 3 resumes at 3 + 14 = 17.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), kRedacted);
    at += kRedacted.size();
  }
  return text;
}

// Compares the whole value, port included and without regard to case: "LOCALHOST:4040" passes when
// the port is 4040, a bare "localhost" does not.
bool Inspector::allowedHost(std::string_view host) const {
  for (const std::string& h : hosts_) {
    if (ascii::iequals(host, h)) return true;
  }
  return false;
}

bool Inspector::allowedOrigin(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  return allowedHost(origin.substr(kScheme.size()));
}

// Scrubbed here as well as in handle, because setState broadcasts this text straight to the event
// streams. An unknown id or URL becomes null, not an empty text.
std::string Inspector::statusJSON() const {
  auto textOrNull = [](const std::string& s) {
    return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
  };
  nlohmann::ordered_json j;
  j["id"] = textOrNull(tunnelID_);
  j["url"] = textOrNull(tunnelURL_);
  j["state"] = stateName(state_);
  j["reconnects"] = metrics_.reconnects;
  j["local"] = localURL_;
  j["version"] = opts_.Version;
  j["bodyLimit"] = opts_.Capture.BodyPrefix;
  return scrub(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Inspector::handle(HttpServerRequest req, const HttpResponder& responder) {
  // A page on another site may reach a loopback port through a name that
  // resolves to it: only this inspector's own names are served.
  if (!allowedHost(req.header("host"))) {
    responder.respond(errorAnswer(403, "this inspector answers only to its own address"));
    return;
  }
  // Browsers send Origin with every cross-site call and with changing calls
  // of the page itself; only the page's own may act.
  if (req.hasHeader("origin") && !allowedOrigin(req.header("origin"))) {
    responder.respond(errorAnswer(403, "requests from other sites are refused"));
    return;
  }
  // Set by route when the responder has been used already, for an event stream, or will be used
  // later by a replay's callback. The returned response is then a placeholder, and sending it
  // would answer twice.
  bool answered = false;
  HttpServerResponse res = route(req, responder, answered);
  if (answered) return;
  res.Body = scrub(std::move(res.Body));
  responder.respond(std::move(res));
}

HttpServerResponse Inspector::route(const HttpServerRequest& req, const HttpResponder& responder,
                                    bool& answered) {
  std::string_view target = req.Target;
  size_t q = target.find('?');
  // Without a "?" `q` is npos, and substr then gives the whole target.
  std::string_view path = target.substr(0, q);
  std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  const std::string& m = req.Method;
  const bool get = m == "GET" || m == "HEAD";

  if (path == "/" || path == "/index.html" || path == "/app.js" || path == "/app.css") {
    if (!get) return errorAnswer(405, "method not allowed");
    std::string_view want = path == "/index.html" ? "/" : path;
    for (const PageAsset& a : pageAssets()) {
      if (a.Path == want) return answer(200, std::string(a.ContentType), std::string(a.Body));
    }
    return errorAnswer(404, "not found");
  }
  if (path == "/ready") {
    if (!get) return errorAnswer(405, "method not allowed");
    bool online = state_ == TunnelState::Online;
    // The status code alone tells a probe whether the tunnel is online; the body names the state.
    return answer(online ? 200 : 503, "text/plain; charset=utf-8",
                  online ? "ready\n" : std::string(stateName(state_)) + "\n");
  }
  if (path == "/metrics") {
    if (!get) return errorAnswer(405, "method not allowed");
    // This content type is that of the Prometheus text format.
    return answer(200, "text/plain; version=0.0.4; charset=utf-8", metrics_.render(opts_.Version));
  }
  if (path == "/api/status") {
    if (!get) return errorAnswer(405, "method not allowed");
    return answer(200, "application/json", statusJSON() + "\n");
  }
  if (path == "/api/events") {
    if (!get) return errorAnswer(405, "method not allowed");
    // events_ holds just the streams still open, since each one's close handler takes it out.
    if (events_.size() >= opts_.MaxEventStreams) {
      return errorAnswer(503, "too many event streams open");
    }
    openEvents(responder);
    answered = true;
    return {};
  }

  const bool changing = m == "POST" || m == "DELETE" || m == "PUT" || m == "PATCH";
  // A form or a simple request from another site cannot carry this type, so
  // it cannot make a changing call without a preflight that is never
  // granted.
  if (changing && !jsonContentType(req.header("content-type"))) {
    return errorAnswer(415, "changing calls need Content-Type: application/json");
  }
  if (path == "/api/requests") {
    if (m == "DELETE") {
      // Requests still running lose their records too; their later events find no record and
      // update the metrics alone.
      store_.clear();
      broadcast("clear", "{}");
      return answer(204, "", "");
    }
    if (!get) return errorAnswer(405, "method not allowed");
    return listRequests(query);
  }
  constexpr std::string_view kPrefix = "/api/requests/";
  if (path.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = path.substr(kPrefix.size());
    constexpr std::string_view kReplay = "/replay";
    // The strict ">" asks for something before the suffix: "7/replay" gives id 7, while "/replay"
    // alone is no replay and then fails in parseId.
    bool isReplay =
        rest.size() > kReplay.size() && rest.substr(rest.size() - kReplay.size()) == kReplay;
    if (isReplay) rest.remove_suffix(kReplay.size());
    std::optional<uint64_t> id = parseId(rest);
    if (!id) return errorAnswer(404, "not found");
    if (isReplay) {
      if (m != "POST") return errorAnswer(405, "method not allowed");
      return replay(*id, req, responder, answered);
    }
    if (!get) return errorAnswer(405, "method not allowed");
    const CaptureRecord* rec = store_.find(*id);
    if (rec == nullptr) return errorAnswer(404, "no such request (it may have been dropped)");
    bool reveal = false;
    for (const auto& [name, value] : queryParams(query)) {
      // Secrets stay masked unless this is asked for with exactly "1" or "true"; with several
      // "reveal" parameters the last decides.
      if (name == "reveal") reveal = value == "1" || value == "true";
    }
    return jsonAnswer(200, detailJSON(*rec, reveal));
  }
  return errorAnswer(404, "not found");
}

HttpServerResponse Inspector::listRequests(const std::string& query) {
  size_t limit = kDefaultListLimit;
  std::string method, status, text;
  for (const auto& [name, value] : queryParams(query)) {
    if (name == "limit") {
      std::optional<uint64_t> n = parseId(value);
      if (!n) return errorAnswer(400, "limit must be a number");
      // The minimum is taken in 64 bits before the cast, so a huge number cannot be cut to a small
      // one: 9999 gives 500. A limit of 0 gives an empty list.
      limit = static_cast<size_t>(std::min<uint64_t>(*n, kMaxListLimit));
    } else if (name == "method") {
      method = value;
    } else if (name == "status") {
      status = value;
    } else if (name == "q") {
      text = value;
    }
  }
  // The limit counts the records that pass, not those looked at, so a rare match is found however
  // old it is. The text search comes last because it goes through whole bodies.
  std::vector<const CaptureRecord*> found = store_.newest(limit, [&](const CaptureRecord& r) {
    if (!method.empty() && !ascii::iequals(r.method, method)) return false;
    if (!status.empty() && !statusMatches(r.status, status)) return false;
    return text.empty() || recordMatches(r, text);
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CaptureRecord* r : found) list.push_back(summaryJSON(*r));
  nlohmann::ordered_json j;
  j["requests"] = std::move(list);
  // All the records kept, not the number that matched.
  j["total"] = store_.size();
  return jsonAnswer(200, j);
}

// Builds a request from the stored record and the caller's edits, and hands it to the client.
// Refusals are returned as usual; once the client has the request, the answer is a 202 from the
// callback, carrying the new record's id. The replay's own result arrives through the client's
// events like any other request.
HttpServerResponse Inspector::replay(uint64_t id, const HttpServerRequest& req,
                                     const HttpResponder& responder, bool& answered) {
  const CaptureRecord* rec = store_.find(id);
  if (rec == nullptr) return errorAnswer(404, "no such request (it may have been dropped)");
  if (rec->kind != RecordKind::Http) return errorAnswer(400, "a WebSocket cannot be replayed");
  std::shared_ptr<Client> client = client_.lock();
  if (!client || closed_) return errorAnswer(503, "the tunnel run has ended");

  // A blank body means no edits: the request is replayed as it was stored.
  nlohmann::json edits = nlohmann::json::object();
  if (!ascii::trimAsciiSpace(req.Body).empty()) {
    std::optional<nlohmann::json> parsed = parseJsonWithDepth(req.Body, kMaxEditDepth);
    if (!parsed || !parsed->is_object()) return errorAnswer(400, "the edits must be a JSON object");
    edits = std::move(*parsed);
  }

  // Starts as a copy of the record, with the visitor's headers and not the forwarded ones; each
  // edit then replaces one field whole. Being a copy, it does not depend on the record staying in
  // the store.
  ReplayRequest r;
  r.ReplayOf = rec->id;
  r.Method = rec->method;
  r.Path = rec->path;
  r.Headers = rec->requestHeaders.unpack();
  r.Body = rec->requestBody.data;
  bool bodyEdited = false;
  // get<std::string>() throws when a value is not a text, as in {"path": 5}; the catch turns that
  // into one 400 for all fields. Nothing has been sent by then.
  try {
    if (edits.contains("method")) {
      r.Method = edits["method"].get<std::string>();
      if (!validMethod(r.Method)) return errorAnswer(400, "method must be an HTTP token");
    }
    if (edits.contains("path")) {
      r.Path = edits["path"].get<std::string>();
      if (r.Path.empty() || r.Path[0] != '/') return errorAnswer(400, "path must start with /");
    }
    if (edits.contains("headers")) {
      const nlohmann::json& list = edits["headers"];
      if (!list.is_array()) return errorAnswer(400, "headers must be a list of [name, value]");
      HeaderPairs headers;
      for (const nlohmann::json& pair : list) {
        if (!pair.is_array() || pair.size() != 2) {
          return errorAnswer(400, "headers must be a list of [name, value]");
        }
        std::string name = pair[0].get<std::string>();
        std::string value = pair[1].get<std::string>();
        if (value == kMaskedValue) {
          // The page shows secrets masked: an unchanged mask keeps the
          // stored value (the same occurrence of the same name).
          size_t nth = 0;
          // Counts the entries of this name already taken from the edits. With two Cookie lines,
          // the second has `nth` 1, so the loop below passes the first stored Cookie and takes the
          // second.
          for (const auto& [n, v] : headers) nth += ascii::iequals(n, name) ? 1 : 0;
          for (const auto& [n, v] : r.Headers) {
            if (!ascii::iequals(n, name)) continue;
            if (nth-- == 0) {
              value = v;
              break;
            }
          }
        }
        headers.emplace_back(std::move(name), std::move(value));
      }
      r.Headers = std::move(headers);
    }
    // When both are given, "body" wins. The base64 form is there for bodies that a JSON text
    // cannot carry, such as binary ones.
    if (edits.contains("body")) {
      r.Body = edits["body"].get<std::string>();
      bodyEdited = true;
    } else if (edits.contains("bodyBase64")) {
      std::optional<std::string> decoded = base64Decode(edits["bodyBase64"].get<std::string>());
      if (!decoded) return errorAnswer(400, "bodyBase64 is not base64");
      r.Body = std::move(*decoded);
      bodyEdited = true;
    }
  } catch (const nlohmann::json::exception&) {
    return errorAnswer(400, "the edits' fields must be texts");
  }
  // Checked after the edits, since a new body makes the cut one irrelevant. With a 65536-byte
  // prefix, a 200000-byte upload can be replayed only with an edited body.
  if (!bodyEdited && rec->requestBody.truncated()) {
    return errorAnswer(409,
                       fmt("only the first %d of the body's %d bytes were kept: replay it with "
                           "an edited body",
                           rec->requestBody.data.size(), rec->requestBody.size));
  }
  // replaysStarting_ covers the time between handing a replay to the client and getting its id;
  // without it, a burst of calls could pass before any of them showed up in replaysInFlight_.
  if (replaysInFlight_.size() + replaysStarting_ >= opts_.MaxReplays) {
    return errorAnswer(429, "too many replays at once");
  }
  answered = true;
  // Raised before the call, so the count is right even if the callback runs before Replay returns.
  replaysStarting_++;
  std::weak_ptr<Inspector> weak = weak_from_this();
  client->Replay(std::move(r), [weak, responder](uint64_t newId) {
    // The caller is answered even when the inspector has gone in the meantime; just the count
    // needs it alive.
    if (std::shared_ptr<Inspector> self = weak.lock()) self->replaysStarting_--;
    nlohmann::ordered_json j;
    j["id"] = newId;
    responder.respond(jsonAnswer(202, j));
  });
  return {};
}

// --- live updates -----------------------------------------------------------

void Inspector::openEvents(const HttpResponder& responder) {
  HeaderPairs headers = commonHeaders();
  headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  std::shared_ptr<HttpServerStream> stream = responder.stream(200, std::move(headers));
  if (!stream) return;
  // The browser reconnects after 2 s when the stream breaks.
  (void)stream->send("retry: 2000\n\n");
  events_.push_back(stream);
  std::weak_ptr<Inspector> weak = weak_from_this();
  // Used just to compare addresses. A shared pointer to the stream inside its own close handler
  // would keep the stream alive.
  HttpServerStream* raw = stream.get();
  stream->onClose([weak, raw] {
    std::shared_ptr<Inspector> self = weak.lock();
    if (!self) return;
    auto& list = self->events_;
    list.erase(
        std::remove_if(list.begin(), list.end(), [raw](const auto& s) { return s.get() == raw; }),
        list.end());
  });
}

// Sends one server-sent event; the blank line ends it. `data` must be a single line, which the
// compact JSON dumps ensure, as they escape line breaks within texts.
void Inspector::broadcast(std::string_view event, const std::string& data) {
  if (events_.empty()) return;
  std::string message = fmt("event: %s\ndata: %s\n\n", event, data);
  // A stream that ends while sending leaves the list through its close
  // handler, which runs later: walk a copy.
  std::vector<std::shared_ptr<HttpServerStream>> streams = events_;
  for (const auto& s : streams) (void)s->send(message);
}

void Inspector::broadcastRecord(const CaptureRecord& rec) {
  // Spares building and scrubbing the JSON when nobody listens. The scrub is needed here because
  // event streams bypass the one in handle.
  if (events_.empty()) return;
  broadcast("request",
            scrub(summaryJSON(rec).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void Inspector::heartbeat() {
  if (closed_) return;
  std::vector<std::shared_ptr<HttpServerStream>> streams = events_;
  // A line starting with a colon is a comment in an event stream: the browser ignores it, but it
  // keeps traffic flowing on an otherwise idle connection.
  for (const auto& s : streams) (void)s->send(": ping\n\n");
  // Each beat sets the next one, and the id is kept so that close can cancel it.
  heartbeatTimer_ = loop_.after(opts_.Heartbeat, [weak = weak_from_this()] {
    if (std::shared_ptr<Inspector> self = weak.lock()) self->heartbeat();
  });
}

}  // namespace bgt
