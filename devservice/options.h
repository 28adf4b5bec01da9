// Command line of the development tunnel service: the listeners, TLS, API keys,
// tunnel settings and the ready file, with the help text that documents them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/error.h"

namespace bgt::devservice {

// A listening address: host (IPv6 without brackets) and port; port 0 asks the
// system for a free port.
struct ListenAddr {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

// The service's settings.
struct Options {
  ListenAddr api{"127.0.0.1", 8700};
  ListenAddr pub{"127.0.0.1", 8701};
  // The CONNECT proxy listener; none unless asked for.
  std::optional<ListenAddr> proxy;
  // "user:password" the proxy requires in Proxy-Authorization (Basic); empty:
  // no authentication.
  std::string proxyAuth;
  std::string tlsCert;  // PEM certificate chain; with tlsKey switches both listeners to TLS
  std::string tlsKey;   // PEM private key
  std::string domain;   // tunnel domain; empty: the build's development domain
  std::vector<std::string> keys;  // accepted API keys; empty: any well-formed key
  int maxTunnels = 5;             // live tunnels per key
  std::chrono::milliseconds randomTTL{2 * 60 * 60 * 1000};  // lifetime of a random tunnel
  std::string minClient = build::kVersion;  // "minClient" of Ready: the client's own version
  std::string readyFile;                    // written once both listeners are bound
  // A connection that sends nothing (or takes nothing) for this long is
  // closed; the service's waits for a tunnel client do not count.
  std::chrono::milliseconds idleTimeout{120 * 1000};
  // A request head must arrive whole within this long of its first byte.
  std::chrono::milliseconds headerTimeout{30 * 1000};
  // Open connections per listener, WebSocket sessions included; past it new
  // connections are refused (HTTP 503 without TLS, closed with it).
  int maxConnections = 256;
  // A visitor WebSocket without a message either way for this long is closed
  // (1001), and so is one that leaves a ping unanswered for wsPongTimeout;
  // a ping goes to each visitor every wsPingInterval. The last two have no
  // command-line option: tests shorten them.
  std::chrono::milliseconds wsIdleTimeout{10 * 60 * 1000};
  std::chrono::milliseconds wsPingInterval{30 * 1000};
  std::chrono::milliseconds wsPongTimeout{60 * 1000};
  bool help = false;
};

// Parses the arguments after the program name. Errors are usage errors whose
// message names the bad argument. Reads the keys file when one is given.
Result<Options> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string helpText();

// Parses a duration such as "90s", "1500ms", "2h", "30m" or a bare number of
// seconds. Errors for anything else, and for zero or negative values.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// Parses "host:port", "[v6]:port" or a bare port (host 127.0.0.1).
Result<ListenAddr> parseListenAddr(std::string_view text);

// True when `key` has the API key format: "bgt_" and 16 to 128 of
// [A-Za-z0-9_-].
bool wellFormedKey(std::string_view key);

}  // namespace bgt::devservice
