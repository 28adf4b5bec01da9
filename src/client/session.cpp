// One control session: open the control WebSocket, say hello, wait for Ready,
// keep the connection alive, dispatch the service's frames, and report how the
// session ended.
#include <nlohmann/json.hpp>
#include <utility>

#include "api/identity.h"
#include "api/version.h"
#include "args/args.h"
#include "base/format.h"
#include "base/printable.h"
#include "base/url.h"
#include "client/client.h"

namespace bgt {

// The state of one session. The flags are guarded by the client's lock; the
// end slot by the notification that announces it.
struct Client::Session {
  explicit Session(const Clock& clock) : ended(clock) {}

  std::shared_ptr<ControlSocket> socket;
  bool ready = false;   // a Ready frame was handled
  bool stale = false;   // the client gave up on the connection itself
  bool done = false;    // the close handler ran; timers stop
  std::string goaway;   // reason of the last Goaway, empty when none
  SteadyTime lastSeen;  // when the last message arrived
  TimerQueue::Id readyTimer = 0;
  TimerQueue::Id keepaliveTimer = 0;
  SteadyTime nextTick;  // the ticks keep to the session start's 30 s grid

  SessionEnd end;  // written by the close handler before `ended` closes
  Notification ended;
};

Result<SessionEnd> Client::connectOnce(const TunnelInfo& tunnel) {
  auto cancel = CancelToken::make();
  {
    MutexLock lock(mu_);
    if (stopping_) cancel->cancel();
    connectCancel_ = cancel;
  }
  const std::vector<std::string> protocols = {"bgt-tunnel.v1", "key." + opts_.Key,
                                              std::string("ver.") + kVersion};
  Result<std::unique_ptr<ControlSocket>> opened =
      deps_.ConnectControl(tunnel.ConnectURL, protocols, cancel);
  {
    MutexLock lock(mu_);
    connectCancel_.reset();
  }

  SessionEnd end;
  if (!opened.ok()) {
    // A proxy that refuses the credentials refuses them on every attempt.
    if (findKind(opened.error(), ErrorKind::Fatal) != nullptr) return opened.error();
    if (const Error* h = findKind(opened.error(), ErrorKind::Handshake)) {
      end.disconnect.Kind = DisconnectKind::Handshake;
      end.disconnect.Status = h->status();
      end.disconnect.Body = h->body();
    } else {
      end.disconnect.Kind = DisconnectKind::Network;
      end.disconnect.Error = opened.error().message();
    }
    return end;
  }
  std::shared_ptr<ControlSocket> socket = std::move(opened.value());
  if (isStopping()) {
    socket->Close(1000, "client exit");
    end.disconnect.Kind = DisconnectKind::Network;
    end.disconnect.Error = "stopping";
    return end;
  }
  return session(std::move(socket));
}

Result<SessionEnd> Client::session(std::shared_ptr<ControlSocket> socket) {
  auto s = std::make_shared<Session>(*deps_.clock);
  s->socket = socket;
  std::shared_ptr<Client> self = shared_from_this();
  bool stopping;
  {
    MutexLock lock(mu_);
    ws_ = socket;
    // A Stop that came after connectOnce looked found no connection to
    // close: this one is closed as soon as it has started.
    stopping = stopping_;
    s->lastSeen = deps_.clock->now();
    s->nextTick = s->lastSeen + kKeepaliveInterval;
    // The timers hold the session and the client, so neither goes away under
    // a timer that is already running; the close handler cancels the rest.
    s->readyTimer = deps_.timers->after(kReadyTimeout, [self, s] { self->onReadyTimer(s); });
    s->keepaliveTimer =
        deps_.timers->after(kKeepaliveInterval, [self, s] { self->onKeepaliveTick(s); });
  }
  // Frames are handled on the loop, where the streams and their local
  // exchanges live; a connection that calls from another thread (a test's)
  // is moved there, in order.
  EventLoop* loop = deps_.loop;
  socket->Start(
      [self, s, loop](std::string data, bool binary) {
        if (loop->onLoop()) {
          self->onMessage(s, std::move(data), binary);
          return;
        }
        loop->post([self, s, data = std::move(data), binary]() mutable {
          self->onMessage(s, std::move(data), binary);
        });
      },
      [self, s, loop](int code, std::string reason) {
        if (loop->onLoop()) {
          self->onClose(s, code, std::move(reason));
          return;
        }
        loop->post([self, s, code, reason = std::move(reason)]() mutable {
          self->onClose(s, code, std::move(reason));
        });
      });
  (void)socket->Send(encodeHello(clientName(), kVersion), true);
  if (stopping) socket->Close(1000, "client exit");

  s->ended.wait();
  SessionEnd end = std::move(s->end);
  std::optional<Error> fatal;
  {
    MutexLock lock(mu_);
    // The connection keeps its handlers, and they keep the session: let go
    // of the connection so that it ends when this function returns.
    s->socket.reset();
    fatal = std::move(fatalOnReady_);
    fatalOnReady_.reset();
  }
  if (fatal) return *fatal;
  return end;
}

void Client::onReadyTimer(const std::shared_ptr<Session>& s) {
  MutexLock lock(mu_);
  if (s->done || s->ready) return;
  s->stale = true;
  s->socket->Close(4000, "no ready");
}

void Client::onKeepaliveTick(const std::shared_ptr<Session>& s) {
  MutexLock lock(mu_);
  if (s->done) return;
  if (deps_.clock->now() - s->lastSeen > kKeepaliveLimit) {
    s->stale = true;
    s->socket->Close(4000, "keepalive timeout");
    return;
  }
  // The next tick is armed before the ping leaves: whoever sees the ping
  // (a test that then moves its clock on) finds the next tick in place.
  s->nextTick += kKeepaliveInterval;
  std::shared_ptr<Client> self = shared_from_this();
  s->keepaliveTimer = deps_.timers->after(s->nextTick - deps_.clock->now(),
                                          [self, s] { self->onKeepaliveTick(s); });
  (void)s->socket->Send(kKeepaliveMessage, false);
}

void Client::onMessage(const std::shared_ptr<Session>& s, std::string data, bool binary) {
  MutexLock lock(mu_);
  s->lastSeen = deps_.clock->now();
  if (!binary) return;
  Result<Frame> decoded = decodeFrame(data);
  if (!decoded.ok()) {
    deps_.Err(fmt("burrowgate: protocol error from server (%s)", decoded.error().message()));
    s->socket->Close(1002, "protocol error");
    return;
  }
  const Frame& f = *decoded;
  switch (f.Type) {
    case kReady: {
      s->ready = true;
      deps_.timers->cancel(s->readyTimer);
      if (std::optional<Error> fatal = onReady(f.URL, f.MinClient)) {
        s->goaway.clear();
        fatalOnReady_ = std::move(fatal);
        s->socket->Close(1000, "client exit");
      }
      return;
    }
    case kGoaway:
      s->goaway = f.Reason;
      return;
    default:
      onFrame(f);
  }
}

void Client::onClose(const std::shared_ptr<Session>& s, int code, std::string reason) {
  deps_.timers->cancel(s->readyTimer);
  {
    MutexLock lock(mu_);
    s->done = true;
    deps_.timers->cancel(s->keepaliveTimer);
    if (ws_ == s->socket) ws_.reset();
    drainWaitOn_ = nullptr;
    pausedLocalWs_.clear();
    resetStreams();
    Disconnect& d = s->end.disconnect;
    if (fatalOnReady_) {
      d.Kind = DisconnectKind::Closed;
      d.Code = 1000;
    } else if (s->stale) {
      d.Kind = DisconnectKind::Stale;
    } else {
      d.Kind = DisconnectKind::Closed;
      d.Code = code;
      d.Reason = std::move(reason);
      d.Goaway = s->goaway;
    }
    s->end.Ready = s->ready;
  }
  s->ended.notify();
}

std::optional<Error> Client::onReady(const std::string& url, const std::string& minClient) {
  if (versionLess(kVersion, minClient)) {
    return Error::fatal(
        fmt("This client (%s) is older than the server accepts (%s). Re-run the installer to get "
            "the latest build: (curl -fsSL %[3]s/tn.sh || wget -qO- %[3]s/tn.sh) | sh, or in "
            "PowerShell: irm %[3]s/tn.ps1 | iex",
            kVersion, peerText(minClient), opts_.API),
        1);
  }
  if (Result<ParsedURL> u = parseURL(url); u.ok()) {
    const std::string& host = u->host;
    size_t dot = host.find('.');
    if (dot != std::string::npos) {
      std::string parent = host.substr(dot + 1);
      if (!parent.empty() && isTunnelDomain(opts_.Host, {parent})) {
        return Error::fatal(
            "--host points at the tunnel domain itself; that would loop. Use your local server.",
            1);
      }
    }
  }
  const std::string id = tunnel_ ? tunnel_->ID : "";
  reportState(TunnelState::Online, id, url);
  if (hasLastURL_ && url == lastURL_) {
    deps_.Err("burrowgate: reconnected");
    return std::nullopt;
  }
  const bool first = !hasLastURL_;
  lastURL_ = url;
  hasLastURL_ = true;
  if (opts_.LogJSON) {
    nlohmann::ordered_json line;
    line["event"] = "ready";
    line["url"] = url;
    line["local"] = LocalURL();
    if (tunnel_) {
      line["id"] = tunnel_->ID;
    } else {
      line["id"] = nullptr;
    }
    if (!opts_.InspectURL.empty()) line["inspect"] = opts_.InspectURL;
    if (!opts_.BasicAuth.empty()) line["login"] = loginUser();
    deps_.Out(jsonTextBytes(line));
  } else {
    deps_.Out("");
    deps_.Out(fmt("  %s: %s -> %s", first ? "Tunnel online" : "New tunnel URL", peerText(url),
                  LocalURL()));
    deps_.Out("  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).");
    if (!opts_.BasicAuth.empty())
      deps_.Out(fmt("  Login: visitors sign in as \"%s\"", loginUser()));
    if (!opts_.InspectURL.empty()) deps_.Out("  Inspect: " + opts_.InspectURL);
    deps_.Out("");
  }
  return std::nullopt;
}

void Client::onFrame(const Frame& f) {
  switch (f.Type) {
    case kReqHead:
      onReqHead(f.Sid, f.M, f.P, f.H);
      return;
    case kReqBody:
    case kReqEnd:
      onReqBodyFrame(f);
      return;
    case kCredit:
      onCredit(f.Sid, f.Bytes);
      return;
    case kRst:
      onRst(f.Sid);
      return;
    case kWsOpen:
      onWsOpen(f.Sid, f.P, f.H, f.Protocols);
      return;
    case kWsData:
      onWsData(f);
      return;
    case kWsClose:
      onWsClose(f);
      return;
    default:
      // Types the service does not send are ignored.
      return;
  }
}

}  // namespace bgt
