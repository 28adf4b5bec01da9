// Fuzzes parseArgs over argument vectors: the input split on NUL bytes. Any
// vector gives parsed arguments or a usage error, in bounded time. Arguments
// for a tunnel run hold what the program relies on (a port in range, a host
// by the host pattern and not a tunnel domain, a normalised API origin), and
// writing them out as options again parses to the same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args/args.h"
#include "base/build_config.h"

namespace {

using namespace bgt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  for (;;) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    input.remove_prefix(nul + 1);
  }
}

// The command line that asks for `a`, every value given explicitly.
std::vector<std::string> options(const CliArgs& a) {
  std::vector<std::string> out = {"http",
                                  std::to_string(a.Port),
                                  "--host=" + a.Host,
                                  "--host-header=" + a.HostHeader,
                                  "--api=" + a.API,
                                  a.LogJSON ? "--log=json" : "--log=text"};
  if (!a.Name.empty()) out.push_back("--name=" + a.Name);
  if (!a.TunnelID.empty()) out.push_back("--tunnel=" + a.TunnelID);
  if (a.Quiet) out.push_back("--quiet");
  if (a.Save) out.push_back("--save");
  return out;
}

bool same(const CliArgs& x, const CliArgs& y) {
  return x.Command == y.Command && x.Port == y.Port && x.Host == y.Host &&
         x.HostHeader == y.HostHeader && x.Name == y.Name && x.TunnelID == y.TunnelID &&
         x.API == y.API && x.Quiet == y.Quiet && x.LogJSON == y.LogJSON && x.Save == y.Save;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string defaultAPI = build::kDefaultAPI;
  std::vector<std::string> args =
      split(std::string_view(reinterpret_cast<const char*>(data), size));
  Result<CliArgs> a = parseArgs(args, defaultAPI);
  if (!a.ok()) {
    if (!a.error().is(ErrorKind::Usage)) fail("an error that is not a usage error");
    if (a.error().message().empty()) fail("a usage error without a message");
    return 0;
  }
  if (a->Command == "help" || a->Command == "version") return 0;
  if (a->Command != "http") fail("unknown command");
  if (a->Port < 1 || a->Port > 65535) fail("port out of range");
  if (!matches(Pattern::Host, a->Host) || isTunnelDomain(a->Host)) fail("host");
  if (a->HostHeader != "rewrite" && a->HostHeader != "preserve") fail("host header mode");
  if (!a->Name.empty() && !a->TunnelID.empty()) fail("both a name and a tunnel");
  Result<std::string> origin = apiOrigin(a->API);
  if (!origin.ok() || *origin != a->API) fail("the API origin is not normalised");

  Result<CliArgs> again = parseArgs(options(*a), defaultAPI);
  if (!again.ok()) {
    std::fprintf(stderr, "%s\n", again.error().message().c_str());
    fail("the arguments written out are refused");
  }
  if (!same(*a, *again)) fail("the arguments written out parse differently");
  return 0;
}
