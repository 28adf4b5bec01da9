// A tunnel run as the program starts it: the key saved on request, the
// plain-http warning, the real dependencies, the signal watcher, the banner
// and the run itself.
#pragma once

#include <string>

#include "args/args.h"
#include "base/color.h"
#include "base/output.h"
#include "client/client.h"
#include "key/key.h"
#include "net/proxy.h"

namespace bgt {

// Runs the tunnel described by `args` (command "http") with `key`, which came
// from `source`; `keyFile` is where --save writes it. Returns the exit code.
int startTunnel(const CliArgs& args, const std::string& key, KeySource source,
                const std::string& keyFile, Writer& stdoutW, Writer& stderrW);

// The dependencies of a real run, writing lines with `out` and `err`,
// reaching the local server with the settings of `local` and the service
// through `proxy`.
ClientDeps defaultDeps(LineFn out, LineFn err, const LocalTransportOptions& local = {},
                       const ProxySetting& proxy = {});

// The proxy setting of a run: `fromArgs` (--proxy) when given, else the one
// saved in the configuration file at `configFile`. The error names where the
// bad setting came from; a bad --proxy is a usage error.
Result<ProxySetting> proxySetting(const std::string& fromArgs, const std::string& configFile);

// Whether the stream written through `w` gets colour in `mode`, with this
// process's NO_COLOR and TERM (see useColor).
bool colorFor(ColorMode mode, const Writer& w);

// True for hosts that draw no plain-http warning: localhost, 127.x.x.x,
// 10.x.x.x, 192.168.x.x, 172.16.x.x to 172.31.x.x, [::1] and names ending
// with ".localhost". Case-sensitive.
bool isLocalHost(const std::string& host);

}  // namespace bgt
