// End-to-end harness: the real burrowgate-devservice and burrowgate binaries
// as child processes on loopback. The service is driven through its REST and
// admin APIs; the client's standard output and error are read line by line as
// they come, and every wait has a bound.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_request.h"
#include "support/line_sink.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

// BGT_E2E_ASAN is defined in builds with AddressSanitizer, whose
// quarantine makes resident memory figures meaningless unless it is limited.
#if defined(__SANITIZE_ADDRESS__)
#define BGT_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BGT_E2E_ASAN 1
#endif
#endif

namespace bgt::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

using test::HttpAnswer;
using test::lineHas;
using test::lineIs;
using test::LineSink;
using test::RunningProcess;
using test::TempDir;

// A key of the accepted form whose tail is easy to search for in output.
inline constexpr const char* kKey = "bgt_e2eSecretTail_7Qx9Zw3Kp0Lm";

// The environment for a client whose resident memory a test bounds: with
// AddressSanitizer, its quarantine of freed memory (256 MiB by default) is
// limited, since the bounds would count it as the client's.
inline std::map<std::string, std::optional<std::string>> memoryBoundEnv() {
  std::map<std::string, std::optional<std::string>> env;
#ifdef BGT_E2E_ASAN
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "").append(":quarantine_size_mb=16");
#endif
  return env;
}

// Options for a child of these tests: the test's environment changed as
// `env` says, standard input on /dev/null, standard output and error each in
// its own stream, and a session of its own (no controlling terminal). Unless
// `readOut`, nothing reads standard output until out() is first called.
test::ProcessOptions childOptions(const std::map<std::string, std::optional<std::string>>& env = {},
                                  bool readOut = true);

// The development service, started from its binary on ephemeral loopback
// ports. Its log (standard error) is kept.
//
// Thread safety: unsafe; one test thread.
class DevService {
 public:
  // Starts it with `extraArgs` added to the listen and ready-file options and
  // waits until it has written its addresses. Check ok() after.
  explicit DevService(const std::vector<std::string>& extraArgs = {});
  // Stops it (SIGTERM, then SIGKILL when it lingers).
  ~DevService();

  bool ok() const { return ok_; }
  const std::string& api() const { return api_; }  // "http://127.0.0.1:<port>"
  int publicPort() const { return publicPort_; }
  const std::string& domain() const { return domain_; }
  // The CONNECT proxy's port when started with --proxy-listen; else 0.
  int proxyPort() const { return proxyPort_; }

  // POST /admin/<path> with a JSON body; fails the test unless it answers 200.
  HttpAnswer admin(const std::string& path, const json& body = json::object());
  // Queues the one-shot answer for the next request of `which` ("handshake",
  // "create", "list" or "delete").
  void next(const std::string& which, int status, const std::string& body = "", int count = 1);
  // GET /admin/status; null when it did not answer with JSON.
  json status();
  // Polls the status until `pred` holds. Returns the status that satisfied
  // it, or nothing after `timeout`.
  std::optional<json> waitStatus(const std::function<bool(const json&)>& pred,
                                 std::chrono::milliseconds timeout = 10s);
  // A REST request to the tunnel API with `key`.
  HttpAnswer rest(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& key = kKey);
  // Creates a tunnel through the REST API; its id, or empty (test failed).
  std::string createTunnel(const json& body = json::object());
  // The tunnel `id` of a status, or nothing when it is not listed.
  static std::optional<json> tunnelOf(const json& status, const std::string& id);
  // The first tunnel of a status that is ready (Ready sent on a live
  // connection).
  static std::optional<json> readyTunnel(const json& status);
  // Freezes the service (SIGSTOP) and lets it go on (SIGCONT): a frozen
  // service's sockets take bytes but nothing answers.
  bool pause() { return child_->signal(SIGSTOP); }
  bool resume() { return child_->signal(SIGCONT); }
  // The service's log lines.
  LineSink& log() { return child_->err(); }

 private:
  TempDir dir_;
  std::unique_ptr<RunningProcess> child_;
  bool ok_ = false;
  std::string api_;
  int publicPort_ = 0;
  int proxyPort_ = 0;
  std::string domain_;
};

// The burrowgate client, run against a service with `kKey` in its
// environment, a home folder of its own (no saved configuration) and no
// proxy settings. On destruction it is killed if it still runs, and the test
// fails if any of its output holds the key.
//
// Thread safety: unsafe; one test thread.
class ClientProc {
 public:
  // Runs `burrowgate <args>`; add "--api", origin yourself (or use forApi).
  // Unless `readOut`, its standard output is left unread until the first
  // call that looks at it (see childOptions).
  explicit ClientProc(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      bool readOut = true);
  // `burrowgate http <port> --api <api> <extra>`.
  static std::unique_ptr<ClientProc> forApi(const std::string& api, int port,
                                            const std::vector<std::string>& extra = {},
                                            bool readOut = true);
  ~ClientProc();

  std::optional<std::string> waitErrLine(const LineSink::Pred& pred,
                                         std::chrono::milliseconds timeout = 10s, size_t from = 0);
  std::optional<std::string> waitErrLine(const std::string& contains,
                                         std::chrono::milliseconds timeout = 10s, size_t from = 0);
  std::optional<std::string> waitOutLine(const LineSink::Pred& pred,
                                         std::chrono::milliseconds timeout = 10s, size_t from = 0);
  std::optional<std::string> waitOutLine(const std::string& contains,
                                         std::chrono::milliseconds timeout = 10s, size_t from = 0);
  // Starts reading standard output if it was left unread.
  void readOut() { child_.out(); }
  std::vector<std::string> outLines() { return child_.out().lines(); }
  std::vector<std::string> errLines() { return child_.err().lines(); }
  size_t errCount() { return child_.err().count(); }
  bool signal(int sig) { return child_.signal(sig); }
  pid_t pid() const { return child_.pid(); }
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s) { return child_.wait(timeout); }
  // Both streams, for failure messages.
  std::string transcript();

 private:
  TempDir home_;
  RunningProcess child_;
};

// Starts a fresh development service into `svc` and the client for the
// local `port` with `extra` arguments into `client`, and waits until the
// tunnel is ready and announced (as text or as JSON). Returns the tunnel's
// URL; empty when that did not happen (the test has failed).
std::string startTunnel(std::unique_ptr<DevService>& svc, std::unique_ptr<ClientProc>& client,
                        int port, const std::vector<std::string>& extra = {});

}  // namespace bgt::e2e
