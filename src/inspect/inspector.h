// The request inspector: a web page and a JSON API on a loopback address
// that show every request that came through the tunnel, replay them against
// the local server, stream updates as Server-Sent Events, and expose the
// run's metrics and readiness. It hears the client's stream events as its
// observer and lives on the client's event loop beside the data path: it
// copies at most each body's prefix and never holds anything back.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "client/observer.h"
#include "inspect/capture.h"
#include "inspect/metrics.h"
#include "net/http_server.h"
#include "net/loop.h"

namespace bgt {

struct InspectorOptions {
  std::string Host = "127.0.0.1";  // a loopback address; IPv6 without brackets
  int Port = 4040;                 // 0: any free port
  CaptureLimits Capture;
  std::string Version;
  // The run's API key: replaced wherever it would appear in an answer.
  std::string Secret;
  // Bounds on the inspector's own visitors.
  size_t MaxConnections = 32;
  size_t MaxEventStreams = 16;
  size_t MaxReplays = 4;
  SteadyDuration Heartbeat = std::chrono::seconds(15);
};

// Thread safety: start() and close() from any thread; the observer calls as
// StreamObserver says; everything else on the loop.
class Inspector : public StreamObserver, public std::enable_shared_from_this<Inspector> {
 public:
  // Listens on the address of `opts`. Errors: "cannot start the inspector on
  // 127.0.0.1:4040: address already in use" and the like.
  static Result<std::shared_ptr<Inspector>> start(EventLoop& loop, InspectorOptions opts);
  ~Inspector() override;

  // The address it serves, as "http://127.0.0.1:4040" (brackets for IPv6).
  const std::string& url() const { return url_; }

  // The client whose local server replays go to; held weakly. Called
  // before the run starts.
  void attach(const std::weak_ptr<Client>& client);

  // Stops serving: the listener and every connection and event stream close.
  void close();

  // StreamObserver.
  uint64_t onHttpStart(WallTime at, std::string_view method, std::string_view path,
                       const HeaderPairs& visitorHeaders, const LocalRequest* forwarded,
                       uint64_t replayOf) override;
  void onRequestBody(uint64_t id, std::string_view data) override;
  void onResponseHead(uint64_t id, WallTime at, int status, const HeaderPairs& headers) override;
  void onResponseBody(uint64_t id, std::string_view data) override;
  void onHttpEnd(uint64_t id, WallTime at, HttpOutcome outcome, HttpFailure failure, int status,
                 std::string_view note) override;
  uint64_t onWsOpen(WallTime at, std::string_view path, const HeaderPairs& headers) override;
  void onWsAccepted(uint64_t id, WallTime at) override;
  void onWsMessage(uint64_t id, bool fromVisitor, size_t bytes) override;
  void onWsEnd(uint64_t id, WallTime at, WsEndedBy by, int code, std::string_view reason) override;
  void onCreditStall() override;
  void onTunnelState(TunnelState state, const std::string& id, const std::string& url) override;

  // The private constructor's key.
  struct Private {};
  Inspector(Private, EventLoop& loop, InspectorOptions opts);

 private:
  void handle(HttpServerRequest req, const HttpResponder& responder);
  HttpServerResponse route(const HttpServerRequest& req, const HttpResponder& responder,
                           bool& answered);
  HttpServerResponse listRequests(const std::string& query);
  HttpServerResponse replay(uint64_t id, const HttpServerRequest& req,
                            const HttpResponder& responder, bool& answered);
  void openEvents(const HttpResponder& responder);
  // Sends `event` with `data` to every open event stream.
  void broadcast(std::string_view event, const std::string& data);
  void broadcastRecord(const CaptureRecord& rec);
  void heartbeat();
  void setState(TunnelState state, const std::string& id, const std::string& url);
  std::string statusJSON() const;
  // True for a Host header that names this inspector.
  bool allowedHost(std::string_view host) const;
  bool allowedOrigin(std::string_view origin) const;
  // The answer's text with the run's key replaced.
  std::string scrub(std::string text) const;

  EventLoop& loop_;
  const InspectorOptions opts_;
  std::string url_;
  std::vector<std::string> hosts_;  // Host values that name this inspector
  std::unique_ptr<HttpServer> server_;
  std::weak_ptr<Client> client_;
  std::string localURL_;

  CaptureStore store_;
  Metrics metrics_;
  TunnelState state_ = TunnelState::Connecting;
  std::string tunnelID_;
  std::string tunnelURL_;
  std::vector<std::shared_ptr<HttpServerStream>> events_;
  EventLoop::TimerId heartbeatTimer_ = 0;
  std::set<uint64_t> replaysInFlight_;
  size_t replaysStarting_ = 0;
  bool closed_ = false;
};

}  // namespace bgt
