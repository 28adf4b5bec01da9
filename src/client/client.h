// The tunnel client: one Client owns one tunnel run. It obtains a tunnel from
// the service's REST API, holds one control session at a time, decides what
// to do when a session ends (reconnect after a back-off, replace a random
// tunnel, or end the run), and stops on request: the tunnel is deleted, the
// connection closed with 1000 "client exit" and the streams torn down.
//
// Every contact with the outside world goes through ClientDeps, so tests can
// replace the network, the clock, the random source and the output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/api.h"
#include "api/http_client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/output.h"
#include "base/random.h"
#include "client/disconnect.h"
#include "client/observer.h"
#include "client/options.h"
#include "client/streams.h"
#include "client/visitor_login.h"
#include "net/cancel.h"
#include "net/local_http.h"
#include "net/local_probe.h"
#include "net/loop.h"
#include "net/timer_queue.h"
#include "net/tls_client.h"
#include "protocol/frame.h"
#include "ws/control_socket.h"
#include "ws/handshake.h"

namespace bgt {

// Opens the control WebSocket to `url` offering `protocols`; `cancel` cuts a
// handshake in progress short. The returned socket is not started.
using ConnectControlFn = std::function<Result<std::unique_ptr<ControlSocket>>(
    const std::string& url, const std::vector<std::string>& protocols,
    std::shared_ptr<CancelToken> cancel)>;

// Opens a WebSocket to the local server, on the loop; `done` runs there.
using ConnectLocalWsFn =
    std::function<void(std::string_view url, const ConnectOptions&, WsConnFn done)>;

// Looks whether anything listens on `host`:`port` within `within`; `done`
// runs on the loop, never from within the call.
using ProbeFn = std::function<void(const std::string& host, int port, SteadyDuration within,
                                   std::function<void(ProbeResult)> done)>;

// Looks whether `host`:`port` speaks TLS within `within`; `done` runs on the
// loop, never from within the call.
using TlsProbeFn = std::function<void(const std::string& host, int port, SteadyDuration within,
                                      std::function<void(bool speaksTls)> done)>;

// The client's dependencies. Every member but the probes and the observer must be set; the pointers
// must outlive the client and every task it started.
//
// Thread safety: the control connection, the REST client, the output and
// the clock are called from several threads and must be safe for that; the
// local transport and ConnectLocalWs are called on `loop` alone.
struct ClientDeps {
  ConnectControlFn ConnectControl;
  ConnectLocalWsFn ConnectLocalWs;
  std::shared_ptr<HttpClient> HTTP;       // the service's REST API
  std::shared_ptr<LocalTransport> Local;  // requests to the local server, on `loop`
  LineFn Out;                             // one line to standard output
  LineFn Err;                             // one line to standard error
  Random* random = nullptr;               // jitter of the back-off
  const Clock* clock = nullptr;           // timestamps, timers, waits
  TimerQueue* timers = nullptr;           // ready timer, keepalive ticks; runs on `clock`
  EventLoop* loop = nullptr;              // the data path: frames, local exchanges
  // Hears of every stream and of the tunnel's state; may be null.
  std::shared_ptr<StreamObserver> observer;
  // Look for a local server where the user may have meant one, and whether
  // the local server speaks TLS, to say why it cannot be reached; empty: no
  // such hints.
  ProbeFn Probe;
  TlsProbeFn ProbeTls;
  // The TLS settings for a local server that speaks https (its WebSockets
  // included); null for plain http.
  std::shared_ptr<const TlsClientConfig> LocalTls;
};

// A request to send to the local server again, as a visitor's would be,
// outside any tunnel stream.
struct ReplayRequest {
  std::string Method;
  std::string Path;
  HeaderPairs Headers;  // the visitor's headers, as the service sent them
  std::string Body;
  uint64_t ReplayOf = 0;  // the observer's record it repeats
};

// How one control session ended.
struct SessionEnd {
  bool Ready = false;  // the service's Ready arrived during the session
  Disconnect disconnect;
};

// Session timing.
inline constexpr std::chrono::seconds kReadyTimeout{15};
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
inline constexpr std::chrono::seconds kKeepaliveLimit{75};

// The most response body bytes in flight over the whole control connection.
inline constexpr int64_t kConnectionLimit = 4194304;

// The most request body bytes queued for one stream and not yet read by the
// local server. The service keeps far below it when it keeps to the credit
// the client returns; a stream past it is reset.
inline constexpr size_t kMaxQueuedRequestBody = 16 * 1024 * 1024;

// The most request body bytes queued over all streams; the stream that
// would pass it is reset as for its own bound.
inline constexpr size_t kMaxQueuedRequestBodies = 64 * 1024 * 1024;

// The most streams open at once; a ReqHead or WsOpen past it is refused with
// Rst 503.
inline constexpr size_t kMaxOpenStreams = 10000;

// Past this much queued on the control connection, nothing more is read
// from local servers (HTTP bodies and WebSocket messages alike) until it has
// drained to half of it.
inline constexpr size_t kControlHighWater = size_t{8} << 20;

// The most bytes queued towards local WebSocket servers over all streams
// (each connection has its own bound of 16 MiB besides); past it the stream
// with the largest queue is closed with 1008.
inline constexpr size_t kMaxLocalWsQueued = size_t{64} << 20;

// The keepalive message: a text message of the byte 0 and "bg-ping".
inline const std::string kKeepaliveMessage = std::string("\0bg-ping", 8);

// One tunnel run.
//
// Thread safety: Run is called once, from one thread; Stop from any thread,
// any number of times. The object is shared with the tasks and timers it
// starts, so it is made by NewClient and held by shared_ptr.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(ClientDeps deps, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the tunnel and returns the exit code: 0 when the run was stopped,
  // otherwise the code of the error that ended it. When stopped, it returns
  // only after Stop has finished its work.
  int Run() EXCLUDES(mu_);

  // Ends the run: deletes the tunnel, closes the control connection with 1000
  // "client exit" and ends every stream. A later call returns at once. Also
  // cuts short a control handshake in progress; a create request under way
  // is left to finish so that a tunnel it makes is deleted, not orphaned.
  void Stop() EXCLUDES(mu_);

  // The local server's address for display: "http://host:port" (https for
  // a local server that speaks it), the host in
  // brackets when it is an IPv6 address, "localhost" for 127.0.0.1.
  std::string LocalURL() const;

  // Sends `req` to the local server through the same transport and header
  // rules as a visitor's request, reads the whole answer, logs it as a replay
  // and tells the observer (whose record id for it `started` gets, on the
  // loop, before the answer). On the loop only.
  void Replay(ReplayRequest req, std::function<void(uint64_t id)> started) EXCLUDES(mu_);

  // True once Stop was called.
  bool isStopping() const EXCLUDES(mu_);

  // Waits `ms` milliseconds, or less when the run is being stopped.
  void sleep(int64_t ms) EXCLUDES(mu_);

  const ClientOptions& options() const { return opts_; }
  const ClientDeps& deps() const { return deps_; }

 private:
  struct Session;
  struct ReplayRun;
  using StreamRecord = std::variant<std::shared_ptr<httpStream>, std::shared_ptr<wsStream>>;

  int run() EXCLUDES(mu_);
  int fatalExit(const Error& err);

  // One control session on `tunnel`. Returns how it ended, or the Fatal
  // error that the Ready handling raised.
  Result<SessionEnd> connectOnce(const TunnelInfo& tunnel) EXCLUDES(mu_);
  Result<SessionEnd> session(std::shared_ptr<ControlSocket> socket) EXCLUDES(mu_);

  void onMessage(const std::shared_ptr<Session>& s, std::string data, bool binary) EXCLUDES(mu_);
  void onClose(const std::shared_ptr<Session>& s, int code, std::string reason) EXCLUDES(mu_);
  void onReadyTimer(const std::shared_ptr<Session>& s) EXCLUDES(mu_);
  void onKeepaliveTick(const std::shared_ptr<Session>& s) EXCLUDES(mu_);
  std::optional<Error> onReady(const std::string& url, const std::string& minClient) REQUIRES(mu_);
  void onFrame(const Frame& f) REQUIRES(mu_);

  // Runs `fn` on the loop with the lock held and waits for it. Called off
  // the loop (Run, Stop).
  void onLoopAndWait(const std::function<void()>& fn) EXCLUDES(mu_);

  // Sends one frame on the current control connection, or drops it when there
  // is none. Never waits for the network.
  void send(std::string_view frame) REQUIRES(mu_);

  // Ends every forwarded stream of the connection: nothing is sent and
  // nothing logged; the flow-control tables start afresh. On the loop.
  void resetStreams() REQUIRES(mu_);

  // Gives the stream's unacknowledged bytes back to the connection limit.
  void releaseInflight(uint32_t sid) REQUIRES(mu_);

  // True when a new stream would pass the bound on open streams; then it is
  // refused with Rst 503 and a log line (a WebSocket's when `method` is
  // empty).
  bool refuseStream(uint32_t sid, const std::string& method, const std::string& path) REQUIRES(mu_);

  // Incoming HTTP requests.
  void onReqHead(uint32_t sid, const std::string& method, const std::string& path,
                 const HeaderPairs& headers) REQUIRES(mu_);
  void onReqBodyFrame(const Frame& f) REQUIRES(mu_);
  void onBodyWritten(const std::shared_ptr<httpStream>& st, size_t n) EXCLUDES(mu_);
  // Brings the client's count of queued request body bytes up to date with
  // the stream's exchange; resets the stream when a bound is passed. False
  // when it did.
  bool countQueuedBody(const std::shared_ptr<httpStream>& st) REQUIRES(mu_);

  // The local answer: its head goes out as ResHead, then the body is read
  // under the stream's credit, the connection limit and the room on the
  // control connection, each piece straight into a frame buffer.
  void onLocalHead(const std::shared_ptr<httpStream>& st, Result<LocalResponseHead> head)
      EXCLUDES(mu_);
  void pumpRead(const std::shared_ptr<httpStream>& st) REQUIRES(mu_);
  // A body read ended with `got`: sends the piece, ends the stream at the
  // body's end, aborts it on an error. True when the stream may read on.
  bool onBodyRead(const std::shared_ptr<httpStream>& st, Result<size_t> got) REQUIRES(mu_);
  // How much the stream may read now, under its credit and the connection
  // limit; 0 when it must wait.
  int64_t allowance(const httpStream& st) const REQUIRES(mu_);
  void pumpBlocked(uint32_t except) REQUIRES(mu_);
  // Parks the stream until the control connection has drained.
  void parkForControlRoom(const std::shared_ptr<httpStream>& st) REQUIRES(mu_);
  void onCredit(uint32_t sid, uint32_t count) REQUIRES(mu_);
  void onRst(uint32_t sid) REQUIRES(mu_);
  void failHTTP(const std::shared_ptr<httpStream>& st, int status, const std::string& message,
                HttpFailure failure) REQUIRES(mu_);
  // Answers the stream with the client's own `page` (before any head went
  // out), `extra` headers besides the page's, and ends it; logged with
  // `note`.
  void answerWithPage(const std::shared_ptr<httpStream>& st, int status, std::string_view page,
                      const HeaderPairs& extra, const std::string& note, HttpFailure failure)
      REQUIRES(mu_);
  // Refuses a visitor whose request lacks the run's login: 401 with the
  // challenge; the local server sees nothing of it.
  void refuseLogin(const std::shared_ptr<httpStream>& st) REQUIRES(mu_);
  void abortHTTP(const std::shared_ptr<httpStream>& st) REQUIRES(mu_);
  // Ends the stream with a Rst of `code` and `reason`, gives its bytes back
  // and logs it with `logStatus` (when no status was sent) and `reason`.
  void resetHTTP(const std::shared_ptr<httpStream>& st, int code, const std::string& reason,
                 int logStatus, HttpFailure failure) REQUIRES(mu_);
  // Tells the observer, once, how the stream ended.
  void captureEnd(httpStream& st, HttpOutcome outcome, HttpFailure failure, int status,
                  std::string_view note) REQUIRES(mu_);
  void captureWsEnd(wsStream& ws, WsEndedBy by, int code, std::string_view reason) REQUIRES(mu_);
  // Tells the observer of the tunnel's state, from any thread.
  void reportState(TunnelState state, const std::string& id, const std::string& url) const;
  // Marks the stream over: its exchange ends, its reserved bytes and queued
  // request bytes are given back.
  void finishHTTP(httpStream& st) REQUIRES(mu_);

  // Visitor WebSockets.
  void onWsOpen(uint32_t sid, const std::string& path, const HeaderPairs& headers,
                const std::vector<std::string>& protocols) REQUIRES(mu_);
  void onLocalWsOpened(const std::shared_ptr<wsStream>& ws, Result<std::unique_ptr<WsConn>> opened)
      EXCLUDES(mu_);
  void onLocalWsMessage(const std::shared_ptr<wsStream>& ws, std::string data, bool binary)
      EXCLUDES(mu_);
  void onLocalWsClose(const std::shared_ptr<wsStream>& ws, int code, const std::string& reason)
      EXCLUDES(mu_);
  // The WebSocket stream under `sid`, or null.
  std::shared_ptr<wsStream> findWs(uint32_t sid) const REQUIRES(mu_);
  void onWsData(const Frame& f) REQUIRES(mu_);
  void onWsClose(const Frame& f) REQUIRES(mu_);
  // Closes the stream with 1008 "local server too slow" (its local server
  // reads slower than the visitor sends).
  void closeSlowWs(const std::shared_ptr<wsStream>& ws) REQUIRES(mu_);
  // Keeps the estimate of bytes queued towards local WebSocket servers; past
  // the bound, counts them exactly and closes the largest queue's stream.
  void countLocalWsQueue(const std::shared_ptr<wsStream>& ws) REQUIRES(mu_);
  // Takes the stream's last counted queue out of the estimate.
  void forgetLocalWsQueue(wsStream& ws) REQUIRES(mu_);
  // Pauses the local reader of `ws` while the control connection has more
  // than its high-water mark queued.
  void holdForControlRoom(const std::shared_ptr<wsStream>& ws) REQUIRES(mu_);
  // Waits for the control connection to drain to half its high-water mark,
  // once for every paused reader.
  void awaitControlDrain() REQUIRES(mu_);
  // The control connection has drained: paused WebSocket readers and parked
  // HTTP streams go on, in stream order.
  void onControlDrained() EXCLUDES(mu_);

  // Ends one stream without a frame or a log line, as the tear-down does; a
  // local WebSocket connection is closed with 1001 and `wsReason`.
  void endSilently(const StreamRecord& record, std::string_view wsReason) REQUIRES(mu_);
  // Ends the stream `sid` without a frame or a log line, as the tear-down
  // does, so that a new stream can take its id.
  void endStreamSilently(uint32_t sid) REQUIRES(mu_);
  // Removes the entry of `sid` when it is still `record`, not a newer stream.
  void removeStream(uint32_t sid, const void* record) REQUIRES(mu_);
  void unblock(const httpStream& st) REQUIRES(mu_);

  // Request log lines.
  void logHTTP(const httpStream& st, int status, std::string_view note, uint64_t replayOf = 0)
      REQUIRES(mu_);
  void logWs(const wsStream& ws, std::string_view event) REQUIRES(mu_);

  // Hints on standard error about the local server (diagnose.cpp).
  enum class HintKind { Family, SpeaksTls, Certificate, Waiting };
  struct ProbeFinding {
    SteadyTime at;
    ProbeResult result;
  };
  // Writes `text` unless a hint of `kind` was written less than its interval
  // ago; then the next waits `interval`. True when it was written.
  bool hint(HintKind kind, const std::string& text, SteadyDuration interval) REQUIRES(mu_);
  // Says that the server listens on the other loopback family, or that it
  // speaks https.
  std::string familyHint() const;
  std::string tlsHint() const;
  // Says why the local server's certificate was refused and which flag helps.
  std::string certificateHint(const Error& err) const;
  // Looks whether the local server speaks TLS and says so; at most one look
  // at a time, none while the hint could not be shown.
  void lookForTls() REQUIRES(mu_);
  // Runs `then` with whether a server listens where the user may have meant
  // one (probed at most once at a time, the finding kept a few seconds);
  // not at all while another look is under way.
  void lookElsewhere(std::function<void(bool listening)> then) REQUIRES(mu_);
  // The local server could not be reached (or answered in TLS): a hint when
  // there is something to say.
  void diagnoseLocalFailure(const Error& err) REQUIRES(mu_);
  // A stream started to wait for a local server that refused it.
  void onLocalWaiting() EXCLUDES(mu_);
  // Warns at the start when nothing listens on the local address yet.
  void checkLocalAtStart() EXCLUDES(mu_);
  void onNothingListensAtStart() EXCLUDES(mu_);

  // The user of the visitor login (its password is never shown).
  std::string loginUser() const { return opts_.BasicAuth.substr(0, opts_.BasicAuth.find(':')); }

  // The kind the verdicts use: "reserved" for a tunnel attached by id.
  std::string tunnelKind(const TunnelInfo& t) const;

  const ClientOptions opts_;
  const ClientDeps deps_;
  const std::string localHost_;  // Host without brackets
  // The login asked of visitors; null when none is.
  const std::unique_ptr<const VisitorLogin> login_;
  TunnelAPI api_;

  mutable Mutex mu_;
  std::optional<TunnelInfo> tunnel_ GUARDED_BY(mu_);
  std::shared_ptr<ControlSocket> ws_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string lastURL_ GUARDED_BY(mu_);
  bool hasLastURL_ GUARDED_BY(mu_) = false;
  std::optional<Error> fatalOnReady_ GUARDED_BY(mu_);
  // The live forwarded streams by stream id, and the flow-control tables:
  // response bytes sent and not yet credited, per stream and in all, and the
  // streams waiting for credit (ordered by stream id).
  std::map<uint32_t, StreamRecord> streams_ GUARDED_BY(mu_);
  std::map<uint32_t, int64_t> inflight_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<httpStream>> blocked_ GUARDED_BY(mu_);
  int64_t outstanding_ GUARDED_BY(mu_) = 0;
  bool pumping_ GUARDED_BY(mu_) = false;    // pumpBlocked runs
  bool pumpAgain_ GUARDED_BY(mu_) = false;  // and is asked for another round
  // Request body bytes queued in exchanges, over all streams.
  size_t queuedBodies_ GUARDED_BY(mu_) = 0;
  // An estimate, never below the truth, of the bytes queued towards local
  // WebSocket servers.
  size_t localWsQueued_ GUARDED_BY(mu_) = 0;
  // Local WebSocket connections opened and not yet ended; signalled as each
  // ends, so that Run can let their closing handshakes finish.
  int liveLocalWs_ GUARDED_BY(mu_) = 0;
  int localWsSinceTrim_ GUARDED_BY(mu_) = 0;  // opened since memory was last given back
  CondVar localWsGone_;
  // Local WebSocket readers paused and HTTP streams parked for room on the
  // control connection, and the connection whose drain they wait for (null:
  // none).
  std::vector<std::weak_ptr<wsStream>> pausedLocalWs_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<httpStream>> parkedForRoom_ GUARDED_BY(mu_);
  const ControlSocket* drainWaitOn_ GUARDED_BY(mu_) = nullptr;

  // When each kind of hint may come again, and what the last look at the
  // other address found.
  std::map<HintKind, SteadyTime> nextHint_ GUARDED_BY(mu_);
  std::optional<ProbeFinding> otherProbe_ GUARDED_BY(mu_);
  bool probing_ GUARDED_BY(mu_) = false;
  bool probingTls_ GUARDED_BY(mu_) = false;

  // Cuts the control handshake in progress short when the run stops.
  std::shared_ptr<CancelToken> connectCancel_ GUARDED_BY(mu_);

  Notification stopCh_;    // closed by the first Stop; ends every sleep
  Notification stopDone_;  // closed when that Stop has finished
};

// A new client: no tunnel, no connection, not stopping.
std::shared_ptr<Client> NewClient(ClientDeps deps, ClientOptions opts);

}  // namespace bgt
