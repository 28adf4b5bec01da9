// The opening handshake. The only file of the module that includes Beast (its
// HTTP response parser reads the server's answer).
#include "ws/handshake.h"

// g++ with sanitizers reports a boost::optional inside Beast's parser as maybe
// uninitialised; it is not, and the warning comes from the inlined header code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdlib>
#include <unordered_set>

#include "base/format.h"
#include "base/openssl.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/buf_reader.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace bgt {

namespace http = boost::beast::http;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Header names a caller may not set: the handshake owns them.
bool reservedHeader(std::string_view name) {
  static const std::unordered_set<std::string> reserved = {
      "host",
      "connection",
      "upgrade",
      "sec-websocket-key",
      "sec-websocket-version",
      "sec-websocket-protocol",
      "sec-websocket-extensions",
      "sec-websocket-accept",
      "content-length",
      "transfer-encoding",
      "keep-alive",
      "proxy-connection",
      "te",
      "trailer",
  };
  return reserved.count(toLower(name)) > 0;
}

Status addHeader(std::string& out, std::string_view name, std::string_view value) {
  if (!validHeaderName(name))
    return Error(fmt("Header name must be a valid HTTP token [%q]", name));
  if (!validHeaderValue(value)) {
    return Error(fmt("Invalid character in header content [%q]", name));
  }
  out.append(name).append(": ").append(value).append("\r\n");
  return {};
}

// Parses a port: an optional sign and decimal digits, 0 to 65535.
bool parsePort(std::string_view text, int& port) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 65535) return false;
  }
  if (negative && v != 0) return false;
  port = static_cast<int>(v);
  return true;
}

Error malformed(const boost::system::error_code& ec) {
  return Error("malformed HTTP response: " + ec.message());
}

// Reads one response head with `parser` from `r`. Bytes behind the head stay
// in `r`.
template <typename Parser>
Status readHead(BufReader& r, Parser& parser) {
  for (;;) {
    std::string_view data = r.buffered();
    if (!data.empty()) {
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
      r.consume(used);
      if (parser.is_header_done()) return {};
      if (ec && ec != http::error::need_more) return malformed(ec);
    }
    Result<size_t> got = r.fill();
    if (!got.ok()) return got.error();
    if (*got == 0) return unexpectedEof();
  }
}

// True when `data` holds a line end (CR LF) that ends behind its first `seen`
// bytes.
bool lineEndBehind(std::string_view data, size_t seen) {
  if (seen == 0) return !data.empty();
  return data.find("\r\n", seen - 1) != std::string_view::npos;
}

// Reads up to kMaxHandshakeBody bytes of the body after the head. Stops at the
// end of the body, the limit or any error, keeping what was read.
template <typename Parser>
std::string readSomeBody(BufReader& r, Parser& parser) {
  std::string body;
  char buf[kMaxHandshakeBody];
  parser.eager(true);
  // The leading buffered bytes that the parser last looked at and left: a
  // chunk line or the trailer is taken only whole. The parser sees them again
  // only once a line end has arrived behind them; handed one more byte at a
  // time, its last-chunk state fails an assertion on input it cannot finish.
  size_t seen = 0;
  while (!parser.is_done() && body.size() < kMaxHandshakeBody) {
    boost::system::error_code ec;
    std::string_view data = r.buffered();
    if (!lineEndBehind(data, seen)) {
      Result<size_t> got = r.fill();
      if (!got.ok()) break;
      if (*got == 0) {
        parser.put_eof(ec);
        break;
      }
      continue;
    }
    size_t room = kMaxHandshakeBody - body.size();
    parser.get().body().data = buf;
    parser.get().body().size = room;
    size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    r.consume(used);
    body.append(buf, room - parser.get().body().size);
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) break;
    seen = data.size() - used;
  }
  return body;
}

}  // namespace

Result<wsAnswer> readWsAnswer(BufReader& r) {
  for (;;) {
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(65536);
    parser.body_limit(boost::none);
    // The head alone first: the body, if any, is parsed into a buffer of
    // our own, and for a 101 answer the bytes behind the head are frames.
    parser.eager(false);
    if (Status s = readHead(r, parser); !s) return s.error();
    wsAnswer a;
    a.status = static_cast<int>(parser.get().result_int());
    if (a.status >= 100 && a.status < 200 && a.status != 101) continue;
    if (a.status != 101) {
      a.body = readSomeBody(r, parser);
      return a;
    }
    for (const auto& field : parser.get()) {
      std::string_view name = field.name_string();
      if (iequals(name, "Sec-WebSocket-Accept")) {
        a.accept.emplace_back(field.value());
      } else if (iequals(name, "Sec-WebSocket-Protocol")) {
        a.protocol.emplace_back(field.value());
      } else if (iequals(name, "Sec-WebSocket-Extensions") && !a.extensions) {
        a.extensions = std::string(field.value());
      }
    }
    return a;
  }
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

Error timedOut() { return Error("websocket handshake timed out", ErrorKind::TimedOut); }

Error orTimeout(const Error& e) { return isTimeout(e) ? timedOut() : e; }

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return false;
  }
  return true;
}

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  initOpenSSL();
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

Error handshakeError(int status, std::string_view body) {
  std::string repaired = lossyUTF8(body);
  std::string msg = fmt("websocket handshake failed: HTTP %d", status);
  if (!repaired.empty()) {
    msg += " ";
    msg += jsSlice(trimSpace(repaired), 200);
  }
  return Error::handshake(std::move(msg), status, std::move(repaired));
}

Result<wsTarget> parseWsURL(std::string_view url) {
  auto invalid = [&] { return Error(fmt("invalid url: %s", url)); };
  wsTarget t;
  std::string_view rest;
  std::string head = toLower(url.substr(0, 6));
  if (head.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (head.rfind("wss://", 0) == 0) {
    t.secure = true;
    rest = url.substr(6);
  } else {
    return Error(fmt("not a websocket url: %s", url));
  }

  size_t cut = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, cut);
  std::string_view pathPart = cut == std::string_view::npos ? "" : rest.substr(cut);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view hostname;
  std::string_view portText;
  bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    hostname = authority.substr(1, close - 1);
    if (!isIPv6Address(hostname)) return invalid();
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid();
      portText = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostname = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  } else {
    hostname = authority;
  }
  // The name goes into the Host header and to the resolver as written: a
  // space, a control character or a bracket in it is refused here, not later.
  if (!bracketed && !validHostName(hostname)) return invalid();
  t.hostname = toLower(hostname);
  if (t.hostname.empty()) return invalid();

  const char* defaultPort = t.secure ? "443" : "80";
  if (portText.empty()) {
    t.port = defaultPort;
  } else {
    int port = 0;
    if (!parsePort(portText, port)) return invalid();
    t.port = std::to_string(port);
  }
  t.host = t.hostname.find(':') != std::string::npos ? "[" + t.hostname + "]" : t.hostname;
  if (t.port != defaultPort) t.host += ":" + t.port;

  pathPart = pathPart.substr(0, pathPart.find('#'));
  std::string path;
  if (pathPart.empty() || pathPart[0] == '?') path = "/";
  path.append(pathPart);
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7e) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      t.path.push_back('%');
      t.path.push_back(kHex[c >> 4]);
      t.path.push_back(kHex[c & 15]);
    } else {
      t.path.push_back(ch);
    }
  }
  return t;
}

Result<std::string> wsRequest(const wsTarget& target, const ConnectOptions& options,
                              std::string_view key) {
  std::string out = "GET " + target.path + " HTTP/1.1\r\n";
  if (Status s = addHeader(out, "Host", options.Host.empty() ? target.host : options.Host); !s) {
    return s.error();
  }
  for (const auto& [name, value] : options.Headers) {
    if (reservedHeader(name)) continue;
    if (Status s = addHeader(out, name, value); !s) return s.error();
  }
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", key}}) {
    if (Status s = addHeader(out, name, value); !s) return s.error();
  }
  if (!options.Protocols.empty()) {
    if (Status s = addHeader(out, "Sec-WebSocket-Protocol", join(options.Protocols, ", ")); !s) {
      return s.error();
    }
  }
  out.append("\r\n");
  return out;
}

Result<std::optional<std::string>> checkWsAnswer(const wsAnswer& answer, std::string_view key,
                                                 const std::vector<std::string>& offered) {
  if (answer.status != 101) return handshakeError(answer.status, answer.body);
  if (join(answer.accept, ", ") != acceptKey(key)) return Error("bad Sec-WebSocket-Accept");
  std::optional<std::string> protocol;
  if (std::string chosen(trimSpace(join(answer.protocol, ", "))); !chosen.empty()) {
    if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
      return Error("unexpected subprotocol " + chosen);
    }
    protocol = std::move(chosen);
  }
  if (answer.extensions && !answer.extensions->empty()) return Error("unexpected extensions");
  return protocol;
}

Result<std::unique_ptr<WsConn>> ConnectWs(std::string_view url, const ConnectOptions& options) {
  Result<wsTarget> target = parseWsURL(url);
  if (!target.ok()) return target.error();

  unsigned char nonce[16];
  initOpenSSL();
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("random source failed");
  std::string key = base64(nonce, sizeof nonce);
  Result<std::string> request = wsRequest(*target, options, key);
  if (!request.ok()) return request.error();

  auto timeout = options.Timeout.count() > 0
                     ? std::chrono::duration_cast<SteadyDuration>(options.Timeout)
                     : std::chrono::duration_cast<SteadyDuration>(kDefaultHandshakeTimeout);
  Deadline deadline = deadlineIn(timeout);

  CancelToken* cancel = options.Cancel.get();
  auto failed = [&](const Error& e) { return orCancelled(orTimeout(e), cancel); };
  Result<std::unique_ptr<TcpConn>> tcp =
      dialTcp(target->hostname, target->port, deadline, DialOptions{options.Cancel, {}});
  if (!tcp.ok()) return failed(tcp.error());
  (*tcp)->setDeadline(deadline);

  std::shared_ptr<Stream> conn;
  if (target->secure) {
    Result<std::unique_ptr<TlsConn>> tls =
        tlsClient(std::move(*tcp), target->hostname, TlsOptions{options.CAFile, options.Cancel});
    if (!tls.ok()) return failed(tls.error());
    conn = std::move(*tls);
  } else {
    conn = std::move(*tcp);
  }
  // From here on every failure closes the connection: `conn` and the reader
  // are released on return. A cancel shuts it down, which ends a blocked
  // write or read at once.
  CancelToken::Registration reg;
  if (cancel != nullptr) reg = cancel->onCancel([c = conn.get()] { c->shutdown(); });
  if (Status s = conn->write(*request); !s) return failed(s.error());

  auto reader = std::make_unique<BufReader>(*conn);
  Result<wsAnswer> answer = readWsAnswer(*reader);
  reg.reset();
  if (!answer.ok()) return failed(answer.error());
  if (cancel != nullptr && cancel->cancelled()) return cancelledError();
  Result<std::optional<std::string>> protocol = checkWsAnswer(*answer, key, options.Protocols);
  if (!protocol.ok()) return protocol.error();

  conn->setDeadline(kNoDeadline);
  return std::make_unique<WsConn>(
      std::move(conn), std::move(reader), true, options.MaxMessage, std::move(*protocol),
      options.Timers != nullptr ? *options.Timers : TimerQueue::shared());
}

}  // namespace bgt
