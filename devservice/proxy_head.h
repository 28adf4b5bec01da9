// The HTTP/1.1 of the proxy listener: the CONNECT request head it reads, the
// Basic credentials it checks and the answers it writes. Pure functions over
// text; no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_syntax.h"

namespace bgt::devservice {

// The answer that opens a tunnel.
inline constexpr std::string_view kTunnelEstablished =
    "HTTP/1.1 200 Connection established\r\n\r\n";

// The proxy's challenge when it requires credentials.
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"devservice\"";

// What a request head asks of the proxy.
struct ConnectRequest {
  // 0 for a CONNECT to open; otherwise the status to refuse the head with:
  // 400 for a head that is malformed or names no host:port, 405 for any
  // other method.
  int status = 0;
  std::string_view problem;  // why it is refused, for the answer's body
  std::string host;          // an IPv6 address without its brackets
  uint16_t port = 0;
  // The target as the status counts it: the host lower-cased, an IPv6
  // address in brackets, ":" and the port.
  std::string target;
  // The Proxy-Authorization value, when the head has one.
  std::optional<std::string> authorization;
};

// Reads a request head, request line to blank line (complete and without
// bare line feeds: the head reader checked that). The request line must be
// "METHOD SP TARGET SP HTTP/1.x" with single spaces, every field line
// "name: value" with a token name; a folded line, a repeated
// Proxy-Authorization or a CONNECT target other than host:port (port 1 to
// 65535) is malformed.
ConnectRequest parseConnect(std::string_view head);

// True when `authorization` is "Basic <base64>" (the scheme in any letter
// case) whose decoded text is exactly `userPassword`.
bool basicCredentialsMatch(std::string_view authorization, std::string_view userPassword);

// A plain-text answer of the proxy that closes the connection, with the
// fields of `extra` after the status line.
std::string proxyAnswer(int status, std::string_view body, const HeaderPairs& extra = {});

}  // namespace bgt::devservice
