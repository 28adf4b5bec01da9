// Fuzzes the URL splitter and the --api origin normaliser.
//
// A URL the splitter accepts is put together again from its parts; that text
// must split into the same parts. The parts hold no space or control byte, a
// port is digits, and a host in brackets is an IPv6 address by the system's
// own address parser, which the splitter's IPv6 check must agree with on any
// text. An origin that apiOrigin returns must come back unchanged from it.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "args/args.h"
#include "base/url.h"

namespace {

using namespace bgt;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool isSystemIPv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char addr[16];
  return inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

bool clean(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool cleanPart(const std::optional<std::string>& s) { return !s || clean(std::string_view(*s)); }

// The text of `u`: every part as the splitter keeps it, in its place.
std::string compose(const ParsedURL& u) {
  std::string out = u.scheme + ":";
  if (u.hasAuthority) {
    out += "//";
    if (u.user) {
      out += *u.user;
      if (u.password) out += ":" + *u.password;
      out += "@";
    }
    out += u.ipv6 ? "[" + u.host + "]" : u.host;
    if (!u.port.empty()) out += ":" + u.port;
  }
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

bool same(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.user == b.user &&
         a.password == b.password && a.host == b.host && a.ipv6 == b.ipv6 && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void checkSplit(std::string_view input) {
  Result<ParsedURL> u = parseURL(input);
  if (!u.ok()) return;
  if (u->scheme.empty() || !clean(u->scheme) || !cleanPart(u->user) || !cleanPart(u->password) ||
      !clean(u->host) || !clean(u->path) || !cleanPart(u->query) || !cleanPart(u->fragment)) {
    fail("a part with a space or control byte", input);
  }
  if (u->port.find_first_not_of("0123456789") != std::string::npos) fail("port", input);
  if (u->ipv6 && !isSystemIPv6(u->host)) fail("a bracketed host that is no IPv6 address", input);
  std::string again = compose(*u);
  Result<ParsedURL> v = parseURL(again);
  if (!v.ok()) fail("the composed URL is refused", input);
  if (!same(*u, *v)) fail("the composed URL splits differently", input);
  if (compose(*v) != again) fail("composing is not stable", input);
}

void checkOrigin(std::string_view input) {
  Result<std::string> origin = apiOrigin(input);
  if (!origin.ok()) {
    if (!origin.error().is(ErrorKind::Usage)) fail("apiOrigin error of another kind", input);
    return;
  }
  if (origin->rfind("http://", 0) != 0 && origin->rfind("https://", 0) != 0) {
    fail("an origin of another scheme", input);
  }
  Result<std::string> again = apiOrigin(*origin);
  if (!again.ok() || *again != *origin) fail("apiOrigin is not idempotent", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (isIPv6Address(input) != isSystemIPv6(input)) fail("IPv6 check disagrees", input);
  checkSplit(input);
  checkOrigin(input);
  return 0;
}
