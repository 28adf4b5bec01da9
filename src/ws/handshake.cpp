// The opening handshake without I/O of its own: the URL, the request bytes,
// reading and checking the server's answer. Connecting is in handshake_connect.cpp.
#include "ws/handshake.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/http_syntax.h"
#include "base/openssl.h"
#include "base/printable.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/buf_reader.h"
#include "net/http1.h"

namespace bgt {

namespace {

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
  return reserved.count(ascii::lower(name)) > 0;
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

}  // namespace

Result<wsAnswer> readWsAnswer(BufReader& r) {
  HttpResponseReader answer(r);
  Result<HttpResponseHead> head = answer.readHead();
  if (!head.ok()) return head.error();
  wsAnswer a;
  a.status = head->Status;
  if (a.status != 101) {
    // The start of a refusal's body, for the error; a failure while reading
    // it only ends it early.
    std::string& body = a.body;
    body.resize(kMaxHandshakeBody);
    size_t have = 0;
    while (have < kMaxHandshakeBody) {
      Result<size_t> got = answer.readBody(body.data() + have, kMaxHandshakeBody - have);
      if (!got.ok() || *got == 0) break;
      have += *got;
    }
    body.resize(have);
    return a;
  }
  for (const auto& [name, value] : head->Headers) {
    if (ascii::iequals(name, "Sec-WebSocket-Accept")) {
      a.accept.push_back(value);
    } else if (ascii::iequals(name, "Sec-WebSocket-Protocol")) {
      a.protocol.push_back(value);
    } else if (ascii::iequals(name, "Sec-WebSocket-Extensions") && !a.extensions) {
      a.extensions = value;
    }
  }
  return a;
}

namespace {

// The visible ASCII characters other than letters and digits (0x21-0x7e).
constexpr std::string_view kAsciiPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

Result<std::string> newHandshakeKey() {
  unsigned char nonce[16];
  initOpenSSL();
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("random source failed");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
}

Error handshakeError(int status, std::string_view body) {
  std::string repaired = lossyUTF8(body);
  std::string msg = fmt("websocket handshake failed: HTTP %d", status);
  if (!repaired.empty()) {
    msg += " ";
    msg += peerText(jsSlice(ascii::trimAsciiSpace(repaired), 200));
  }
  return Error::handshake(std::move(msg), status, std::move(repaired));
}

Result<wsTarget> parseWsURL(std::string_view url) {
  auto invalid = [&] { return Error(fmt("invalid url: %s", peerText(url))); };
  wsTarget t;
  std::string_view rest;
  std::string head = ascii::lower(url.substr(0, 6));
  if (head.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (head.rfind("wss://", 0) == 0) {
    t.secure = true;
    rest = url.substr(6);
  } else {
    return Error(fmt("not a websocket url: %s", peerText(url)));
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
  // An IPv6 address written without brackets (split at its last colon) is
  // taken as it is and bracketed in the Host header.
  if (!bracketed && !validHostName(hostname) && !isIPv6Address(hostname)) return invalid();
  t.hostname = ascii::lower(hostname);
  if (t.hostname.empty()) return invalid();

  const char* defaultPort = t.secure ? "443" : "80";
  if (portText.empty()) {
    t.port = defaultPort;
  } else {
    std::optional<int> port = parsePort(portText);
    if (!port) return invalid();
    t.port = std::to_string(*port);
  }
  t.host = t.hostname.find(':') != std::string::npos ? "[" + t.hostname + "]" : t.hostname;
  if (t.port != defaultPort) t.host += ":" + t.port;

  pathPart = pathPart.substr(0, pathPart.find('#'));
  std::string path;
  if (pathPart.empty() || pathPart[0] == '?') path = "/";
  path.append(pathPart);
  // Every visible ASCII byte stays (escapes included); spaces, control
  // bytes, DEL and bytes from 0x80 up are escaped.
  t.path = percentEncode(path, kAsciiPunctuation);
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
  if (std::string chosen(ascii::trimAsciiSpace(join(answer.protocol, ", "))); !chosen.empty()) {
    if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
      // The peer's words, which may echo the key offered in the list.
      return Error(fmt("unexpected subprotocol %s", peerText(chosen)));
    }
    protocol = std::move(chosen);
  }
  if (answer.extensions && !answer.extensions->empty()) return Error("unexpected extensions");
  return protocol;
}

}  // namespace bgt
