// The API listener: REST tunnel API, control WebSocket upgrade, admin API.

#include "devservice/api.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/json_depth.h"
#include "base/url.h"
#include "base/ws_accept.h"
#include "devservice/control_wire.h"
#include "devservice/http_conn.h"
#include "devservice/http_head.h"
#include "devservice/proxy.h"
#include "devservice/proxy_head.h"

namespace bgt::devservice {

namespace {

using json = nlohmann::json;

// Serves HTTP connections on which a client manages tunnels, steers the service's injected faults,
// or opens a control WebSocket. Each request is parsed from a head already in the buffer, its body
// is read if needed, and onRequest picks a handler by path segments. Handlers work on the shared
// Core and return a Reply, which is written before the next head is read on the same connection. A
// control upgrade leaves that loop: once the 101 has been written, the stream, the buffered bytes
// and the slot move to a ControlConn, and the HTTP connection must not touch them again.
constexpr std::string_view kProtocol = "bgt-tunnel.v1";
// 2 MiB, passed to startControlWire for the control WebSocket; it is separate from the 1 MiB limit
// on HTTP request bodies below.
constexpr size_t kControlMaxMessage = 2 * 1024 * 1024;
constexpr size_t kMaxApiBody = 1024 * 1024;
// Request bodies are flat objects of a few members; a body from anyone on the
// network is refused well before its nesting could cost real stack.
constexpr int kMaxJsonDepth = 32;

// Shared by the connections of both stream types, hence atomic. fetch_add returns the old value
// and openControl adds 1, so the first control connection gets serial 1.
std::atomic<uint64_t> connSerial{0};

// What a route handler returns, free of HTTP details: onRequest adds the protocol version and the
// keep-alive decision when it turns this into bytes.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// The replace handler matters because names and paths from clients can end up in an answer: with
// the default strict handler, dump throws on invalid UTF-8, while here the bad bytes become
// U+FFFD.
Reply jsonReply(int status, const json& body) {
  return Reply{status, body.dump(-1, ' ', false, json::error_handler_t::replace),
               "application/json"};
}

Reply errorReply(int status, std::string_view text) {
  return jsonReply(status, json{{"error", std::string(text)}});
}

// The content type follows the body, not the caller: {"error":"x"} and even a bare 42 parse as
// JSON and are labelled so, while an empty body or plain words stay text/plain.
Reply injectedReply(const Injected& in) {
  Reply r{in.status, in.body, "text/plain; charset=utf-8"};
  if (json::accept(in.body)) r.contentType = "application/json";
  return r;
}

// A JSON object from a request body; an empty body reads as {}. Nesting is
// capped so that hostile input cannot exhaust the stack.
std::optional<json> parseObject(std::string_view body) {
  // Lets actions whose members are all optional be posted without a body. Anything else must be an
  // object, so [1] and "x" yield nullopt and callers can use find() without checking the type
  // again.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
  std::optional<json> v = parseJsonWithDepth(body, kMaxJsonDepth);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Empty segments are dropped, so "/api//tunnels/" gives {"api", "tunnels"}, the same as
// "/api/tunnels", and "/" gives an empty list. Segments are not percent-decoded here; the REST and
// connect routes decode the tunnel id themselves, after the split, so an encoded slash cannot
// change the route.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes path.size() so that the pass after a trailing slash still runs; it finds
  // nothing, sets j to the end and moves i past it, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// 1 to 32 of [a-z0-9-], neither first nor last "-": a host label.
bool validName(const std::string& name) {
  // "my-app" passes; "", "-app", "app-", "My" and a name of 33 characters fail. The empty test
  // comes first because front() and back() need at least one character.
  if (name.empty() || name.size() > 32 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool isLoopback(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

// The host the client used, for the connect URL: the Host header when it looks
// like a host[:port], else the listener's address.
std::string apiHost(std::string_view hostHeader, const tcp::endpoint& local) {
  // The header is echoed into an answer, so one odd character rejects all of it: "localhost:8080"
  // and "[::1]:8080" are kept, "a/b" falls back to the address the connection arrived on. This is
  // a character filter, not a parse of host and port.
  bool ok = !hostHeader.empty() && hostHeader.size() <= 255;
  for (char c : hostHeader) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
  }
  if (ok) return std::string(hostHeader);
  auto a = local.address();
  // An IPv6 address needs brackets, or its colons would run into the port: ::1 with port 8080
  // becomes [::1]:8080.
  std::string h = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return h + ":" + std::to_string(local.port());
}

// The API key of a request: the Bearer token, or nothing.
std::optional<std::string> bearerKey(std::string_view auth) {
  auth = trimOws(auth);
  // "bearer " is 7 characters with its space. The value was trimmed first, so a scheme without a
  // key is down to 6 characters and ends here.
  if (auth.size() < 7) return std::nullopt;
  if (!ascii::iequals(auth.substr(0, 7), "bearer ")) return std::nullopt;
  std::string_view key = trimOws(auth.substr(7));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Handles the tunnel collection (2 segments) and a single tunnel (3 segments). onRequest admits no
// other lengths, which is what makes seg[2] valid in the delete branch. The order is method,
// injected fault, key, then the action itself.
template <class Body>
Reply handleRest(Core& core, const http::request<Body>& req, const std::vector<std::string>& seg,
                 const tcp::endpoint& local) {
  core.noteUserAgent(req[http::field::user_agent]);
  bool collection = seg.size() == 2;
  auto method = req.method();
  if (collection && method != http::verb::post && method != http::verb::get) {
    return errorReply(405, "Use GET or POST on /api/tunnels.");
  }
  if (!collection && method != http::verb::delete_) {
    return errorReply(405, "Use DELETE on /api/tunnels/{id}.");
  }
  Faults::Next which = !collection                  ? Faults::Next::Delete
                       : method == http::verb::post ? Faults::Next::Create
                                                    : Faults::Next::List;
  // Taken after the method checks, so a 405 does not use up an injected answer, and before the key
  // check, so the injected answer is given whatever key the request carries.
  if (auto in = core.faults.take(which)) {
    core.log(fmt("burrowgate-devservice: %s %s answered %d (admin)",
                 std::string(req.method_string()), std::string(req.target()), in->status));
    return injectedReply(*in);
  }
  auto key = bearerKey(req[http::field::authorization]);
  if (!key) return errorReply(401, "Missing API key. Send Authorization: Bearer <key>.");
  if (!core.keyAccepted(*key)) return errorReply(401, "API key rejected.");

  if (which == Faults::Next::Create) {
    auto body = parseObject(req.body());
    if (!body) return errorReply(400, "The body must be a JSON object.");
    std::optional<std::string> name;
    // A missing name and an explicit null mean the same: the tunnel is created with no name passed
    // on, and only a name that is present has to be valid.
    if (auto it = body->find("name"); it != body->end() && !it->is_null()) {
      // The body's type depends on the template parameter through req, so the compiler needs the
      // template keyword to read get<...> as a template call.
      if (!it->is_string() || !validName(it->template get<std::string>())) {
        return errorReply(400, "name must be 1-32 of [a-z0-9-], not starting or ending with -.");
      }
      name = it->template get<std::string>();
    }
    auto [status, answer] = core.tunnels.create(*key, name, apiHost(req[http::field::host], local));
    return jsonReply(status, answer);
  }
  if (which == Faults::Next::List) {
    auto [status, answer] = core.tunnels.list(*key);
    return jsonReply(status, answer);
  }
  auto id = percentDecode(seg[2]);
  if (!id) return errorReply(404, "Tunnel not found.");
  // Filled by remove when there is a control connection to end. The tunnel is removed first and
  // the client told afterwards, so the goaway reports something that has already happened.
  std::shared_ptr<ControlConn> online;
  auto [status, answer] = core.tunnels.remove(*key, *id, &online);
  if (online) online->goawayAndClose("deleted", 1000, "tunnel deleted");
  return jsonReply(status, answer);
}

// Reads an optional member of an admin body.
template <typename T>
bool member(const json& body, const char* name, T& out) {
  auto it = body.find(name);
  // Absent and null both succeed and leave out as the caller set it, so the caller's initial value
  // is the default. False means only that the value could not be converted to T.
  if (it == body.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Two digits make one byte: "41" gives 4 * 16 + 1 = 65, the letter A. An empty string gives empty
// bytes, while an odd length or a non-digit gives nullopt.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = ascii::hexValue(hex[i]), b = ascii::hexValue(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

// Expire and suspend come first because they change the tunnel itself and work while it is
// offline. The actions after them act on the live control connection and share one lookup: 404 for
// an unknown tunnel, 409 for one without a connection. An unknown action name on an offline tunnel
// therefore gets the 409, not the final 404.
Reply handleAdminTunnel(Core& core, const std::string& id, const std::string& action,
                        const json& body) {
  static const json ok{{"ok", true}};
  if (action == "expire") {
    std::shared_ptr<ControlConn> conn;
    if (!core.tunnels.expireNow(id, &conn)) return errorReply(404, "unknown tunnel");
    if (conn) conn->goawayAndClose("expired", 1000, "tunnel expired");
    return jsonReply(200, ok);
  }
  if (action == "suspend") {
    bool on = true;
    if (!member(body, "on", on)) return errorReply(400, "on must be a boolean");
    std::shared_ptr<ControlConn> conn;
    if (!core.tunnels.setSuspended(id, on, &conn)) return errorReply(404, "unknown tunnel");
    if (conn) conn->goawayAndClose("suspended", 1008, "tunnel suspended");
    return jsonReply(200, ok);
  }
  std::shared_ptr<ControlConn> conn;
  if (!core.tunnels.connOf(id, &conn)) return errorReply(404, "unknown tunnel");
  if (!conn) return errorReply(409, "tunnel is offline");
  if (action == "goaway") {
    std::string reason;
    int code = 0;
    std::string closeText;
    if (!member(body, "reason", reason) || !member(body, "code", code) ||
        !member(body, "closeReason", closeText)) {
      return errorReply(400, "reason: string, code: integer, closeReason: string");
    }
    // Code 0, the default, sends the goaway frame alone and leaves closing to others; any other
    // code sends it and closes the connection with that code.
    if (code != 0) {
      conn->goawayAndClose(reason, code, closeText);
    } else {
      conn->send(encodeGoaway(reason));
    }
    return jsonReply(200, ok);
  }
  if (action == "close") {
    int code = 1000;
    std::string reason;
    // A close frame is a control frame, whose payload is at most 125 bytes; the code takes 2 of
    // them, which leaves 123 for the reason.
    if (!member(body, "code", code) || !member(body, "reason", reason) || code < 1000 ||
        code > 4999 || reason.size() > 123) {
      return errorReply(400, "code: 1000-4999, reason: at most 123 bytes");
    }
    core.log(fmt("burrowgate-devservice: tunnel %s: close %d %s (admin)", id, code, reason));
    conn->close(code, reason);
    return jsonReply(200, ok);
  }
  if (action == "cut") {
    core.log(fmt("burrowgate-devservice: tunnel %s: connection cut (admin)", id));
    conn->cut();
    return jsonReply(200, ok);
  }
  if (action == "silent") {
    bool on = true;
    if (!member(body, "on", on)) return errorReply(400, "on must be a boolean");
    conn->setSilent(on);
    return jsonReply(200, ok);
  }
  if (action == "send") {
    std::string hex;
    bool text = false;
    if (!member(body, "hex", hex) || !member(body, "text", text)) {
      return errorReply(400, "hex: string, text: boolean");
    }
    // The bytes go out as given, in a text or binary message, so a test can send the client frames
    // that the encoder would not produce.
    auto bytes = fromHex(hex);
    if (!bytes) return errorReply(400, "hex must be an even number of hexadecimal digits");
    conn->sendRaw(std::move(*bytes), text);
    return jsonReply(200, ok);
  }
  if (action == "ready") {
    conn->sendReady();
    return jsonReply(200, ok);
  }
  return errorReply(404, "unknown admin action");
}

// The proxy's faults, and the reset of its open tunnels.
Reply handleAdminProxy(ServerContext& ctx, const std::string& action, const json& body) {
  static const json ok{{"ok", true}};
  Core& core = ctx.core;
  if (action == "clear") {
    core.faults.clearProxy();
    return jsonReply(200, ok);
  }
  if (action == "reset") {
    int n = resetProxyTunnels(ctx);
    core.log(fmt("burrowgate-devservice: proxy: %d tunnel(s) reset (admin)", n));
    return jsonReply(200, json{{"ok", true}, {"reset", n}});
  }
  if (action != "next") return errorReply(404, "proxy: next, clear or reset");
  static constexpr std::string_view kUsage =
      "fault: 407, 403, slow or reset; authenticate: string or list of strings; delayMs: "
      "0-600000; count: 0 (until cleared) or more";
  // Filled in completely and checked before injectProxy, so a request refused with 400 leaves the
  // earlier proxy faults as they were.
  ProxyFault f;
  std::string fault;
  // Lets the fault be written as 407 or "407"; both become the same string for the comparisons
  // below. A missing fault stays empty, matches none of them and gets the usage text.
  if (auto it = body.find("fault"); it != body.end() && it->is_number_integer()) {
    fault = std::to_string(it->get<int64_t>());
  } else if (!member(body, "fault", fault)) {
    return errorReply(400, kUsage);
  }
  if (!member(body, "delayMs", f.delayMs) || !member(body, "count", f.count) || f.delayMs < 0 ||
      f.delayMs > 600000 || f.count < 0) {
    return errorReply(400, kUsage);
  }
  if (fault == "407" || fault == "403") {
    f.kind = ProxyFault::Kind::Status;
    f.status = fault == "407" ? 407 : 403;
  } else if (fault == "slow") {
    f.kind = ProxyFault::Kind::Slow;
  } else if (fault == "reset") {
    f.kind = ProxyFault::Kind::Reset;
  } else {
    return errorReply(400, kUsage);
  }
  // A 407 challenges as the proxy's own would unless told otherwise; other
  // faults have no challenge.
  if (f.status == 407) f.authenticate = {std::string(kBasicChallenge)};
  if (auto it = body.find("authenticate"); it != body.end() && !it->is_null()) {
    f.authenticate.clear();
    // A single string is wrapped in an array so that one loop checks both forms. An empty list is
    // accepted and gives a 407 without a challenge.
    json values = it->is_array() ? *it : json::array({*it});
    for (const json& v : values) {
      if (!v.is_string() || v.get<std::string>().empty() ||
          !validHeaderValue(v.get<std::string>())) {
        return errorReply(400, kUsage);
      }
      f.authenticate.push_back(v.get<std::string>());
    }
    // The member was still validated for the other faults, so a malformed value is refused with
    // any of them, but a valid one is dropped where no challenge is sent.
    if (f.status != 407) f.authenticate.clear();
  }
  core.faults.injectProxy(std::move(f));
  return jsonReply(200, ok);
}

// Status is the one GET; everything after it must be a POST whose body is empty or a JSON object.
// onRequest has already checked that the peer is on loopback, so a new caller would have to do the
// same.
Reply handleAdmin(ServerContext& ctx, http::verb method, const std::vector<std::string>& seg,
                  std::string_view rawBody) {
  static const json ok{{"ok", true}};
  Core& core = ctx.core;
  if (seg.size() == 2 && seg[1] == "status" && method == http::verb::get) {
    return jsonReply(200, core.status());
  }
  if (method != http::verb::post) return errorReply(405, "admin actions are POST requests");
  auto body = parseObject(rawBody);
  if (!body) return errorReply(400, "the body must be a JSON object");
  if (seg.size() == 2 && seg[1] == "reset") {
    core.faults.reset();
    return jsonReply(200, ok);
  }
  if (seg.size() == 2 && seg[1] == "config") {
    // Starts from the current settings, so members left out keep their values: {"readyDelayMs":
    // 500} changes only the delay. Nothing is stored until all members have passed.
    ReadySettings rs = core.faults.ready();
    std::string ready = rs.send ? "send" : "never";
    if (!member(*body, "minClient", rs.minClient) || !member(*body, "ready", ready) ||
        !member(*body, "readyDelayMs", rs.delayMs) || (ready != "send" && ready != "never") ||
        rs.delayMs < 0 || rs.delayMs > 600000) {
      return errorReply(400, "minClient: string, ready: send|never, readyDelayMs: 0-600000");
    }
    rs.send = ready == "send";
    core.faults.setReady(rs);
    return jsonReply(200, ok);
  }
  if (seg.size() == 3 && seg[1] == "next") {
    static const std::map<std::string, Faults::Next> names{{"handshake", Faults::Next::Handshake},
                                                           {"create", Faults::Next::Create},
                                                           {"list", Faults::Next::List},
                                                           {"delete", Faults::Next::Delete}};
    auto it = names.find(seg[2]);
    if (it == names.end()) return errorReply(404, "next: handshake, create, list or delete");
    Injected in;
    // Status 101 is limited to handshakes because connect gives it a meaning of its own: it
    // accepts the upgrade and then hangs up. The REST routes send the injected status as an
    // ordinary answer.
    if (!member(*body, "status", in.status) || !member(*body, "body", in.body) ||
        !member(*body, "count", in.count) || in.status < 100 || in.status > 599 || in.count < 1 ||
        (it->second != Faults::Next::Handshake && in.status == 101)) {
      return errorReply(400,
                        "status: 100-599 (101 for a handshake only), body: string, count: 1 or "
                        "more");
    }
    core.faults.inject(it->second, std::move(in));
    return jsonReply(200, ok);
  }
  if (seg.size() == 4 && seg[1] == "tunnels") {
    return handleAdminTunnel(core, seg[2], seg[3], *body);
  }
  if (seg.size() == 3 && seg[1] == "proxy") return handleAdminProxy(ctx, seg[2], *body);
  return errorReply(404, "unknown admin endpoint");
}

// The answer that accepts a control WebSocket with `protocols` ("" for none).
std::string switchingProtocols(std::string_view key, std::string_view protocols) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(acceptKey(key)).append("\r\nServer: burrowgate-devservice\r\n");
  if (!protocols.empty()) out.append("Sec-WebSocket-Protocol: ").append(protocols).append("\r\n");
  // The empty line ends the head; whatever follows on the socket is WebSocket frames.
  out.append("\r\n");
  return out;
}

// Why an upgrade request cannot open a WebSocket, as status and text, or
// nothing when it can.
std::optional<std::pair<int, std::string_view>> upgradeProblem(
    const http::request<http::string_body>& req) {
  // Beast stores the version as major * 10 + minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
  if (req.method() != http::verb::get || req.version() < 11) {
    return std::pair{400, "a WebSocket upgrade is a GET request of HTTP/1.1\n"};
  }
  std::string_view key = req[http::field::sec_websocket_key];
  // The key is the base64 form of 16 bytes, which is 24 characters with padding. Only the length
  // is checked here.
  if (key.size() != 24) return std::pair{400, "bad Sec-WebSocket-Key\n"};
  if (req[http::field::sec_websocket_version] != "13") {
    return std::pair{426, "this service speaks WebSocket version 13\n"};
  }
  return std::nullopt;
}

// One connection of the API listener: REST, admin, and the control upgrade,
// which hands the socket to a control session.
template <class Stream>
class ApiConn : public HttpConn<ApiConn<Stream>, Stream> {
  using Base = HttpConn<ApiConn<Stream>, Stream>;
  using Base::buf_;
  using Base::ctx_;
  using Base::stream_;

 public:
  ApiConn(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot, tcp::endpoint remote)
      : Base(ctx, std::move(stream), std::move(slot), remote, "api") {}

  void start() {
    beast::error_code ec;
    // Kept for apiHost, which needs it when the Host header is unusable. Going through the lowest
    // layer reaches the TCP socket for plain and TLS streams alike.
    local_ = beast::get_lowest_layer(stream_).socket().local_endpoint(ec);
    this->begin();
  }

  // Takes over once a complete head of headSize bytes lies at the front of buf_. Only those bytes
  // are parsed and consumed here; what follows them may be the start of the body, which async_read
  // takes from buf_ before it reads the socket, or the first WebSocket frames, which openControl
  // passes on.
  void onHead(size_t headSize) {
    // A Beast parser handles a single message, so each request on a kept-alive connection needs a
    // fresh one; the limits have to be set again before any input is put in.
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(kMaxApiBody);
    beast::error_code ec;
    parser_->put(net::buffer(buf_.data().data(), headSize), ec);
    buf_.consume(headSize);
    // need_more is no failure here: it says that the parser wants input beyond the head it was
    // given.
    if (ec && ec != http::error::need_more) {
      this->answerAndClose(textAnswer(11, 400, "bad request\n", true));
      return;
    }
    if (parser_->is_done()) {
      onRequest();
      return;
    }
    this->idle();
    http::async_read(stream_, buf_, *parser_,
                     [self = this->self()](beast::error_code e, size_t) { self->onBody(e); });
  }

 private:
  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      this->answerAndClose(textAnswer(11, 413, "request body too large\n", true));
      return;
    }
    if (ec) {
      if (!quietEnd(ec)) this->answerAndClose(textAnswer(11, 400, "bad request\n", true));
      return;
    }
    onRequest();
  }

  // Routes a complete request. The connect path is settled first because it either refuses and
  // closes or gives the socket away; the other routes produce a Reply and share the write at the
  // end, which then closes the connection or waits for the next head.
  void onRequest() {
    Core& core = ctx_.core;
    auto& req = parser_->get();
    std::string_view target = req.target();
    // Routing ignores the query: "/api/tunnels?x=1" is cut at the question mark, and without one
    // find returns npos and substr keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    std::vector<std::string> seg = splitPath(path);
    bool isApi = seg.size() >= 2 && seg[0] == "api" && seg[1] == "tunnels";
    if (isApi && seg.size() == 4 && seg[3] == "connect") {
      auto id = percentDecode(seg[2]);
      if (!websocket::is_upgrade(req) || !id) {
        this->answerAndClose(textAnswer(
            req.version(), 426,
            "This is the control WebSocket endpoint: upgrade with bgt-tunnel.v1.\n", true));
        return;
      }
      connect(*id);
      return;
    }
    Reply r;
    if (isApi && (seg.size() == 2 || seg.size() == 3)) {
      r = handleRest(core, req, seg, local_);
    } else if (seg.size() == 1 && seg[0] == "tunnels" && req.method() == http::verb::get) {
      // Where the client sends people to manage their tunnels.
      r = Reply{200,
                "This development service has no dashboard. With your key:\n"
                "  list:   GET /api/tunnels\n"
                "  delete: DELETE /api/tunnels/<id>\n"
                "or run burrowgate without a command and use its menu.\n",
                "text/plain; charset=utf-8"};
    } else if (!seg.empty() && seg[0] == "admin") {
      // Decided by the peer address of the socket, not by a header the client could choose.
      if (!isLoopback(this->remote_)) {
        r = errorReply(403, "the admin API answers loopback peers only");
      } else {
        r = handleAdmin(ctx_, req.method(), seg, req.body());
      }
    } else {
      r = errorReply(404, "not found");
    }
    bool keepAlive = req.keep_alive();
    auto bytes = std::make_shared<const std::string>(
        textAnswer(req.version(), r.status, r.body, !keepAlive, r.contentType));
    this->writeAll(bytes, [this, keepAlive](bool ok) {
      if (!ok || !keepAlive) {
        closeSocket(stream_);
        return;
      }
      this->readHead();
    });
  }

  // The common way to turn down a handshake: it counts and logs the refusal, then closes, so the
  // client has to connect again for another attempt. It reads the HTTP version from parser_, which
  // must still hold the request.
  void refuseConnect(const std::string& id, int status, std::string_view body) {
    Core& core = ctx_.core;
    core.counters.add(core.counters.handshakesRefused);
    core.log(fmt("burrowgate-devservice: tunnel %s: control handshake refused (%d)", id, status));
    this->answerAndClose(textAnswer(parser_->get().version(), status, body, true));
  }

  // Checks run from the injected fault through subprotocol, key and tunnel state to the WebSocket
  // headers, and the first failure decides the answer. A request with a bad key and a wrong
  // WebSocket version therefore gets 401, not 426.
  void connect(const std::string& id) {
    Core& core = ctx_.core;
    auto& req = parser_->get();
    if (auto in = core.faults.take(Faults::Next::Handshake)) {
      if (in->status == 101) {
        // A misbehaving service: it accepts, echoes every subprotocol offered
        // (the key among them) and hangs up.
        core.counters.add(core.counters.handshakesRefused);
        this->answerAndClose(switchingProtocols(req[http::field::sec_websocket_key],
                                                req[http::field::sec_websocket_protocol]));
        return;
      }
      refuseConnect(id, in->status, in->body);
      return;
    }
    std::string key, version;
    bool hasProtocol = false;
    // The client sends its credentials as subprotocol entries: "bgt-tunnel.v1, key.abc, ver.1.2"
    // gives key "abc" and version "1.2". Both prefixes are 4 characters long, and if one is
    // repeated the last entry wins. The version is optional and only passed on.
    for (const std::string& p : splitList(req[http::field::sec_websocket_protocol])) {
      if (p == kProtocol) hasProtocol = true;
      if (p.starts_with("key.")) key = p.substr(4);
      if (p.starts_with("ver.")) version = p.substr(4);
    }
    if (!hasProtocol) {
      refuseConnect(id, 426,
                    "This endpoint speaks the bgt-tunnel.v1 protocol only. Update the client.\n");
      return;
    }
    if (key.empty() || !core.keyAccepted(key)) {
      refuseConnect(id, 401, "API key rejected\n");
      return;
    }
    // Status 0 means the tunnel may be connected; any other value is the HTTP status of the
    // refusal.
    if (auto [status, text] = core.tunnels.checkConnect(key, id); status != 0) {
      refuseConnect(id, status, text);
      return;
    }
    if (auto problem = upgradeProblem(req)) {
      core.log(fmt("burrowgate-devservice: tunnel %s: control handshake failed", id));
      this->answerAndClose(textAnswer(req.version(), problem->first, problem->second, true));
      return;
    }
    // Only the protocol name is selected in the answer, so the key entry is not sent back. The
    // control session starts in the callback, after the 101 is written, so no frame can get ahead
    // of it.
    auto answer = std::make_shared<const std::string>(
        switchingProtocols(req[http::field::sec_websocket_key], kProtocol));
    this->writeAll(answer, [this, id, version](bool ok) {
      if (!ok) {
        ctx_.core.log(fmt("burrowgate-devservice: tunnel %s: control handshake failed", id));
        return;
      }
      openControl(id, version);
    });
  }

  void openControl(const std::string& id, const std::string& version) {
    Core& core = ctx_.core;
    // Must come before takeStream: the HTTP connection's timer may not act on a socket that is
    // about to belong to the control session.
    this->disarm();
    uint64_t serial = connSerial.fetch_add(1) + 1;
    auto conn = std::make_shared<ControlConn>(core, id, serial, version);
    // The connection is attached to its tunnel before its first frame is
    // read: by the time the client can see Ready, the tunnel is online for the
    // REST and admin answers and for visitors, and an early end detaches it.
    std::shared_ptr<ControlConn> replaced;
    bool attached = false;
    // buf_ moves along because the client may have sent its first frames right behind the request.
    // The callback captures locals by reference and attached is read just below, so it has to run
    // before startControlWire returns. Inside it, start gives the connection its peer before
    // attach makes it visible to others.
    startControlWire<Stream>(ctx_, this->takeStream(), std::move(buf_), kControlMaxMessage,
                             this->takeSlot(), [&](std::shared_ptr<WsPeer> p) {
                               conn->start(std::move(p));
                               attached = core.tunnels.attach(id, conn, &replaced);
                               return conn->handlers();
                             });
    core.counters.add(core.counters.handshakes);
    // checkConnect passed earlier, but the 101 was written in between and the tunnel can be
    // deleted in that time. The upgrade is already accepted, so the client is told by goaway and
    // close instead of an HTTP status.
    if (!attached) {
      conn->goawayAndClose("deleted", 1000, "tunnel deleted");
      return;
    }
    core.log(fmt("burrowgate-devservice: tunnel %s: control connection %d open (version %s)", id,
                 static_cast<int>(serial), version));
    // The older connection is closed only after the new one is attached, so the tunnel is not left
    // without a connection during the change.
    if (replaced) replaced->goawayAndClose("replaced", 4000, "replaced");
  }

  tcp::endpoint local_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// No owner is kept here: after start returns, the connection lives only as long as its pending
// operations hold it.
template <class Stream>
void serveApi(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot, tcp::endpoint remote) {
  std::make_shared<ApiConn<Stream>>(ctx, std::move(stream), std::move(slot), remote)->start();
}

// The template is defined in this source file, so the stream types that other files may use have
// to be instantiated here; another type would fail at link time.
template void serveApi<PlainStream>(ServerContext&, PlainStream, std::shared_ptr<void>,
                                    tcp::endpoint);
template void serveApi<TlsStream>(ServerContext&, TlsStream, std::shared_ptr<void>, tcp::endpoint);

}  // namespace bgt::devservice
