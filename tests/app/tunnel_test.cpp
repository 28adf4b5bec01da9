// Which API origins draw the plain-http warning.
#include <gtest/gtest.h>

#include "app/tunnel.h"

namespace bgt {
namespace {

// Hosts come without a port, IPv6 in brackets. The rows sit on the edges of the ranges: 172.16 to
// 172.31 is private, so 172.15 and 172.32 are not. Names match in lower case only, and
// "127.0.0.1.example" is a name, not an address.
TEST(IsLocalHost, LoopbackPrivateRangesAndLocalhostNames) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.9.9.9", true},       {"10.1.2.3", true},
      {"192.168.0.9", true},    {"172.16.0.1", true},      {"172.31.255.1", true},
      {"[::1]", true},          {"localhost", true},       {"api.localhost", true},
      {"172.32.0.1", false},    {"172.15.0.1", false},     {"192.169.0.1", false},
      {"8.8.8.8", false},       {"api.example", false},    {"Localhost", false},
      {"API.LOCALHOST", false}, {"127.0.0.1.example", false}, {"10.1.2", false},
      {"[::2]", false},         {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLocalHost(c.host), c.local);
  }
}

}  // namespace
}  // namespace bgt
