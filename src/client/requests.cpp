/*
 * Turns a visitor's method, path and headers into a request the local server can be sent, or into
 * the first error found. buildLocalRequest leads: it checks the method and path, lets
 * requestHeaders choose the Host value and drop pairs, then checks the remaining pairs and turns
 * Content-Length into the body's framing. toLocalRequest hands the result to the transport's type,
 * while errCode shortens the error of a round trip that failed later.
 */
#include "client/requests.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "api/http_client.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/url.h"
#include "client/streams.h"
#include "net/local_request.h"

namespace bgt {

namespace {

// Characters a URL path may hold as they are (percent escapes aside).
bool pathChar(char c) {
  return ascii::isAlpha(c) || ascii::isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:@/[]").find(c) != std::string_view::npos;
}

// Characters besides letters and digits left as they are when a decoded
// path is encoded again.
constexpr std::string_view kKeptWhenEncoding = "-_.~$&+,/:;=@";

// "/" followed by `rest`.
std::string rootWith(std::string_view rest) {
  std::string out;
  out.reserve(rest.size() + 1);
  out.push_back('/');
  out.append(rest);
  return out;
}

// A path that begins with "//" (which a URL parser would take for an
// authority): sent as received when it is a valid URL path, otherwise
// decoded and encoded again, or "/" when its escapes do not decode.
std::string doubleSlashTarget(std::string_view target) {
  // The query is split off with its "?" and goes out as received; without one, q is npos and path
  // is the whole target.
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  // Decoding comes before the character check, which would let a broken escape through: "//a%zz?x"
  // becomes "/?x" here.
  std::optional<std::string> decoded = percentDecode(path);
  if (!decoded) return rootWith(query);
  // The hex digits of an escape are path characters themselves.
  if (std::all_of(path.begin(), path.end(), [](char c) { return c == '%' || pathChar(c); })) {
    return std::string(target);
  }
  // Reached when a character has no place in a path: //a"b?x goes out as //a%22b?x.
  return percentEncode(*decoded, kKeptWhenEncoding) + std::string(query);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  // Set at the start and after each "-", so "x-FOO-id" becomes "X-Foo-Id". A letter already upper
  // case there passes through both branches unchanged.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = ascii::lower(c);
    }
    upper = c == '-';
  }
  return out;
}

std::string localHostHeader(const std::string& host, int port) {
  std::string h = host;
  if (h == "127.0.0.1" || h == "::1" || h == "[::1]") h = "localhost";
  return fmt("%s:%d", h, port);
}

std::string joinHostPort(const std::string& host, int port) {
  // A colon marks a bare IPv6 address: "::1" and 3000 give "[::1]:3000". Pass the host without
  // brackets, or it gets a second pair.
  if (host.find(':') != std::string::npos) return fmt("[%s]:%d", host, port);
  return fmt("%s:%d", host, port);
}

// Methods and header names share HTTP's token grammar, so one check serves both.
bool validMethod(std::string_view method) { return validHeaderName(method); }

ForwardedHeaders requestHeaders(const ClientOptions& opts, const HeaderPairs& headers) {
  ForwardedHeaders out;
  std::string visitorHost;
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "host")) {
      // With several Host pairs the last one counts.
      visitorHost = value;
      continue;
    }
    // Hop-by-hop headers describe the visitor's connection, not the one to the local server.
    if (hopByHop(name)) continue;
    out.pairs.emplace_back(name, value);
  }
  // A missing or empty visitor Host falls back to the local one even in preserve mode.
  if (opts.HostHeader == "preserve" && !visitorHost.empty()) {
    out.host = visitorHost;
  } else {
    out.host = localHostHeader(opts.Host, opts.Port);
  }
  return out;
}

std::string errCode(const Error& err) {
  // Matched by message text, Unix wording first and Windows wording second where a row has both.
  // The first row that matches wins, and needles must be lower case because the message is lowered
  // before the search.
  static const std::pair<std::vector<const char*>, const char*> kCodes[] = {
      {{"connection refused", "actively refused"}, "ECONNREFUSED"},
      {{"connection reset", "forcibly closed"}, "ECONNRESET"},
      {{"no such host"}, "ENOTFOUND"},
      {{"timeout", "timed out"}, "ETIMEDOUT"},
      {{"network is unreachable"}, "ENETUNREACH"},
      {{"host is unreachable"}, "EHOSTUNREACH"},
  };
  const std::string text = ascii::lower(err.message());
  for (const auto& [needles, code] : kCodes) {
    for (const char* n : needles) {
      if (text.find(n) != std::string::npos) return code;
    }
  }
  return unwrapURLError(err).message();
}

Result<BuiltRequest> buildLocalRequest(const ClientOptions& opts, const std::string& method,
                                       const std::string& path, const HeaderPairs& headers) {
  BuiltRequest r;
  if (!validMethod(method)) {
    return Error(fmt("Method must be a valid HTTP token [\"%s\"]", method));
  }
  r.method = method;

  // An empty path becomes "/", and "a?b" becomes "/a?b".
  std::string target = (path.empty() || path[0] != '/') ? rootWith(path) : path;
  for (char c : target) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below. Spaces
    // and line breaks must be refused because they would split the request line.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return Error("Request path contains unescaped characters");
  }

  ForwardedHeaders fh = requestHeaders(opts, headers);
  if (!validHeaderValue(fh.host)) return Error("Invalid character in header content [\"Host\"]");
  r.host = hostLineValue(fh.host);  // empty when a character has no place in it

  std::string dialHost = opts.Host;
  // Brackets belong to the written form of an IPv6 address, not to the address dialled: "[::1]"
  // becomes "::1".
  if (!dialHost.empty() && dialHost.front() == '[') dialHost.erase(0, 1);
  if (!dialHost.empty() && dialHost.back() == ']') dialHost.pop_back();
  r.dialHost = dialHost;
  r.dialPort = opts.Port;
  r.target = target.rfind("//", 0) == 0 ? doubleSlashTarget(target) : target;

  // Unset means no Content-Length came, which is framed differently from a length of 0.
  std::optional<int64_t> length;
  for (const auto& [name, value] : fh.pairs) {
    if (!validHeaderName(name)) {
      return Error(fmt("Header name must be a valid HTTP token [\"%s\"]", name));
    }
    if (!validHeaderValue(value)) {
      return Error(fmt("Invalid character in header content [\"%s\"]", name));
    }
    std::string canon = canonicalHeaderName(name);
    // An exact comparison is enough, since the name is already canonical.
    if (canon == "Content-Length") {
      std::string_view v = ascii::trimAsciiSpace(value);
      int64_t n = -1;
      // The number must fill the whole trimmed value: " 42 " gives 42, while "+5", "4x", "-1" and
      // a value too large for int64_t are refused.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) {
        return Error("Invalid Content-Length");
      }
      length = n;
      // The length travels in contentLength, so the pair is left out of the headers.
      continue;
    }
    r.headers.emplace_back(std::move(canon), value);
  }
  if (!length) {
    r.bodyKind = LocalBodyKind::Unknown;
  } else if (*length == 0) {
    r.bodyKind = LocalBodyKind::None;
  } else {
    r.bodyKind = LocalBodyKind::Length;
    r.contentLength = *length;
  }
  return r;
}

// Takes the built request by value and moves its strings and headers out, so a caller that is done
// with it can pass it with std::move and avoid copies.
LocalRequest toLocalRequest(BuiltRequest built) {
  LocalRequest req;
  req.Method = std::move(built.method);
  req.Target = std::move(built.target);
  req.DialHost = std::move(built.dialHost);
  req.DialPort = built.dialPort;
  req.Host = std::move(built.host);
  req.Headers = std::move(built.headers);
  req.BodyKind = built.bodyKind;
  req.ContentLength = built.contentLength;
  return req;
}

}  // namespace bgt
