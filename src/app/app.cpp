#include "app/app.h"

#include "base/build_config.h"

namespace bgt {

std::string clientName() { return std::string("burrowgate-") + build::kClientTag; }

int realMain(const std::vector<std::string>&, Writer&, Writer&) { return 0; }

}  // namespace bgt
