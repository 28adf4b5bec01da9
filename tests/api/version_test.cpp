#include "api/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bgt {
namespace {

// Each pair is checked both ways round: `order` is -1 when a is older than b,
// 1 when it is newer, 0 when they count as the same version.
TEST(VersionLess, Table) {
  struct Case {
    std::string a, b;
    int order;
  };
  const std::string manyNines(400, '9');
  const std::vector<Case> cases = {
      {"0.1.0", "0.1.0", 0},
      {"0.1.0", "0.1", 0},
      {"0.1.0", "", 1},
      {"0.1.0", "0.0.9", 1},
      {"0.1.0", "0.1.1", -1},
      {"0.1.0", "0.2", -1},
      {"0.1.0", "1", -1},
      // Numbers, not texts.
      {"0.10.0", "0.9.0", 1},
      {"00012", "12", 0},
      {"1e3", "999", 1},
      {"1e3", "1000", 0},
      {"+1", "1", 0},
      {"-1", "0", -1},
      // White space around a component is ignored.
      {" 0 . 1 . 0 ", "0.1.0", 0},
      {"\t2\n", "10", -1},
      // Only three components count.
      {"1.2.3.4", "1.2.3.9", 0},
      {"1.2", "1.2.0.0", 0},
      // A component that is not a decimal number counts as 0.
      {"1.2.3", "1.2.3-beta", 1},
      {"1.x.0", "1.0.0", 0},
      {"1..2", "1.0.2", 0},
      {"v1", "0.9", -1},
      {"0x10", "2", -1},
      {"1e", "1", -1},
      {"inf", "1", -1},
      {"nan", "1", -1},
      {"NaN.5", "0.5", 0},
      // Beyond the range of a double the order still holds.
      {"1e400", "2", 1},
      {"1e400", "1e401", 0},
      {"-1e400", "-2", -1},
      {"1e-400", "0", 0},
      {"1e99999999999999999999", "1e308", 1},
      {manyNines + "e-1", "1e300", 1},
      {manyNines + "e-500", "1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
    EXPECT_EQ(versionLess(c.a, c.b), c.order < 0);
    EXPECT_EQ(versionLess(c.b, c.a), c.order > 0);
  }
}

}  // namespace
}  // namespace bgt
