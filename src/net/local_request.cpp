/*
 * Checks a request for the local server and builds its HTTP/1.1 head as a string, without I/O or
 * shared state. Validation has to come first, because requestHead copies the method, target and
 * header lines unchecked. The framing is an argument of its own, so a caller can start from
 * requestFraming and pass another one once it knows more about the body.
 */
#include "net/local_request.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/url.h"

namespace bgt {

namespace {

// True for the lines the transport writes itself.
bool framingHeader(std::string_view name) {
  return ascii::iequals(name, "Host") || ascii::iequals(name, "Content-Length") ||
         ascii::iequals(name, "Transfer-Encoding");
}

}  // namespace

Status validateLocalRequest(const LocalRequest& req) {
  if (!validHeaderName(req.Method)) return Error("invalid method");
  if (req.Target.empty()) return Error("invalid request target");
  for (char ch : req.Target) {
    // Unsigned, so bytes from 0x80 up compare as 128 to 255 and pass; as negative chars they would
    // fail the test below. A space or line break has to fail, since it would end the target early
    // in the request line.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return Error("invalid request target");
  }
  if (req.DialHost.empty() || req.DialPort <= 0 || req.DialPort > 65535) {
    return Error("invalid local address");
  }
  for (const auto& [name, value] : req.Headers) {
    if (!validHeaderName(name)) return Error(fmt("invalid header name [%s]", name));
    if (!validHeaderValue(value)) return Error(fmt("invalid header value [%s]", name));
  }
  // ContentLength is looked at for this kind alone; with the others it may hold any value.
  if (req.BodyKind == LocalBodyKind::Length && req.ContentLength < 0) {
    return Error("request body: negative length");
  }
  return {};
}

// The comparison is exact because HTTP methods are case-sensitive: "get" gives false.
bool probesBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

bool announcesEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string_view hostLineValue(std::string_view host) {
  for (char c : host) {
    // Colon and brackets allow a port and an IPv6 address, as in "[::1]:8080". One character
    // outside the set empties the whole value instead of being cut out.
    if (!isHostNameChar(c) && c != ':' && c != '[' && c != ']') return {};
  }
  return host;
}

Framing requestFraming(const LocalRequest& req) {
  switch (req.BodyKind) {
    case LocalBodyKind::None:
      return Framing::Empty;
    case LocalBodyKind::Length:
      return Framing::Length;
    case LocalBodyKind::Unknown:
      break;
  }
  return Framing::Chunked;
}

std::string requestHead(const LocalRequest& req, Framing framing) {
  std::string head;
  head.reserve(256);
  head.append(req.Method).append(" ").append(req.Target).append(" HTTP/1.1\r\n");
  // Written even when the value is empty, since HTTP/1.1 requires a Host line.
  head.append("Host: ").append(hostLineValue(req.Host)).append("\r\n");
  switch (framing) {
    case Framing::Empty:
      // A server may refuse a POST that states no length with 411, while a GET without a framing
      // line is understood to have no body.
      if (announcesEmptyBody(req.Method)) head.append("Content-Length: 0\r\n");
      break;
    case Framing::Length:
      head.append("Content-Length: ").append(std::to_string(req.ContentLength)).append("\r\n");
      break;
    case Framing::Chunked:
      head.append("Transfer-Encoding: chunked\r\n");
      break;
  }
  for (const auto& [name, value] : req.Headers) {
    // A second Content-Length or Transfer-Encoding beside the one written above could make the
    // server look for the body's end in the wrong place.
    if (framingHeader(name)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

bool saysClose(std::string_view value) {
  // For "keep-alive, Close" the first round compares "keep-alive", then drops it with its comma;
  // the second trims " Close" and matches. Whole tokens are compared, so "closed" does not count.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = ascii::trimAsciiSpace(value.substr(0, comma));
    if (ascii::iequals(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool requestSaysClose(const LocalRequest& req) {
  for (const auto& [name, value] : req.Headers) {
    if (ascii::iequals(name, "Connection") && saysClose(value)) return true;
  }
  return false;
}

}  // namespace bgt
