// HttpClient over libcurl: one easy handle per request, so that concurrent
// requests share nothing but the library's global state, which is set up
// once.

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/http_syntax.h"
#include "base/url.h"
#include "net/proxy.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace bgt {

namespace {

// curl_global_init is not safe to call from several threads at once; every
// request goes through this first. The library stays initialised for the life
// of the process.
bool globalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the answer body goes: at most `max` bytes are kept. The first byte
// past the cap ends the transfer (a server that streams without end would
// otherwise hold the request until its deadline); `cut` tells that ending
// apart from a real write failure.
struct BodySink {
  std::string body;
  size_t max = 0;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* sink = static_cast<BodySink*>(p);
  const size_t len = size * n;
  const size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->cut = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

// What a refused CONNECT's error needs of the proxy's answer: the reason of
// its status line and its Proxy-Authenticate values. curl hands the header
// lines of the CONNECT answer to the header callback as well as the
// server's; only a refused CONNECT reads them, and then the proxy's are the
// only ones.
struct ProxyAnswer {
  std::string reason;
  std::vector<std::string> authenticate;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* answer = static_cast<ProxyAnswer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 407 Proxy Authentication Required": a new answer.
    answer->authenticate.clear();
    answer->reason.clear();
    size_t code = line.find(' ');
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) answer->reason = std::string(line.substr(reason + 1));
  } else if (size_t colon = line.find(':');
             colon != std::string_view::npos &&
             ascii::iequals(line.substr(0, colon), "Proxy-Authenticate")) {
    answer->authenticate.emplace_back(ascii::trimAsciiSpace(line.substr(colon + 1)));
  }
  return len;
}

// host:port of an http or https URL, as CONNECT names it.
std::string connectTarget(const std::string& url) {
  Result<ParsedURL> u = parseURL(url);
  if (!u.ok()) return url;
  std::string port = !u->port.empty() ? u->port : u->scheme == "https" ? "443" : "80";
  return connectAuthority(ascii::lower(u->host), port);
}

bool hasHeader(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii::iequals(h.first, name); });
}

// The request's headers in curl's form, plus the removal of the headers curl
// would otherwise add on its own, so that what goes on the wire is what the
// caller gave (and Host, and Content-Length with a body).
Result<HeaderList> headerList(const HttpRequest& req) {
  HeaderList list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.Headers) {
    if (!validHeaderName(name) || !validHeaderValue(value)) {
      return Error(fmt("invalid header %q", name));
    }
    // "Name:" alone would tell curl to remove the header; "Name;" sends it
    // with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return Error("out of memory");
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(req.Headers, name) && !add(std::string(name) + ":")) {
      return Error("out of memory");
    }
  }
  return list;
}

// The cause of a failed transfer in plain words, with the kind callers test
// for.
Error transferError(CURL* h, CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("no such host", ErrorKind::NoSuchHost);
    case CURLE_OPERATION_TIMEDOUT:
      return timeoutError();
    case CURLE_PEER_FAILED_VERIFICATION: {
      // curl's texts: "SSL certificate problem: <reason>" and "SSL: <reason>".
      for (std::string_view prefix : {"SSL certificate problem: ", "SSL: "}) {
        if (std::string_view(text).substr(0, prefix.size()) == prefix) {
          text.erase(0, prefix.size());
          break;
        }
      }
      return Error("certificate verify failed: " + ascii::lower(text));
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // The system's reason, in the words the rest of the program uses for
      // it, when it is one of those callers tell apart.
      long osErr = 0;  // NOLINT(runtime/int): curl's type
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
      if (osErr != 0) {
        Error e = netError("", static_cast<int>(osErr));
        if (e.cause() != nullptr) return *e.cause();
      }
      break;
    }
    default:
      break;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(ascii::lower(text));
}

// The failure of a transfer through `proxy`. Until the proxy said yes to the
// CONNECT (its status is 0 before an answer) every failure is the proxy's;
// after that, the server's.
Error proxyTransferError(CURL* h, CURLcode code, const char* errbuf, const ProxyURL& proxy,
                         const std::string& url, const ProxyAnswer& answer) {
  long connectCode = 0;  // NOLINT(runtime/int): curl's type
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 200 && connectCode <= 299) return transferError(h, code, errbuf);
  const std::string authority = connectTarget(url);
  if (connectCode != 0) {
    return proxyRefusal(proxy, authority, static_cast<int>(connectCode), answer.reason,
                        answer.authenticate);
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return proxyError(proxy,
                        Error("no such host", ErrorKind::NoSuchHost).wrap("lookup " + proxy.Host));
    case CURLE_OPERATION_TIMEDOUT:
      return proxyError(proxy, timeoutError());
    case CURLE_COULDNT_CONNECT:
      return proxyError(proxy, transferError(h, code, errbuf));
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      Error cause = transferError(h, code, errbuf);
      if (cause.is(ErrorKind::Plain)) cause = Error("connection closed before an answer");
      return proxyError(proxy, cause.wrap("CONNECT " + authority, cause.kind()));
    }
    default:
      return proxyError(proxy, transferError(h, code, errbuf));
  }
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(ProxyChooser proxy) : proxy_(std::move(proxy)) {}

  Result<HttpResponse> Do(const HttpRequest& req) override {
    // The URL never carries the key (it goes in a header), so naming it in
    // the error is safe.
    const std::string what = fmt("%s %q", req.Method, req.URL);
    auto fail = [&](const Error& cause) { return cause.wrap(what, ErrorKind::Request); };

    if (!globalInit()) return fail(Error("cannot initialise libcurl"));
    // A method is a token: anything else could split the request line.
    if (!validHeaderName(req.Method)) return fail(Error("invalid method"));
    Result<HeaderList> headers = headerList(req);
    if (!headers) return fail(headers.error());
    std::optional<ProxyURL> proxy;
    if (proxy_) {
      Result<std::optional<ProxyURL>> chosen = proxy_(req.URL);
      if (!chosen) return fail(chosen.error());
      proxy = std::move(*chosen);
    }

    EasyHandle h(curl_easy_init());
    if (!h) return fail(Error("cannot initialise libcurl"));
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink sink;
    sink.max = req.MaxBody;

    // A zero time-out means "none" to curl; a request always has a deadline.
    const long timeoutMs = static_cast<long>(  // NOLINT(runtime/int): curl's type
        std::clamp<int64_t>(req.Timeout.count(), 1, INT32_MAX));

    bool set = true;
    auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(c, o, v) == CURLE_OK; };
    opt(CURLOPT_ERRORBUFFER, errbuf);
    opt(CURLOPT_VERBOSE, 0L);  // the verbose trace would print the Authorization header
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_NOPROGRESS, 1L);
    if (curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str()) != CURLE_OK) {
      return fail(Error("invalid URL"));
    }
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    ProxyAnswer proxyAnswer;
    if (proxy) {
      // Every request through the proxy is a CONNECT tunnel, plain http
      // too; an empty exemption list keeps curl from reading NO_PROXY.
      opt(CURLOPT_PROXY, proxyAddress(*proxy).c_str());
      opt(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));  // NOLINT(runtime/int)
      opt(CURLOPT_HTTPPROXYTUNNEL, 1L);
      opt(CURLOPT_NOPROXY, "");
      opt(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));  // NOLINT(runtime/int)
      if (proxy->HasCredentials) {
        opt(CURLOPT_PROXYUSERNAME, proxy->User.c_str());
        opt(CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
      }
      opt(CURLOPT_HEADERFUNCTION, &onHeader);
      opt(CURLOPT_HEADERDATA, static_cast<void*>(&proxyAnswer));
    } else {
      // Proxies from the environment (http_proxy, HTTPS_PROXY, ...) are not
      // used: an empty proxy switches them off, and "*" exempts every host.
      opt(CURLOPT_PROXY, "");
      opt(CURLOPT_NOPROXY, "*");
    }
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // NOLINT
    opt(CURLOPT_TIMEOUT_MS, timeoutMs);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));  // NOLINT
    // The trust store: curl's built-in bundle unless the environment names
    // another, as for every other TLS connection of the program.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      opt(CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      opt(CURLOPT_CAPATH, dir);
    }
    opt(CURLOPT_HTTPHEADER, headers->get());
    opt(CURLOPT_WRITEFUNCTION, &onBody);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&sink));

    if (req.Method == "HEAD") {
      opt(CURLOPT_NOBODY, 1L);
    } else {
      opt(CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (req.Body) {
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      opt(CURLOPT_POSTFIELDS, req.Body->data());
    }
    if (!set) return fail(Error("cannot set up the request"));

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
      if (proxy) return fail(proxyTransferError(c, rc, errbuf, *proxy, req.URL, proxyAnswer));
      return fail(transferError(c, rc, errbuf));
    }
    long status = 0;  // NOLINT(runtime/int): curl's type
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse answer;
    answer.Status = static_cast<int>(status);
    answer.Body = std::move(sink.body);
    return answer;
  }

 private:
  const ProxyChooser proxy_;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::curl(ProxyChooser proxy) {
  return std::make_unique<CurlClient>(std::move(proxy));
}

}  // namespace bgt
