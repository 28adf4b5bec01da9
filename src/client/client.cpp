// The client record, the run loop and the stop sequence.
#include "client/client.h"

#include <algorithm>
#include <utility>

#include "base/backoff.h"
#include "base/format.h"
#include "base/printable.h"

namespace bgt {

namespace {

// How long the end of a run waits for its local WebSocket connections to
// finish closing: their close timer, and a little more.
constexpr auto kLocalWsCloseWait = kCloseTimeout + std::chrono::seconds(1);

// Each end is tested on its own, so "[::1]" and "::1" both give "::1". The second empty test
// matters for a lone "[", which is already empty by then and has no back().
std::string stripBrackets(std::string host) {
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  return host;
}

// What the REST API needs of the run's options.
TunnelAPIOptions apiOptions(const ClientOptions& opts) {
  TunnelAPIOptions o;
  o.Origin = opts.API;
  o.Key = opts.Key;
  o.Name = opts.Name;
  return o;
}

}  // namespace

// Members are initialised in the order the class declares them: opts_ and deps_ come first because
// localHost_, login_, api_ and the notifications read them, not the moved-from parameters. The
// hooks use mu_ and stopCh_, which are built after api_, so they must not run during construction.
Client::Client(ClientDeps deps, ClientOptions opts)
    : opts_(std::move(opts)),
      deps_(std::move(deps)),
      localHost_(stripBrackets(opts_.Host)),
      login_(opts_.BasicAuth.empty() ? nullptr : std::make_unique<VisitorLogin>(opts_.BasicAuth)),
      api_(apiOptions(opts_), *deps_.HTTP, *deps_.random, deps_.Err,
           TunnelAPI::Hooks{[this] { return isStopping(); }, [this](int64_t ms) { sleep(ms); }}),
      stopCh_(*deps_.clock),
      stopDone_(*deps_.clock) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(ClientDeps deps, ClientOptions opts) {
  return std::make_shared<Client>(std::move(deps), std::move(opts));
}

std::string Client::LocalURL() const {
  std::string host = opts_.Host;
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port's:
  // "::1" becomes "[::1]", while a host already in brackets stays as it is.
  if (host.find(':') != std::string::npos && (host.empty() || host[0] != '[')) {
    host = "[" + host + "]";
  }
  if (host == "127.0.0.1") host = "localhost";
  return fmt("%s://%s:%d", opts_.UpstreamTLS ? "https" : "http", host, opts_.Port);
}

bool Client::isStopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

void Client::sleep(int64_t ms) {
  if (ms <= 0) return;
  stopCh_.waitFor(std::chrono::milliseconds(ms));
}

std::string Client::tunnelKind(const TunnelInfo& t) const {
  return opts_.TunnelID.empty() ? t.Kind : "reserved";
}

void Client::send(std::string_view frame) {
  if (ws_) (void)ws_->Send(frame, true);
}

void Client::endSilently(const StreamRecord& record, std::string_view wsReason) {
  if (auto* h = std::get_if<std::shared_ptr<httpStream>>(&record)) {
    httpStream& st = **h;
    if (!st.finished) finishHTTP(st);
    // Status 0 stands for a visitor who was never sent a response head.
    captureEnd(st, HttpOutcome::Cancelled, HttpFailure::Cancelled, st.headSent ? st.status : 0,
               "cancelled");
  } else {
    wsStream& ws = *std::get<std::shared_ptr<wsStream>>(record);
    if (!ws.closed) {
      ws.closed = true;
      forgetLocalWsQueue(ws);
      if (ws.local) ws.local->Close(1001, wsReason);
    }
    captureWsEnd(ws, WsEndedBy::Tunnel, 0, wsReason);
  }
}

void Client::resetStreams() {
  for (auto& [sid, record] : streams_) endSilently(record, "tunnel offline");
  streams_.clear();
  blocked_.clear();
  parkedForRoom_.clear();
  pausedLocalWs_.clear();
  inflight_.clear();
  // The totals are zeroed after the loop because ending a stream subtracts its share from them;
  // with the unsigned ones already at 0, that subtraction would wrap around.
  outstanding_ = 0;
  queuedBodies_ = 0;
  localWsQueued_ = 0;
}

// Waiting on the loop for a task of that same loop would never end, hence the direct call there.
// The caller must not hold mu_, as the posted task needs it.
void Client::onLoopAndWait(const std::function<void()>& fn) {
  EventLoop& loop = *deps_.loop;
  if (loop.onLoop()) {
    MutexLock lock(mu_);
    fn();
    return;
  }
  auto done = std::make_shared<Notification>(Clock::real());
  loop.post([this, fn, done] {
    {
      MutexLock lock(mu_);
      fn();
    }
    done->notify();
  });
  done->wait();
}

void Client::releaseInflight(uint32_t sid) {
  auto it = inflight_.find(sid);
  // A second release finds no entry and changes nothing: with 5000 outstanding and 2000 for this
  // stream, the first call leaves 3000 and so does the next.
  if (it == inflight_.end()) return;
  outstanding_ -= it->second;
  inflight_.erase(it);
}

int Client::fatalExit(const Error& err) {
  if (const Error* f = findKind(err, ErrorKind::Fatal)) {
    deps_.Err("burrowgate: " + f->message());
    return f->exitCode();
  }
  deps_.Err("burrowgate: " + err.message());
  return 1;
}

int Client::Run() {
  checkLocalAtStart();
  int code = run();
  onLoopAndWait([this] {
    mu_.assertHeld();
    resetStreams();
  });
  bool stopping;
  {
    MutexLock lock(mu_);
    stopping = stopping_;
    // The local WebSocket connections were just told to close: give their
    // close frames the time to go out before the process may end. Each ends
    // by its close timer at the latest.
    const SteadyTime deadline = deps_.clock->now() + kLocalWsCloseWait;
    // The wait gives up mu_ while blocked, so the closing connections can lower the count. The
    // loop rechecks it after each wake-up, and a false result means the deadline has passed.
    while (liveLocalWs_ > 0) {
      if (!deps_.clock->waitUntil(localWsGone_, mu_, deadline)) break;
    }
  }
  // Waited for without mu_, which Stop still has to take before it can signal.
  if (stopping) stopDone_.wait();
  return code;
}

void Client::reportState(TunnelState state, const std::string& id, const std::string& url) const {
  if (deps_.observer != nullptr) deps_.observer->onTunnelState(state, id, url);
}

int Client::run() {
  int64_t attempt = 0;
  reportState(TunnelState::Connecting, "", "");
  while (!isStopping()) {
    std::optional<TunnelInfo> tunnel;
    {
      MutexLock lock(mu_);
      tunnel = tunnel_;
    }
    if (!tunnel) {
      Result<std::optional<TunnelInfo>> got =
          opts_.TunnelID.empty() ? api_.createWithRetry() : api_.findExisting(opts_.TunnelID);
      if (!got.ok()) return fatalExit(got.error());
      if (!got.value()) break;  // stopped while obtaining
      tunnel = *got.value();
      bool stopping;
      {
        // Storing the tunnel and reading the flag under one lock pairs with Stop, which sets the
        // flag and copies tunnel_ under one lock: either Stop sees this tunnel or this thread sees
        // the stop, so it gets deleted.
        MutexLock lock(mu_);
        tunnel_ = tunnel;
        stopping = stopping_;
      }
      if (stopping) {
        // Obtained while Stop ran, which found no tunnel to delete.
        api_.deleteTunnel(tunnel->ID);
        break;
      }
    }

    Result<SessionEnd> ended = connectOnce(*tunnel);
    if (!ended.ok()) return fatalExit(ended.error());
    // Checked before the verdict, so a session ended by Stop is not reported as a disconnect.
    if (isStopping()) break;

    const SessionEnd& end = *ended;
    Outcome verdict = classifyDisconnect(tunnelKind(*tunnel), end.disconnect);
    if (verdict.action == Outcome::Action::Fatal) {
      deps_.Err("burrowgate: " + verdict.message);
      return verdict.code;
    }
    // After three sessions without Ready attempt is 3; one that got Ready puts the next back-off
    // at step 0 again.
    if (end.Ready) attempt = 0;
    if (verdict.action == Outcome::Action::Recreate) {
      deps_.Err(fmt("burrowgate: tunnel %s %s; creating a new one.", peerText(tunnel->ID),
                    verdict.reason));
      api_.deleteTunnel(tunnel->ID);
      reportState(TunnelState::Connecting, "", "");
      MutexLock lock(mu_);
      // An empty tunnel_ makes the next round obtain a new one, at once and without a back-off.
      tunnel_.reset();
      continue;
    }
    {
      MutexLock lock(mu_);
      // The observer is called with mu_ held here, for lastURL_, so it must not call back into
      // methods that take mu_.
      reportState(TunnelState::Reconnecting, tunnel->ID, lastURL_);
    }
    int64_t delay = backoffDelay(attempt, *deps_.random);
    deps_.Err(fmt("burrowgate: disconnected (%s); reconnecting in %.1fs", describe(end.disconnect),
                  static_cast<double>(delay) / 1000.0));
    sleep(delay);
    attempt++;
  }
  return 0;
}

void Client::Stop() {
  std::optional<TunnelInfo> tunnel;
  std::shared_ptr<CancelToken> connecting;
  {
    MutexLock lock(mu_);
    // The first caller alone does the work; later ones return without waiting for it.
    if (stopping_) return;
    stopping_ = true;
    tunnel = tunnel_;
    connecting = connectCancel_;
  }
  stopCh_.notify();
  // A handshake under way would otherwise hold the run for up to its own
  // deadline; the tunnel is deleted all the same.
  if (connecting) connecting->cancel();
  if (tunnel) api_.deleteTunnel(tunnel->ID);

  std::shared_ptr<ControlSocket> ws;
  {
    MutexLock lock(mu_);
    // Read only now, since the run may have set or replaced the connection while the tunnel was
    // being deleted.
    ws = ws_;
  }
  if (ws) ws->Close(1000, "client exit");
  onLoopAndWait([this] {
    mu_.assertHeld();
    resetStreams();
  });
  // Comes last, because it lets a waiting Run return.
  stopDone_.notify();
}

}  // namespace bgt
