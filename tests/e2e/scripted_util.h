// A control service that the test scripts frame by frame, for the real client
// to connect to on loopback. It answers the REST calls of a tunnel run (create
// and delete), accepts the control WebSocket, answers Hello with Ready, and
// from then on sends whatever frames the test writes, ignoring credit and
// every other rule a real service keeps, and counts what the client sends on
// each stream. Its reading can be stopped, so that it stands for a service
// that no longer reads its socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bgt::e2e {

// What the client sent on one stream.
struct StreamSeen {
  int heads = 0;            // ResHead frames
  int status = 0;           // the status of the last ResHead
  int64_t bodyBytes = 0;    // ResBody payload bytes
  int ends = 0;             // ResEnd frames
  std::vector<int> rsts;    // Rst codes, in order
  std::string rstReason;    // the reason of the last Rst
  int accepts = 0;          // WsAccept frames
  std::vector<int> closes;  // WsClose codes, in order
  int64_t wsBytes = 0;      // WsData payload bytes
  int64_t credited = 0;     // Credit returned for request body bytes
};

// Everything the client sent on the control connection so far.
struct ControlSeen {
  std::map<uint32_t, StreamSeen> streams;
  std::map<uint8_t, int64_t> frames;  // frames read, by type
  int64_t bytes = 0;                  // message bytes read
  std::string error;                  // the first message that was not a frame

  // The record of `sid`; an empty one when the client sent nothing on it.
  const StreamSeen& of(uint32_t sid) const;
};

// The scripted service, on an ephemeral port of 127.0.0.1. One tunnel, one
// control connection at a time; a REST or upgrade request runs on a thread of
// its own.
//
// Thread safety: safe; the waits and sends may come from any thread.
class ScriptedService {
 public:
  // The id of the tunnel it hands out.
  static constexpr const char* kTunnelId = "t-hostile";

  ScriptedService();
  // Ends every connection (the client sees the control connection drop) and
  // joins the threads.
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& api() const { return api_; }  // "http://127.0.0.1:<port>"

  // Waits until the client's Hello was answered with Ready; false after
  // `timeout`.
  bool waitReady(std::chrono::milliseconds timeout);
  // Waits until the client asked to delete the tunnel; false after `timeout`.
  bool waitDeleted(std::chrono::milliseconds timeout);

  // Writes `frames` (control frames as encoded) on the control connection in
  // one go, each as one binary message. Blocks while the client's socket
  // takes nothing; false when the connection is gone, or when no byte went
  // out for `stall`.
  bool send(const std::vector<std::string>& frames,
            std::chrono::milliseconds stall = std::chrono::seconds(20));
  bool send(const std::string& frame) { return send(std::vector<std::string>{frame}); }

  // Stops reading the control connection: the client's frames stay in the
  // socket (and in the client) until resumeReading.
  void stopReading();
  void resumeReading();

  // From now on each ResBody read on `sid` is answered with a Credit of its
  // size, as for a visitor that reads at once.
  void creditAsRead(uint32_t sid);

  // Waits until `pred` holds for what the client has sent; false after
  // `timeout`. `pred` runs with the service's lock held and must not call
  // back into the service.
  bool waitFor(const std::function<bool(const ControlSeen&)>& pred,
               std::chrono::milliseconds timeout);
  // Runs `fn` on what the client has sent so far, with the lock held.
  void look(const std::function<void(const ControlSeen&)>& fn);

 private:
  void acceptLoop();
  void serve(int fd);
  // Answers REST requests on `fd` until it ends or turns into the control
  // connection; `buf` holds the bytes read and not yet used.
  void serveHttp(int fd, std::string& buf);
  void runControl(int fd, std::string buf);
  // One whole binary message of the client.
  void onMessage(std::string_view data);
  // Writes `bytes` on the control connection; see send.
  bool writeControl(std::string_view bytes, std::chrono::milliseconds stall);

  int listener_ = -1;
  int port_ = 0;
  std::string api_;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;            // guarded by mu_
  std::vector<int> open_;            // every connection's socket; guarded by mu_
  std::vector<std::thread> conns_;   // guarded by mu_
  int control_ = -1;                 // the control connection; guarded by mu_
  bool ready_ = false;               // guarded by mu_
  bool deleted_ = false;             // guarded by mu_
  bool reading_ = true;              // guarded by mu_
  std::set<uint32_t> creditAsRead_;  // guarded by mu_
  ControlSeen seen_;                 // guarded by mu_

  // Serialises whole writes on the control connection.
  std::mutex writeMu_;
};

// The Threads count of process `pid`; -1 when unknown.
int threadCount(int pid);

}  // namespace bgt::e2e
