/*
 * Checks which Authorization headers a visitor login accepts, and that those fields can be
 * stripped from a header list. One login object is tried against a table of header lists, each
 * with its expected verdict; a second test compares a filtered list with the wanted one, order
 * included. Well-formed values come from a small helper, while rows that vary the scheme, spacing
 * or encoding spell the value out.
 */
#include "client/visitor_login.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace bgt {
namespace {

std::string basic(std::string_view credentials) { return "Basic " + base64Encode(credentials); }

TEST(VisitorLogin, AdmitsOnlyExactlyTheLogin) {
  // The password holds a colon itself: a Basic user name ends at the first colon, so this is user
  // ann with password pa:ss-word. Splitting at the last colon would get both parts wrong.
  const VisitorLogin login("ann:pa:ss-word");
  struct Case {
    const char* name;
    HeaderPairs headers;
    bool admitted;
  };
  // The login has 14 bytes, so its base64 form is 20 characters ending in one "="; the row without
  // padding has 19 and is refused. Repeated Authorization fields are refused even when both are
  // right, so no rule for picking one of them is needed.
  const Case cases[] = {
      {"the login", {{"Authorization", basic("ann:pa:ss-word")}}, true},
      {"any case of name and scheme",
       {{"AUTHORIZATION", "bAsIc " + base64Encode("ann:pa:ss-word")}},
       true},
      {"spaces around the token",
       {{"authorization", "  Basic   " + base64Encode("ann:pa:ss-word") + " "}},
       true},
      {"beside other fields",
       {{"Accept", "*/*"}, {"Authorization", basic("ann:pa:ss-word")}},
       true},
      {"none", {{"Accept", "*/*"}}, false},
      {"wrong password", {{"Authorization", basic("ann:pa:ss-wore")}}, false},
      {"password with more after it", {{"Authorization", basic("ann:pa:ss-word!")}}, false},
      {"password cut short", {{"Authorization", basic("ann:pa:ss-wor")}}, false},
      {"wrong user", {{"Authorization", basic("Ann:pa:ss-word")}}, false},
      {"split elsewhere", {{"Authorization", basic("ann:pa")}}, false},
      {"another scheme", {{"Authorization", "Bearer " + base64Encode("ann:pa:ss-word")}}, false},
      {"scheme run into the token",
       {{"Authorization", "Basic" + base64Encode("ann:pa:ss-word")}},
       false},
      {"scheme alone", {{"Authorization", "Basic"}}, false},
      {"not base64", {{"Authorization", "Basic !!!!"}}, false},
      {"base64 without padding", {{"Authorization", "Basic YW5uOnBhOnNzLXdvcmQ"}}, false},
      {"credentials in the clear", {{"Authorization", "Basic ann:pa:ss-word"}}, false},
      {"two fields, one right",
       {{"Authorization", basic("ann:pa:ss-word")}, {"Authorization", basic("x:y")}},
       false},
      {"two right fields",
       {{"Authorization", basic("ann:pa:ss-word")}, {"authorization", basic("ann:pa:ss-word")}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(login.admits(c.headers), c.admitted) << c.name;
  }
}

TEST(VisitorLogin, WithoutAuthorizationKeepsEveryOtherFieldInOrder) {
  // Field names are compared whole and in any case: both spellings go, whatever their scheme,
  // while X-Authorization-Hint stays although it contains the name.
  const HeaderPairs headers = {{"Accept", "*/*"},
                               {"authorization", "Basic eA=="},
                               {"X-Two", "2"},
                               {"AUTHORIZATION", "Bearer t"},
                               {"X-Authorization-Hint", "kept"}};
  const HeaderPairs want = {{"Accept", "*/*"}, {"X-Two", "2"}, {"X-Authorization-Hint", "kept"}};
  EXPECT_EQ(withoutAuthorization(headers), want);
}

}  // namespace
}  // namespace bgt
