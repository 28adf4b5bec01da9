#include "menu/menu.h"

namespace bgt {

// The menu itself is not built yet: report that it did not run, so the caller
// prints the usage error as it does when no console exists.
MenuOutcome tryMenu(const std::vector<std::string>&, const std::string&, Writer&, Writer&) {
  return {};
}

}  // namespace bgt
