// Opening a WebSocket connection: the ws/wss URL, the upgrade request written
// byte for byte, the check of the server's answer (handshake.cpp, no I/O of
// its own), and ConnectWs, which does all of it over TCP and TLS and returns a
// WsConn in the client role (handshake_connect.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_syntax.h"
#include "base/ws_accept.h"
#include "net/buf_reader.h"
#include "net/cancel.h"
#include "net/loop.h"
#include "net/proxy.h"
#include "net/stream.h"
#include "net/timer_queue.h"
#include "net/tls_client.h"
#include "ws/ws_conn.h"

namespace bgt {

struct ConnectOptions {
  // Subprotocols to offer, most preferred first; empty: none offered.
  std::vector<std::string> Protocols;
  // Extra request headers in order; reserved names are skipped silently.
  HeaderPairs Headers;
  // The Host header; empty: the URL's host.
  std::string Host;
  // Limit for the whole handshake; zero or negative: 15 seconds.
  std::chrono::milliseconds Timeout{0};
  // Largest frame and message accepted; zero or negative: 64 MiB.
  int64_t MaxMessage = 0;
  // A PEM file of certificates trusted for wss besides the system's store
  // (tests, development services); empty: the system's store only. Not used
  // with Tls.
  std::string CAFile;
  // TLS settings for wss shared with other connections (trust or none, ALPN,
  // sessions resumed per server); null: CAFile's.
  std::shared_ptr<const TlsClientConfig> Tls;
  // The name sent as SNI and checked against the certificate for wss; empty:
  // the URL's host.
  std::string ServerName;
  // Cuts the handshake short (connect, TLS, request, answer) with the error
  // "cancelled" when cancelled; may be null. It has no effect on the
  // connection once ConnectWs returned it.
  std::shared_ptr<CancelToken> Cancel;
  // The HTTP proxy to reach the server through, with a CONNECT tunnel (and
  // Basic credentials when it has some); none: a direct connection. The
  // caller decides whether a target goes through it (chooseProxy).
  std::optional<ProxyURL> Proxy;
  // Runs the connection's close timer; null: the process-wide queue. Must
  // outlive the connection.
  TimerQueue* Timers = nullptr;
  // The loop the connection runs on; null: the process-wide loop. Must
  // outlive the connection.
  EventLoop* Loop = nullptr;
};

// A parsed ws or wss URL.
struct wsTarget {
  bool secure = false;
  std::string hostname;  // lower case, no brackets
  std::string port;      // decimal, default filled in
  std::string host;      // the Host header value
  std::string path;      // the request target, escaped, never empty
};

// The server's answer to the upgrade request, as far as the handshake looks
// at it.
struct wsAnswer {
  int status = 0;
  std::vector<std::string> accept;        // every Sec-WebSocket-Accept value
  std::vector<std::string> protocol;      // every Sec-WebSocket-Protocol value
  std::optional<std::string> extensions;  // the first Sec-WebSocket-Extensions value
  std::string body;                       // a refusal's body, at most kMaxHandshakeBody bytes
};

// The handshake time limit when the options give none.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{15};
// How much of a refusal's body a HandshakeError keeps.
inline constexpr size_t kMaxHandshakeBody = 4096;

// Parses a ws:// or wss:// URL. Errors: "not a websocket url: URL",
// "invalid url: URL".
Result<wsTarget> parseWsURL(std::string_view url);

// The upgrade request for `target` with `key` as Sec-WebSocket-Key. Errors
// for header names that are not tokens and values with control characters.
Result<std::string> wsRequest(const wsTarget& target, const ConnectOptions& options,
                              std::string_view key);

// Reads the answer to a GET upgrade request from `r`, skipping interim 1xx
// answers; bytes behind the head of a 101 answer stay in `r`. For other
// statuses the start of the body is read (until its end, the limit or an
// error). Errors: the stream's, "malformed HTTP response: ...".
Result<wsAnswer> readWsAnswer(BufReader& r);

// Checks an answer to an upgrade request sent with `key` and the `offered`
// subprotocols: status 101 (otherwise the handshakeError of the refusal), the
// accept value, a chosen subprotocol among those offered, no extensions.
// Returns the chosen subprotocol, if any.
Result<std::optional<std::string>> checkWsAnswer(const wsAnswer& answer, std::string_view key,
                                                 const std::vector<std::string>& offered);

// A fresh Sec-WebSocket-Key: 16 bytes of the cryptographic random source in
// base64.
Result<std::string> newHandshakeKey();

// A HandshakeError (ErrorKind::Handshake) for a refusal with `status` and the
// start of its `body` (repaired to valid UTF-8).
Error handshakeError(int status, std::string_view body);

using WsConnFn = std::function<void(Result<std::unique_ptr<WsConn>>)>;

// Opens a WebSocket connection on the options' loop: connects, runs TLS for
// wss, sends the upgrade request, reads and checks the answer, within the
// time limit or until the cancel token is cancelled. `done` runs once, on the
// loop (or at once, on this thread, for a URL or header that is refused
// before any network work), with a connection that is not started.
//
// With a proxy, the connection is made to the proxy, which is asked to
// CONNECT to the URL's host and port; TLS and the upgrade then run through
// that tunnel. The proxy's failures name it (shownProxy, never the
// password): "proxy URL: dial tcp ...: ..." of the dial's kind, "proxy URL:
// CONNECT host:port: 403 Forbidden", "... connection closed before an
// answer", "... no answer in time" (TimedOut), and for 407 the fatal errors
// of proxyRefusal.
void ConnectWsAsync(std::string_view url, const ConnectOptions& options, WsConnFn done);

// ConnectWsAsync for callers off the loop: blocks until it is done. Must not
// be called on the loop's thread.
Result<std::unique_ptr<WsConn>> ConnectWs(std::string_view url, const ConnectOptions& options);

}  // namespace bgt
