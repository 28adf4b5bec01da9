// The HTTP client of the service's REST API: one request, one answer, with a
// deadline over the whole exchange and a cap on the answer body. Abstract so
// that the run logic can be tested with fakes; HttpClient::curl() is the real
// one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http_syntax.h"
#include "net/proxy.h"

namespace bgt {

// One REST request.
struct HttpRequest {
  std::string Method;               // "GET", "POST", "DELETE", ...
  std::string URL;                  // absolute http or https URL
  HeaderPairs Headers;              // sent exactly as given, nothing added
  std::optional<std::string> Body;  // none: no body at all
  // The deadline of the whole exchange: connecting, sending, waiting and
  // reading the answer.
  std::chrono::milliseconds Timeout{20000};
  // Body bytes kept; the rest of a longer body is dropped without notice.
  size_t MaxBody = 4 * 1024 * 1024;
};

// The response to one REST request, whatever its status: the status and the
// body bytes kept.
struct HttpResponse {
  int Status = 0;
  std::string Body;
};

// Thread safety: implementations are safe for concurrent use.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `req` and reads the answer. No redirects are followed. An exchange
  // that gets no answer fails with an ErrorKind::Request error whose text
  // names the method and the URL and which wraps the cause ("connection
  // refused", "no such host", "timed out", "certificate verify failed:
  // ...", and for a proxy "proxy URL: ..." as ConnectWsAsync says it).
  virtual Result<HttpResponse> Do(const HttpRequest& req) = 0;

  // The client over libcurl. `proxy` chooses the proxy of each request: a
  // chosen one is used with a CONNECT tunnel for http and https alike (and
  // its Basic credentials); with none, or without a chooser, requests go
  // direct. Proxies in the environment are never read by libcurl itself.
  static std::unique_ptr<HttpClient> curl(ProxyChooser proxy = nullptr);
};

// The cause of a failed request: the error an ErrorKind::Request error wraps,
// or `err` itself when it is not one.
Error unwrapURLError(const Error& err);

}  // namespace bgt
