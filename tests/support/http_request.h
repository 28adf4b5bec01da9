// HTTP requests from tests over libcurl, without proxies: to a service's REST
// and admin APIs, and as a visitor of a tunnel.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bgt::test {

// An HTTP answer, or the transport error when none came.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string headers;  // the raw head as received
  std::string error;    // transport error, empty when an answer came
  // The body as JSON; null when it is not JSON.
  nlohmann::json jsonBody() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  // "host:port:127.0.0.1:port" pairs for CURLOPT_CONNECT_TO.
  std::vector<std::string> connectTo;
  std::string caFile;    // trust this CA (TLS tests)
  bool chunked = false;  // send the body with chunked transfer coding
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// One exchange; every wait is bounded by `req.timeout`.
HttpAnswer httpRequest(const HttpRequest& req);

}  // namespace bgt::test
