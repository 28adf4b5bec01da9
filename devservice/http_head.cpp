/*
 * Reads, checks and writes HTTP heads as text. headerPairs turns a raw request head into ordered
 * name and value pairs, and headProblem and headLimitStatus judge such pairs before the request
 * goes further. responseHead works the other way: it filters a list of pairs and writes the
 * framing fields anew. Both directions read Content-Length through contentLength, so a value
 * refused in a request is not written into a response either. No state is kept between calls.
 */
#include "devservice/http_head.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"
#include "protocol/frame.h"

namespace bgt::devservice {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// The value of a Content-Length field: digits only, and no more than fit.
std::optional<uint64_t> contentLength(std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), ascii::isDigit)) {
    return std::nullopt;
  }
  uint64_t n = 0;
  // Overflow comes back in ec rather than as a wrapped number, so 18446744073709551616 (two to the
  // 64th) gives nothing.
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

bool hopByHop(std::string_view lowerName) {
  static constexpr std::string_view names[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "te",         "trailer"};
  return std::find(std::begin(names), std::end(names), lowerName) != std::end(names);
}

std::string tunnelOfHost(std::string_view host, std::string_view domain) {
  std::string name = ascii::lower(host);
  // An empty port passes, since all_of holds for no characters. A bare [::1] is cut at its last
  // colon, and "1]" is not a port, so it names no tunnel.
  if (size_t colon = name.rfind(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(name).substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), ascii::isDigit)) return {};
    name.resize(colon);
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string dom = ascii::lower(domain);
  // With the domain example.test (12 characters), abc.example.test has 16 and a dot at index 3,
  // which leaves "abc". The length test comes first because it keeps that index from wrapping
  // below zero, and it also refuses an empty label.
  if (name.size() <= dom.size() + 1 || !name.ends_with(dom) ||
      name[name.size() - dom.size() - 1] != '.') {
    return {};
  }
  name.resize(name.size() - dom.size() - 1);
  if (name.find('.') != std::string::npos) return {};
  return name;
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is inclusive, and j + 1 steps past the end to stop the loop: for "a,b" i goes 0, 2,
  // 4. After a trailing comma i equals the size, which find and substr both accept.
  while (i <= value.size()) {
    size_t j = std::min(value.find(',', i), value.size());
    std::string_view item = trimOws(value.substr(i, j - i));
    if (!item.empty()) out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

HeaderPairs headerPairs(std::string_view head) {
  HeaderPairs h;
  size_t pos = head.find("\r\n");  // skip the request line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    // Must come before both continue statements, or a folded or colon-less line would be read
    // forever.
    pos = end;
    if ((line.front() == ' ' || line.front() == '\t') && !h.empty()) {
      // A folded continuation line belongs to the value before it.
      size_t b = line.find_first_not_of(" \t");
      if (b != std::string_view::npos) h.back().second.append(" ").append(line.substr(b));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    h.emplace_back(std::string(line.substr(0, colon)),
                   std::string(trimOws(line.substr(colon + 1))));
  }
  return h;
}

std::optional<std::string_view> headProblem(unsigned version, const HeaderPairs& headers) {
  int hosts = 0;
  // Kept apart from codings because an empty Transfer-Encoding adds no element but still has to be
  // refused.
  bool hasCoding = false;
  std::vector<std::string> codings;
  std::optional<uint64_t> length;
  for (const auto& [name, value] : headers) {
    std::string ln = ascii::lower(name);
    if (ln == "host") {
      ++hosts;
    } else if (ln == "transfer-encoding") {
      hasCoding = true;
      for (std::string& c : splitList(value)) codings.push_back(ascii::lower(c));
    } else if (ln == "content-length") {
      std::optional<uint64_t> n = contentLength(value);
      if (!n) return "Content-Length is not a plain number";
      // Repeated fields are compared as numbers: 5 and 5 pass, 5 and 6 do not.
      if (length && *length != *n) return "Content-Length values differ";
      length = n;
    }
  }
  if (hosts > 1) return "more than one Host header";
  if (hosts == 0 && version >= 11) return "no Host header";
  if (hasCoding) {
    if (version < 11) return "Transfer-Encoding in an HTTP/1.0 request";
    // The codings of all Transfer-Encoding fields are joined in order, so "gzip" and "chunked" on
    // two lines pass, while "chunked, gzip" and "chunked, chunked" fail.
    if (codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") != 1) {
      return "Transfer-Encoding does not end in chunked";
    }
    if (length) return "both Content-Length and Transfer-Encoding";
  }
  return std::nullopt;
}

int headLimitStatus(std::string_view method, std::string_view target, const HeaderPairs& h,
                    size_t frameSize) {
  if (jsLen(method) > 32) return 501;
  if (jsLen(target) > 8192) return 414;
  // frameSize must be at least kFrameHeaderSize, since the unsigned subtraction would wrap below
  // it.
  if (headerBytes(h) > kMaxHeaderUnits || frameSize - kFrameHeaderSize > kMaxJsonPayload) {
    return 431;
  }
  return 0;
}

ResponseHead responseHead(int status, const HeaderPairs& headers, bool noBody, bool close,
                          bool canChunk) {
  namespace http = boost::beast::http;
  ResponseHead r;
  r.text = fmt("HTTP/1.1 %d %s\r\n", status,
               std::string(http::obsolete_reason(static_cast<http::status>(status))));
  // Remembered to the end of the loop, because a good value after a bad one would fill r.length
  // again.
  bool badLength = false;
  for (const auto& [name, value] : headers) {
    if (!ascii::iequals(name, "content-length")) continue;
    std::optional<uint64_t> n = contentLength(value);
    if (!n || (r.length && *r.length != *n)) {
      badLength = true;
    } else {
      r.length = n;
    }
  }
  if (badLength) r.length.reset();
  for (const auto& [name, value] : headers) {
    std::string ln = ascii::lower(name);
    // Framing is this hop's business; unsafe names or values are dropped
    // rather than written into the visitor's response.
    if (hopByHop(ln) || ln == "content-length" || !validHeaderName(name) ||
        !validHeaderValue(value)) {
      continue;
    }
    r.text += name + ": " + value + "\r\n";
  }
  if (r.length) {
    r.text += fmt("Content-Length: %d\r\n", *r.length);
  } else if (canChunk && !noBody) {
    r.chunked = true;
    r.text += "Transfer-Encoding: chunked\r\n";
  }
  if (close) r.text += "Connection: close\r\n";
  r.text += "\r\n";
  // Has to follow the writing above: a HEAD answer that declares 1234 still shows the visitor
  // 1234, while the caller learns that no body bytes follow.
  if (noBody) r.length = 0;
  return r;
}

}  // namespace bgt::devservice
