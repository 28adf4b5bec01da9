#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt {
namespace {

TEST(Base64, RoundTripsEveryLengthAroundAGroup) {
  std::string bytes;
  for (int i = 0; i < 64; i++) {
    std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0U);
    EXPECT_EQ(base64Decode(text), bytes) << "length " << bytes.size();
    bytes.push_back(static_cast<char>(i * 37 + 200));  // every byte value range, 0x00 to 0xff
  }
}

TEST(Base64, KnownValues) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  for (const char* text : {
           "Zg",        // no padding
           "Zg=",       // short padding
           "Zh==",      // bits under the padding
           "Zm9=",      // bits under the padding
           "=Zg=",      // padding first
           "Zg==Zg==",  // padding inside
           "Z===",      // three padding characters
           "====",      // padding only
           "Zm9\n",     // white space
           "Zm 9",      // white space
           "Zm-v",      // URL-safe alphabet
       }) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace bgt
