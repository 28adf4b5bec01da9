// The header names that never pass, and the close codes that may.
#include "client/streams.h"

#include <gtest/gtest.h>

namespace bgt {
namespace {

TEST(HopByHop, TheEightNamesInAnyCaseAndNothingElse) {
  for (const char* n : {"Connection", "keep-alive", "Proxy-Connection", "TRANSFER-ENCODING",
                        "upgrade", "TE", "trailer", "HTTP2-Settings"}) {
    EXPECT_TRUE(hopByHop(n)) << n;
  }
  for (const char* n : {"content-length", "host", "x-connection", "tes", ""}) {
    EXPECT_FALSE(hopByHop(n)) << n;
  }
}

TEST(SendableCloseCode, CodesThatCannotGoOnTheWireBecome1000) {
  const std::pair<int, int> cases[] = {
      {1000, 1000}, {1004, 1004}, {1005, 1000}, {1006, 1000}, {1007, 1007},
      {1014, 1014}, {1015, 1000}, {2999, 1000}, {3000, 3000}, {4001, 4001},
      {4999, 4999}, {5000, 1000}, {999, 1000},  {0, 1000},    {-1, 1000},
  };
  for (auto [code, sent] : cases) EXPECT_EQ(sendableCloseCode(code), sent) << code;
}

}  // namespace
}  // namespace bgt
