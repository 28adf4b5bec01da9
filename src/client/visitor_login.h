// The login the client can ask of every visitor before a request reaches the
// local server: HTTP Basic credentials, checked here, on the client, so that
// the service needs no part in it.
#pragma once

#include <array>
#include <string_view>

#include "base/http_syntax.h"

namespace bgt {

// The challenge sent with a refusal.
inline constexpr std::string_view kLoginChallenge = R"(Basic realm="burrowgate", charset="UTF-8")";

// The body of a refusal, for the visitor to read.
inline constexpr std::string_view kLoginPage =
    "401 Unauthorized: this tunnel asks for a user name and password.\n";

// One login, kept as a digest so that the password itself is not kept
// beside every request.
//
// Thread safety: immutable after construction; safe to share.
class VisitorLogin {
 public:
  // `login` is USER:PASSWORD, checked by the command line already.
  explicit VisitorLogin(std::string_view login);

  // True when `headers` hold exactly one Authorization field, of the Basic
  // scheme (any case), whose credentials are this login. The comparison
  // takes the same time wherever the credentials differ.
  bool admits(const HeaderPairs& headers) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

// `headers` without their Authorization fields: neither the local server nor
// a record of the request gets them.
HeaderPairs withoutAuthorization(const HeaderPairs& headers);

}  // namespace bgt
