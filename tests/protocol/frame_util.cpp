/*
 * Assembles expected messages byte by byte and compares decoded frames, so that the tests do not
 * check the encoders against themselves.
 */
#include "frame_util.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace bgt::test {

std::string raw(uint8_t type, uint32_t sid, std::string_view payload) {
  std::string out;
  out += static_cast<char>(type);
  // Shifts of 24, 16, 8 and 0 put the highest byte first on any host: 0x01020304 becomes 01 02 03
  // 04.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((sid >> shift) & 0xff);
  out += payload;
  return out;
}

void expectFrameEq(const Frame& got, const Frame& want) {
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Sid, want.Sid);
  EXPECT_EQ(got.V, want.V);
  EXPECT_EQ(got.Client, want.Client);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.TunnelID, want.TunnelID);
  EXPECT_EQ(got.URL, want.URL);
  // Both null or both set. Otherwise this returns, before a null pointer is dereferenced and with
  // later fields unchecked.
  ASSERT_EQ(got.Limits == nullptr, want.Limits == nullptr);
  if (got.Limits) {
    EXPECT_EQ(*got.Limits, *want.Limits);
  }
  EXPECT_EQ(got.MinClient, want.MinClient);
  EXPECT_EQ(got.Reason, want.Reason);
  EXPECT_EQ(got.M, want.M);
  EXPECT_EQ(got.P, want.P);
  EXPECT_EQ(got.H, want.H);
  EXPECT_EQ(got.S, want.S);
  EXPECT_EQ(got.Protocols, want.Protocols);
  EXPECT_EQ(got.Protocol, want.Protocol);
  EXPECT_EQ(got.Data, want.Data);
  EXPECT_EQ(got.Binary, want.Binary);
  EXPECT_EQ(got.Code, want.Code);
  EXPECT_EQ(got.Bytes, want.Bytes);
}

}  // namespace bgt::test
