// A request for the user's local server and the pure rules that put it on
// the wire: which requests are valid, how the body is framed, what the head
// says, and whether the answer may leave the connection for another request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_syntax.h"

namespace bgt {

// What a request says about its body: none, one of a known length, or one
// that runs until it ends.
enum class LocalBodyKind {
  None,     // no body
  Length,   // exactly ContentLength bytes
  Unknown,  // a body until its end, sent chunked (see requestFraming)
};

// One request for the local server.
struct LocalRequest {
  std::string Method;    // a token, sent as given
  std::string Target;    // the request-target (path and query), sent byte for byte
  std::string DialHost;  // the host to connect to; an IPv6 address without brackets
  int DialPort = 0;
  // The Host header value. A value holding any character but ASCII letters,
  // digits and !$%&'()*+,-.:;=[]_~ goes out as an empty Host line.
  std::string Host;
  // Further header lines, written in this order with names as given. Lines
  // named Host, Content-Length or Transfer-Encoding are not written: the
  // transport frames the request itself.
  HeaderPairs Headers;
  LocalBodyKind BodyKind = LocalBodyKind::None;
  int64_t ContentLength = 0;  // for LocalBodyKind::Length; not negative
};

// How the request body goes out.
enum class Framing { Empty, Length, Chunked };

// Nothing, or why `req` cannot be sent: "invalid method", "invalid request
// target", "invalid local address", "invalid header name [NAME]", "invalid
// header value [NAME]", "request body: negative length".
Status validateLocalRequest(const LocalRequest& req);

// True for the methods whose requests usually have no body (GET, HEAD,
// DELETE, OPTIONS, PROPFIND, SEARCH): a body of unknown length is first
// given a moment to show that it is empty, and then goes without framing.
bool probesBody(std::string_view method);

// True for the methods whose requests announce an empty body with
// "Content-Length: 0" (POST, PUT, PATCH).
bool announcesEmptyBody(std::string_view method);

// The Host line's value: `host` unless it holds a character that has no
// place in a host and port, which would make the line ambiguous or unsafe;
// then empty.
std::string_view hostLineValue(std::string_view host);

// The framing a request's body kind gets before any probe: None is Empty,
// Length is Length, Unknown is Chunked.
Framing requestFraming(const LocalRequest& req);

// The request head: "METHOD target HTTP/1.1", the Host line, the framing
// line, the request's own lines (without framing lines), the empty line.
std::string requestHead(const LocalRequest& req, Framing framing);

// True when a Connection header value holds the token "close".
bool saysClose(std::string_view value);

// True when the request asks the server to close the connection after it.
bool requestSaysClose(const LocalRequest& req);

}  // namespace bgt
