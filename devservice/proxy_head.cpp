/*
 * Turns the raw head of a proxy request into a checked ConnectRequest, compares Basic credentials
 * and composes the proxy's answers. ProxyConn calls parseConnect first and goes on only when the
 * status is 0. After any injected fault it hands the stored authorization value to
 * basicCredentialsMatch, and it builds refusals with proxyAnswer. The functions share no state and
 * report bad input through their return values.
 */
#include "devservice/proxy_head.h"

#include "base/ascii.h"
#include "base/url.h"
#include "devservice/http_head.h"
#include "devservice/http_io.h"

namespace bgt::devservice {

namespace {

ConnectRequest refused(int status, std::string_view problem) {
  ConnectRequest r;
  r.status = status;
  r.problem = problem;
  return r;
}

// A host name or IPv4 address as a CONNECT target writes it.
bool plainHost(std::string_view host) {
  // 253 is the longest a DNS name can be in text form. A colon is not accepted below, so an IPv6
  // address without brackets fails here.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii::isDigit(c) || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits an authority-form target into `r`; false when it is not one.
bool splitTarget(std::string_view target, ConnectRequest& r) {
  // The last colon is the one before the port: "[::1]:443" splits into "[::1]" and "443".
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  bool ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (ipv6) {
    host = host.substr(1, host.size() - 2);
    if (!isIPv6Address(host)) return false;
  } else if (!plainHost(host)) {
    return false;
  }
  // At most five digits keep p at 99999 or below, so the int cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return false;
  int p = 0;
  for (char c : port) {
    if (!ascii::isDigit(c)) return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  // r is written only once every check passed. The host keeps its spelling for the resolver, while
  // target is normalized for the log and proxyTargets: "Example.COM:0443" gives host "Example.COM"
  // and target "example.com:443".
  r.host = std::string(host);
  r.port = static_cast<uint16_t>(p);
  std::string lower;
  for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  r.target = (ipv6 ? "[" + lower + "]" : lower) + ":" + std::to_string(p);
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (ascii::isDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 with padding; nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  std::string out;
  uint32_t v = 0;
  // Each digit adds 6 bits, so four fill 24 and yield three bytes. An "=" before the trailing
  // padding has no value and fails the decode.
  for (size_t i = 0; i < in.size() - pad; ++i) {
    int d = base64Value(in[i]);
    if (d < 0) return std::nullopt;
    v = (v << 6) | static_cast<uint32_t>(d);
    if (i % 4 == 3) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v);
      v = 0;
    }
  }
  if (pad == 1) {  // 18 bits: two bytes
    v <<= 6;
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
  } else if (pad == 2) {  // 12 bits: one byte
    // "TQ==" leaves the digits 19 and 16, so v is 1232; shifted by 12, its top byte is 77, "M".
    v <<= 12;
    out += static_cast<char>(v >> 16);
  }
  return out;
}

}  // namespace

ConnectRequest parseConnect(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return refused(400, "incomplete request head");
  head.remove_suffix(2);  // every line, the last one too, now ends in CRLF
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);

  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refused(400, "bad request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!validHeaderName(method) || target.empty() || !validHeaderValue(target) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return refused(400, "bad request line");
  }

  std::optional<std::string> authorization;
  // What remains is either empty or ends in CRLF, so find cannot miss.
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !validHeaderName(line.substr(0, colon))) {
      // A line that starts with white space (a folded one) lands here too.
      return refused(400, "bad header field");
    }
    std::string_view value = trimOws(line.substr(colon + 1));
    if (!validHeaderValue(value)) return refused(400, "bad header field");
    if (ascii::iequals(line.substr(0, colon), "proxy-authorization")) {
      if (authorization) return refused(400, "more than one Proxy-Authorization");
      authorization = std::string(value);
    }
  }

  // Tested after the fields, so a malformed head gets 400 whatever its method. The comparison is
  // case-sensitive: "connect" gets 405 too.
  if (method != "CONNECT") return refused(405, "this proxy serves CONNECT only");
  ConnectRequest r;
  if (!splitTarget(target, r)) return refused(400, "CONNECT needs host:port");
  r.authorization = std::move(authorization);
  return r;
}

bool basicCredentialsMatch(std::string_view authorization, std::string_view userPassword) {
  authorization = trimOws(authorization);
  // After trimming, a bare "Basic" has five characters and fails here. The scheme ignores case,
  // but the decoded text must equal userPassword exactly.
  if (authorization.size() < 6 || !ascii::iequals(authorization.substr(0, 6), "basic ")) {
    return false;
  }
  std::optional<std::string> decoded = decodeBase64(trimOws(authorization.substr(6)));
  return decoded && *decoded == userPassword;
}

std::string proxyAnswer(int status, std::string_view body, const HeaderPairs& extra) {
  std::string out = textAnswer(11, status, body, true);
  std::string fields;
  for (const auto& [name, value] : extra) fields.append(name).append(": ").append(value) += "\r\n";
  // The fields go right after the status line, ahead of the rest of the head.
  out.insert(out.find("\r\n") + 2, fields);
  return out;
}

}  // namespace bgt::devservice
