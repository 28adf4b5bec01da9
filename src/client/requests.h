// The visitor's request as the local server gets it: the Host value, the
// headers that pass, the checks of method, path and headers, and the body's
// framing. Pure functions; the Client runs the request (requests.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_syntax.h"
#include "client/options.h"
#include "net/local_request.h"

namespace bgt {

// The Host value for the local server and the visitor's pairs that pass:
// Host pairs and hop-by-hop pairs stay behind, the rest keep their order and
// names.
struct ForwardedHeaders {
  std::string host;
  HeaderPairs pairs;
};
ForwardedHeaders requestHeaders(const ClientOptions& opts, const HeaderPairs& headers);

// The Host value of the rewrite mode: "localhost" for the loopback
// addresses, any other host unchanged (brackets included), then ":" and the
// port.
std::string localHostHeader(const std::string& host, int port);

// The authority of the local address: "[host]:port" for a host with ":",
// "host:port" otherwise.
std::string joinHostPort(const std::string& host, int port);

// `name` in canonical form: the first letter and every letter after a "-"
// upper case, the other letters lower case.
std::string canonicalHeaderName(std::string_view name);

// True when `method` is an HTTP token.
bool validMethod(std::string_view method);

// A short code for a failed local round trip (ECONNREFUSED, ECONNRESET,
// ENOTFOUND, ETIMEDOUT, ENETUNREACH, EHOSTUNREACH), or the cause's message.
std::string errCode(const Error& err);

// A request for the local server, checked and framed.
struct BuiltRequest {
  std::string method;
  std::string target;    // request-target, byte for byte
  std::string host;      // Host value
  std::string dialHost;  // host to connect to, without brackets
  int dialPort = 0;
  HeaderPairs headers;  // canonical names, in order; no Content-Length
  LocalBodyKind bodyKind = LocalBodyKind::Unknown;
  int64_t contentLength = 0;  // for LocalBodyKind::Length
};

// Checks and builds the local request for a visitor's method, path and
// headers. Errors carry the message the 400 page quotes.
Result<BuiltRequest> buildLocalRequest(const ClientOptions& opts, const std::string& method,
                                       const std::string& path, const HeaderPairs& headers);

// The transport's request for a built one.
LocalRequest toLocalRequest(BuiltRequest built);

}  // namespace bgt
