// Fuzzes parseWsURL and the upgrade request built from what it returns.
//
// The input is a URL, then optionally NUL-separated header names and values
// for the request. For every URL that parseWsURL accepts:
//  - its normal form (scheme, Host value, request target) parses to the same
//    target;
//  - the request is "GET <target> HTTP/1.1", one Host line with the target's
//    Host value, the caller's headers that are kept, the four handshake lines
//    once each, and one blank line at the very end: no line break, NUL or
//    space gets into the request line or a header from the URL, and no header
//    of the caller's adds a line of its own or replaces one of the handshake.
// A request is refused only for a header of the caller's that is not a token
// name with a value free of control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ws/handshake.h"

namespace {

using namespace bgt;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

[[noreturn]] void fail(const char* what, std::string_view url) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(url.size()), url.data());
  std::abort();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

bool fieldValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool visible(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void checkTarget(const wsTarget& t, std::string_view url) {
  if (t.hostname.empty()) fail("empty hostname", url);
  for (char c : t.hostname) {
    if (c >= 'A' && c <= 'Z') fail("hostname not lower case", url);
  }
  if (t.port.empty() || t.port.size() > 5 ||
      t.port.find_first_not_of("0123456789") != std::string::npos ||
      (t.port.size() > 1 && t.port[0] == '0') || std::stoi(t.port) > 65535) {
    fail("port", url);
  }
  if (t.path.empty() || t.path[0] != '/' || !visible(t.path)) fail("request target", url);
  if (t.path.find('#') != std::string::npos) fail("fragment in the request target", url);
  if (t.host.empty() || !fieldValue(t.host) || t.host.find(' ') != std::string::npos) {
    fail("Host value", url);
  }
}

void checkNormalForm(const wsTarget& t, std::string_view url) {
  std::string normal = (t.secure ? "wss://" : "ws://") + t.host + t.path;
  Result<wsTarget> again = parseWsURL(normal);
  if (!again.ok()) fail("the normal form is refused", url);
  if (again->secure != t.secure || again->hostname != t.hostname || again->port != t.port ||
      again->host != t.host || again->path != t.path) {
    fail("the normal form parses to another target", url);
  }
}

// The lines of a request head without their CR LF; fails when a CR, LF or
// NUL stands anywhere but in the line ends, or the head does not end with
// exactly one blank line.
std::vector<std::string_view> headLines(std::string_view req, std::string_view url) {
  if (req.size() < 4 || req.substr(req.size() - 4) != "\r\n\r\n") fail("head end", url);
  std::vector<std::string_view> lines;
  std::string_view rest = req.substr(0, req.size() - 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) fail("a line without CR LF", url);
    std::string_view line = rest.substr(0, end);
    if (line.empty()) fail("a blank line inside the head", url);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      fail("CR, LF or NUL inside a line", url);
    }
    lines.push_back(line);
    rest.remove_prefix(end + 2);
  }
  return lines;
}

void checkRequest(const wsTarget& t, const ConnectOptions& o, const std::string& req,
                  std::string_view url) {
  std::vector<std::string_view> lines = headLines(req, url);
  if (lines.size() < 6 || lines[0] != "GET " + t.path + " HTTP/1.1") fail("request line", url);
  size_t limit = 6 + o.Headers.size();
  if (lines.size() > limit) fail("more lines than headers", url);
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(": ");
    if (colon == std::string_view::npos || !token(lines[i].substr(0, colon))) {
      fail("a header line that is not name: value", url);
    }
    fields.emplace_back(lines[i].substr(0, colon), lines[i].substr(colon + 2));
  }
  const std::pair<std::string_view, std::string> once[] = {
      {"Host", t.host},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", std::string(kKey)},
  };
  for (const auto& [name, value] : once) {
    int count = 0;
    for (const auto& [n, v] : fields) {
      if (!iequals(n, name)) continue;
      count++;
      if (v != value) fail("a handshake header with another value", url);
    }
    if (count != 1) fail("a handshake header not there exactly once", url);
  }
  if (fields[0].first != "Host") fail("Host is not the first header", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view url = input.substr(0, nul);
  Result<wsTarget> t = parseWsURL(url);
  if (!t.ok()) return 0;
  checkTarget(*t, url);
  checkNormalForm(*t, url);

  ConnectOptions o;
  Result<std::string> plain = wsRequest(*t, o, kKey);
  if (!plain.ok()) fail("the request for an accepted URL is refused", url);
  checkRequest(*t, o, *plain, url);

  if (nul == std::string_view::npos) return 0;
  std::string_view rest = input.substr(nul + 1);
  bool allValid = true;
  while (!rest.empty()) {
    size_t a = rest.find('\0');
    std::string_view name = rest.substr(0, a);
    std::string_view value;
    if (a != std::string_view::npos) {
      rest.remove_prefix(a + 1);
      size_t b = rest.find('\0');
      value = rest.substr(0, b);
      rest = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
    } else {
      rest = {};
    }
    o.Headers.emplace_back(std::string(name), std::string(value));
    allValid = allValid && token(name) && fieldValue(value);
  }
  Result<std::string> req = wsRequest(*t, o, kKey);
  if (!req.ok()) {
    if (allValid) fail("valid headers refused", url);
    return 0;
  }
  checkRequest(*t, o, *req, url);
  return 0;
}
