// The header names that never pass.
#include "client/streams.h"

#include <gtest/gtest.h>

namespace bgt {
namespace {

TEST(HopByHop, TheEightNamesInAnyCaseAndNothingElse) {
  for (const char* n : {"Connection", "keep-alive", "Proxy-Connection", "TRANSFER-ENCODING",
                        "upgrade", "TE", "trailer", "HTTP2-Settings"}) {
    EXPECT_TRUE(hopByHop(n)) << n;
  }
  // Near misses: "x-connection" ends in a listed name and "tes" starts with one, so a prefix or
  // suffix match would fail here, as would accepting the empty name.
  for (const char* n : {"content-length", "host", "x-connection", "tes", ""}) {
    EXPECT_FALSE(hopByHop(n)) << n;
  }
}

}  // namespace
}  // namespace bgt
