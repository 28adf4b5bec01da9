#include "client/visitor_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/openssl.h"

namespace bgt {

namespace {

// The SHA-256 digest of `text`: both sides of the comparison are reduced to
// it, so the comparison's length never depends on what a visitor sent.
std::array<unsigned char, 32> digestOf(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  initOpenSSL();
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// The decoded credentials of a Basic Authorization value, or nullopt for
// another scheme or a value that is not base64.
std::optional<std::string> basicCredentials(std::string_view value) {
  value = ascii::trimAsciiSpace(value);
  static constexpr std::string_view kScheme = "basic";
  if (value.size() <= kScheme.size() || !ascii::iequals(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = ascii::trimAsciiSpace(value.substr(kScheme.size()));
  return base64Decode(token);
}

}  // namespace

VisitorLogin::VisitorLogin(std::string_view login) : digest_(digestOf(login)) {}

bool VisitorLogin::admits(const HeaderPairs& headers) const {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    if (!ascii::iequals(name, "authorization")) continue;
    if (value != nullptr) return false;  // two logins: neither is taken
    value = &v;
  }
  if (value == nullptr) return false;
  std::optional<std::string> given = basicCredentials(*value);
  if (!given) return false;
  const std::array<unsigned char, 32> got = digestOf(*given);
  return CRYPTO_memcmp(got.data(), digest_.data(), got.size()) == 0;
}

HeaderPairs withoutAuthorization(const HeaderPairs& headers) {
  HeaderPairs out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    if (!ascii::iequals(h.first, "authorization")) out.push_back(h);
  }
  return out;
}

}  // namespace bgt
