#include "app/tunnel.h"

#include <memory>
#include <utility>

#include "api/identity.h"
#include "base/ascii.h"
#include "base/color.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/output_queue.h"
#include "base/url.h"
#include "inspect/inspector.h"
#include "key/key.h"
#include "net/local_probe.h"
#include "net/tls_client.h"
#include "platform/signals.h"
#include "platform/task_pool.h"
#include "terminal/terminal.h"
#include "ws/handshake.h"

namespace bgt {

namespace {

// A control connection's limits: the handshake deadline and the largest
// message the service may send.
constexpr std::chrono::seconds kControlHandshakeTimeout{15};
constexpr int64_t kControlMaxMessage = 2 * 1024 * 1024;

// Digits only, at least one.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii::isDigit(c)) return false;
  }
  return true;
}

// Four dot-separated digit groups.
std::optional<std::vector<std::string_view>> dottedQuad(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (!allDigits(part)) return std::nullopt;
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// The plain-http warning's host: the origin's host name, in brackets when it
// holds a ":".
std::optional<std::string> plainHTTPHost(const std::string& origin) {
  Result<ParsedURL> u = parseURL(origin);
  if (!u.ok() || u->scheme != "http") return std::nullopt;
  std::string host = u->host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

// The run the stop signals end. The watcher is installed once per process
// (the menu may start several runs one after another) and stops whichever
// run is current.
struct StopTarget {
  Mutex mu;
  std::shared_ptr<Client> client GUARDED_BY(mu);
  LineFn err GUARDED_BY(mu);
};

StopTarget& stopTarget() {
  static auto* t = new StopTarget();  // never destroyed: the watcher outlives main
  return *t;
}

// Watches the stop signals for the rest of the process: the first one prints
// the stopping line and stops the current run on a task of its own, so that
// the watcher still sees a second signal while the tunnel is being deleted;
// the second one ends the process at once with 130, after putting back any
// terminal left in raw mode.
void installStopWatcher(const std::shared_ptr<Client>& client, const ClientDeps& deps) {
  StopTarget& target = stopTarget();
  {
    MutexLock lock(target.mu);
    target.client = client;
    target.err = deps.Err;
  }
  static const Status watching = platform::watchStopSignals({
      .onFirst =
          [] {
            std::shared_ptr<Client> c;
            LineFn err;
            {
              MutexLock lock(stopTarget().mu);
              c = stopTarget().client;
              err = stopTarget().err;
            }
            if (err) err("\nburrowgate: stopping (Ctrl-C again to force)\u2026");
            if (c) TaskPool::shared().run([c] { c->Stop(); });
          },
      .beforeExit = restoreRawTerminals,
  });
  if (!watching.ok()) deps.Err("burrowgate: cannot watch Ctrl-C: " + watching.error().message());
}

}  // namespace

bool isLocalHost(const std::string& host) {
  const std::string_view suffix = ".localhost";
  if (host == "localhost" || host == "[::1]") return true;
  if (host.size() >= suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  std::optional<std::vector<std::string_view>> q = dottedQuad(host);
  if (!q) return false;
  const std::vector<std::string_view>& p = *q;
  if (p[0] == "127" || p[0] == "10") return true;
  if (p[0] == "192" && p[1] == "168") return true;
  if (p[0] == "172" && p[1].size() == 2) {
    int second = (p[1][0] - '0') * 10 + (p[1][1] - '0');
    return second >= 16 && second <= 31;
  }
  return false;
}

bool colorFor(ColorMode mode, const Writer& w) {
  const EnvLookup env = processEnvironment();
  return useColor(mode, w.isTerminal(), env("NO_COLOR").value_or(""), env("TERM").value_or(""));
}

Result<ProxySetting> proxySetting(const std::string& fromArgs, const std::string& configFile) {
  if (!fromArgs.empty()) {
    Result<ProxySetting> s = parseProxySetting(fromArgs);
    if (!s.ok()) return Error::usage("Bad --proxy: " + s.error().message());
    return s;
  }
  Result<ProxySetting> s = parseProxySetting(readSavedProxy(configFile));
  if (!s.ok()) return Error(fmt("the proxy in %s: %s", configFile, s.error().message()));
  return s;
}

ClientDeps defaultDeps(LineFn out, LineFn err, const LocalTransportOptions& local,
                       const ProxySetting& proxy) {
  ClientDeps d;
  d.ConnectControl =
      [proxy](const std::string& url, const std::vector<std::string>& protocols,
              std::shared_ptr<CancelToken> cancel) -> Result<std::unique_ptr<ControlSocket>> {
    ConnectOptions o;
    Result<std::optional<ProxyURL>> via = chooseProxy(proxy, url, processEnvironment());
    if (!via.ok()) return Error::fatal(via.error().message(), 1);
    o.Proxy = *via;
    o.Protocols = protocols;
    o.Timeout = kControlHandshakeTimeout;
    o.MaxMessage = kControlMaxMessage;
    o.Cancel = std::move(cancel);
    Result<std::unique_ptr<WsConn>> c = ConnectWs(url, o);
    if (!c.ok()) return c.error();
    return std::unique_ptr<ControlSocket>(std::move(c.value()));
  };
  d.ConnectLocalWs = [](std::string_view url, const ConnectOptions& o, WsConnFn done) {
    ConnectWsAsync(url, o, std::move(done));
  };
  d.HTTP = std::shared_ptr<HttpClient>(
      HttpClient::curl(proxy.Mode == ProxyMode::None ? nullptr : proxyChooser(proxy)));
  EventLoop& loop = EventLoop::shared();
  // The transport belongs to the loop's thread, also when it goes.
  d.Local = std::shared_ptr<LocalTransport>(
      LocalTransport::make(loop, local).release(),
      [&loop](LocalTransport* t) { loop.dispatch([t] { delete t; }); });
  d.loop = &loop;
  d.Probe = [&loop](const std::string& host, int port, SteadyDuration within,
                    std::function<void(ProbeResult)> done) {
    probeListening(loop, host, port, within, std::move(done));
  };
  d.ProbeTls = [&loop](const std::string& host, int port, SteadyDuration within,
                       std::function<void(bool)> done) {
    probeTls(loop, host, port, within, std::move(done));
  };
  d.Out = std::move(out);
  d.Err = std::move(err);
  d.random = &Random::real();
  d.clock = &Clock::real();
  d.timers = &TimerQueue::shared();
  return d;
}

int startTunnel(const CliArgs& args, const std::string& key, KeySource source,
                const std::string& keyFile, Writer& stdoutW, Writer& plainStderr) {
  // With colour, everything the run writes to standard error goes through
  // the writer that paints the warnings; the lines of errors that end the
  // run get their own colour where they are written (colorFatal).
  const bool errColor = colorFor(args.Color, plainStderr);
  WarningColorWriter paintedStderr(plainStderr);
  Writer& stderrW = errColor ? static_cast<Writer&>(paintedStderr) : plainStderr;
  // The visitor login: the option wins over the environment, whose form keeps
  // the password out of the process list and the shell's history.
  std::string login = args.BasicAuth;
  if (login.empty()) {
    static constexpr char kLoginVariable[] = "BGT_BASIC_AUTH";
    std::optional<std::string> fromEnv = processEnvironment()(kLoginVariable);
    if (fromEnv && !fromEnv->empty()) {
      if (Status st = checkBasicAuth(*fromEnv, kLoginVariable); !st.ok()) {
        stderrW.write(colorFatal(fmt("burrowgate: %s\n", st.error().message()), errColor));
        return 2;
      }
      login = std::move(*fromEnv);
    }
  }
  Result<ProxySetting> proxy = proxySetting(args.Proxy, keyFile);
  if (!proxy.ok()) {
    stderrW.write(colorFatal(fmt("burrowgate: %s\n", proxy.error().message()), errColor));
    return proxy.error().is(ErrorKind::Usage) ? 2 : 1;
  }
  // A variable of the environment that does not hold a proxy URL is said
  // now, not on every connection attempt.
  if (Result<std::optional<ProxyURL>> via = chooseProxy(*proxy, args.API, processEnvironment());
      !via.ok()) {
    stderrW.write(colorFatal(fmt("burrowgate: %s\n", via.error().message()), errColor));
    return 1;
  }
  if (args.Save && (source != KeySource::Config || !args.Proxy.empty())) {
    Status saved =
        args.Proxy.empty() ? saveKey(key, keyFile) : saveConfig(key, args.Proxy, keyFile);
    if (!saved.ok()) {
      stderrW.write(colorFatal(fmt("burrowgate: %s\n", saved.error().message()), errColor));
      return 1;
    }
    stderrW.write(fmt(args.Proxy.empty() ? "burrowgate: key saved to %s\n"
                                         : "burrowgate: key and proxy saved to %s\n",
                      keyFile));
  }
  if (std::optional<std::string> host = plainHTTPHost(args.API); host && !isLocalHost(*host)) {
    stderrW.write(fmt("burrowgate: warning: %s is plain http; your API key is sent unencrypted.\n",
                      args.API));
  }

  // The TLS settings for an https local server are made (and its CA file
  // read) before anything else happens, so that a bad file ends the start
  // before a tunnel exists.
  std::shared_ptr<const TlsClientConfig> upstreamTls;
  if (args.Upstream == "https") {
    Result<std::shared_ptr<const TlsClientConfig>> made =
        TlsClientConfig::make(TlsClientSettings{args.UpstreamCA, args.UpstreamInsecure});
    if (!made.ok()) {
      const std::string& why = made.error().message();
      stderrW.write(
          colorFatal(why.rfind("loading ", 0) == 0
                         ? fmt("burrowgate: --upstream-ca: %s\n", why)
                         : fmt("burrowgate: cannot speak TLS to the local server: %s\n", why),
                     errColor));
      return 1;
    }
    upstreamTls = std::move(made.value());
    if (args.UpstreamInsecure) {
      stderrW.write(
          "burrowgate: warning: --upstream-insecure: the local server's certificate is not "
          "checked\n");
    }
  }

  // The inspector listens before anything else happens, so that a port in
  // use ends the start before a tunnel exists.
  std::shared_ptr<Inspector> inspector;
  if (args.Inspect) {
    InspectorOptions io;
    io.Host = args.InspectHost;
    io.Port = args.InspectPort;
    io.Capture.BodyPrefix = static_cast<size_t>(args.InspectBody);
    io.Version = kVersion;
    io.Secret = key;
    Result<std::shared_ptr<Inspector>> started = Inspector::start(EventLoop::shared(), io);
    if (!started.ok()) {
      stderrW.write(colorFatal(fmt("burrowgate: %s\n", started.error().message()), errColor));
      return 1;
    }
    inspector = std::move(started.value());
  }

  // The run's lines go through a queue that a thread of its own writes out:
  // the client logs from its event loop, which must never wait on a standard
  // stream that nobody reads.
  OutputQueue output(stdoutW, stderrW);
  LocalTransportOptions local;
  local.WaitRefused = std::chrono::milliseconds(args.WaitLocalMs);
  local.Tls = upstreamTls;
  local.ServerName = args.UpstreamSNI;
  ClientDeps deps = defaultDeps(output.outFn(), output.errFn(), local, *proxy);
  deps.LocalTls = upstreamTls;
  ClientOptions opts;
  opts.API = args.API;
  opts.Key = key;
  opts.Port = args.Port;
  opts.Host = args.Host;
  opts.HostHeader = args.HostHeader;
  opts.Name = args.Name;
  opts.TunnelID = args.TunnelID;
  opts.Quiet = args.Quiet;
  opts.LogJSON = args.LogJSON;
  opts.ColorOut = !args.LogJSON && colorFor(args.Color, stdoutW);
  opts.WaitLocalMs = args.WaitLocalMs;
  opts.UpstreamTLS = upstreamTls != nullptr;
  opts.UpstreamSNI = args.UpstreamSNI;
  opts.BasicAuth = std::move(login);
  if (inspector) {
    opts.InspectURL = inspector->url();
    deps.observer = inspector;
  }
  std::shared_ptr<Client> client = NewClient(deps, opts);
  if (inspector) inspector->attach(client);

  installStopWatcher(client, deps);
  deps.Err(
      fmt("burrowgate %s: opening a tunnel to %s via %s", kVersion, client->LocalURL(), args.API));
  int code = client->Run();
  if (inspector) inspector->close();
  // The last lines, such as the stop's, are written before the process ends;
  // when nobody reads them the wait is bounded and they are given up.
  (void)output.stop(kOutputDrainTimeout);
  return code;
}

}  // namespace bgt
