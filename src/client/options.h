// What a tunnel run is started with.
#pragma once

#include <string>

namespace bgt {

// The options of one tunnel run, fixed for the life of the client.
//
// Thread safety: a plain value; distinct objects: safe, shared objects: unsafe.
struct ClientOptions {
  std::string API;                     // API origin, normalised by the command line
  std::string Key;                     // the API key; never printed
  int Port = 0;                        // local port, 1 to 65535
  std::string Host = "127.0.0.1";      // local host, an IPv6 address possibly in brackets
  std::string HostHeader = "rewrite";  // "rewrite" or "preserve"
  std::string Name;                    // reserved tunnel name to create, or empty
  std::string TunnelID;                // existing tunnel to attach to, or empty
  bool Quiet = false;                  // no per-request log lines
  bool LogJSON = false;                // request log and announcement as JSON lines
  bool ColorOut = false;               // the text request log's statuses in colour
  std::string InspectURL;              // the inspector's address, announced; empty when off
  bool UpstreamTLS = false;            // the local server speaks https
  int64_t WaitLocalMs = 0;             // how long a refused local dial is retried
  std::string UpstreamSNI;             // the name sent and checked for https; empty: Host
  std::string BasicAuth;               // USER:PASSWORD asked of visitors, or empty; never printed
};

}  // namespace bgt
