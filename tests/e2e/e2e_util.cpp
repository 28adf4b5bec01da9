/*
 * Runs the development service and the client program as child processes and gives tests bounded
 * waits on both. DevService learns its addresses from a file the service writes, then steers and
 * watches it over HTTP; ClientProc starts the client in a controlled environment and waits for
 * lines on its two output streams. startTunnel() joins them, returning a URL once the service
 * reports the tunnel ready and the client has announced it. The destructors stop the children, and
 * failures are mostly recorded as test failures, so callers check ok() or an empty result.
 */
#include "e2e/e2e_util.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

namespace bgt::e2e {

namespace {

// Bounded polling steps: short enough to keep the tests quick, long enough
// not to spin.
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::string binary(const std::string& name) { return std::string(BGT_BIN_DIR) + "/" + name; }

// A request with a JSON body to a service's API; `key` non-empty adds the
// Bearer authorization.
HttpAnswer apiCall(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::string& key = "") {
  test::HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers.push_back("Content-Type: application/json");
  if (!key.empty()) r.headers.push_back("Authorization: Bearer " + key);
  // Keeps a test from hanging on a service that accepts the connection but does not answer, as a
  // frozen one would.
  r.timeout = 10s;
  return test::httpRequest(r);
}

}  // namespace

// The streams stay apart because waitOutLine() and waitErrLine() look at one each, and a test may
// check where a line was written.
test::ProcessOptions childOptions(const std::map<std::string, std::optional<std::string>>& env,
                                  bool readOut) {
  test::ProcessOptions o;
  o.env = env;
  o.stdinPipe = false;
  o.mergeErr = false;
  o.readOut = readOut;
  return o;
}

// --- DevService --------------------------------------------------------------

DevService::DevService(const std::vector<std::string>& extraArgs) {
  // Port 0 lets the kernel pick free ports, so services running side by side do not collide; the
  // ready file is how the chosen ones become known.
  std::string readyFile = dir_.path() + "/ready.json";
  std::vector<std::string> args{"--api-listen", "127.0.0.1:0",  "--public-listen",
                                "127.0.0.1:0",  "--ready-file", readyFile};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  child_ = std::make_unique<RunningProcess>();
  if (!child_->start(binary("burrowgate-devservice"), args, childOptions())) return;
  // The file appears whole (it is renamed into place) once both listeners
  // are bound.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ends on the file, on the child's exit or at the deadline. wait(0ms) looks without blocking, so
  // a service that dies at once is reported at once and not after 10 seconds.
  while (!std::filesystem::exists(readyFile)) {
    if (child_->wait(0ms) || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the devservice did not start:\n" << child_->err().text();
      return;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  std::ifstream in(readyFile);
  json j = json::parse(in, nullptr, false);
  // Text that did not parse is not an object and stops the test here, before a key is looked up. A
  // missing key reads as null and fails its type check.
  if (!j.is_object() || !j["api"].is_string() || !j["publicPort"].is_number()) {
    ADD_FAILURE() << "bad ready file: " << j.dump();
    return;
  }
  api_ = j["api"].get<std::string>();
  publicPort_ = j["publicPort"].get<int>();
  // These two may be absent from the file, leaving "" and 0.
  domain_ = j.value("domain", "");
  proxyPort_ = j.value("proxyPort", 0);
  // Set last: each early return above leaves ok() false.
  ok_ = true;
}

// A stopped process does not act on SIGTERM until it is continued, so SIGCONT goes first. SIGKILL
// follows if the service has not ended after 5 seconds.
DevService::~DevService() {
  if (child_ && child_->started() && !child_->exited()) {
    child_->signal(SIGCONT);  // in case a test left it frozen
    child_->signal(SIGTERM);
    if (!child_->wait(5s)) child_->signal(SIGKILL);
  }
}

// An answer other than 200 is recorded as a test failure but still returned, so the test goes on.
HttpAnswer DevService::admin(const std::string& path, const json& body) {
  HttpAnswer a = apiCall("POST", api_ + "/admin/" + path, body.dump());
  EXPECT_EQ(a.status, 200) << "admin " << path << ": " << a.body << a.error;
  return a;
}

void DevService::next(const std::string& which, int status, const std::string& body, int count) {
  admin("next/" + which, json{{"status", status}, {"body", body}, {"count", count}});
}

json DevService::status() { return apiCall("GET", api_ + "/admin/status").jsonBody(); }

// The status is fetched at least once, even with a timeout of 0, because the deadline is looked at
// after the predicate. An answer that is not an object counts as "not yet". A fetch has its own
// limit of 10 seconds, so a slow service can carry the wait past `timeout`.
std::optional<json> DevService::waitStatus(const std::function<bool(const json&)>& pred,
                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    json s = status();
    if (s.is_object() && pred(s)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep * 2);
  }
}

// Unlike admin(), expects no particular status, so tests can look at refusals too.
HttpAnswer DevService::rest(const std::string& method, const std::string& path,
                            const std::string& body, const std::string& key) {
  return apiCall(method, api_ + path, body, key);
}

// Returns the new tunnel's id, or "" when the answer has none; a status other than 201 is a test
// failure as well.
std::string DevService::createTunnel(const json& body) {
  HttpAnswer a = rest("POST", "/api/tunnels", body.dump());
  EXPECT_EQ(a.status, 201) << a.body << a.error;
  json j = a.jsonBody();
  if (!j.is_object() || !j["tunnel"].is_object() || !j["tunnel"]["id"].is_string()) return "";
  return j["tunnel"]["id"].get<std::string>();
}

// The result is a copy, so it may be kept after `status` is gone.
std::optional<json> DevService::tunnelOf(const json& status, const std::string& id) {
  if (!status.is_object() || !status["tunnels"].is_array()) return std::nullopt;
  for (const json& t : status["tunnels"]) {
    if (t.value("id", "") == id) return t;
  }
  return std::nullopt;
}

// With several tunnels ready, the first in the service's list is taken.
std::optional<json> DevService::readyTunnel(const json& status) {
  if (!status.is_object() || !status["tunnels"].is_array()) return std::nullopt;
  for (const json& t : status["tunnels"]) {
    if (t.value("ready", false)) return t;
  }
  return std::nullopt;
}

// --- ClientProc --------------------------------------------------------------

namespace {

// The proxy variables are listed in both letter cases because programs differ in which they read.
std::map<std::string, std::optional<std::string>> clientEnv(
    const std::string& home, const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::optional<std::string>> env{
      {"BGT_API_KEY", kKey},        {"HOME", home},
      {"BGT_API", std::nullopt},    {"XDG_CONFIG_HOME", std::nullopt},
      {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};
  // Applied last, so a test can replace any of the defaults, the API key and HOME included.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace

ClientProc::ClientProc(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env, bool readOut) {
  child_.start(binary("burrowgate"), args, childOptions(clientEnv(home_.path(), env), readOut));
}

// For port 8080 the command line is `http 8080 --api <api>`, followed by `extra`.
std::unique_ptr<ClientProc> ClientProc::forApi(const std::string& api, int port,
                                               const std::vector<std::string>& extra,
                                               bool readOut) {
  std::vector<std::string> args{"http", std::to_string(port), "--api", api};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ClientProc>(args, std::map<std::string, std::optional<std::string>>{},
                                      readOut);
}

// `svc` and `client` belong to the caller and stay filled after a failure that comes once they are
// made, so a test can still read their output.
std::string startTunnel(std::unique_ptr<DevService>& svc, std::unique_ptr<ClientProc>& client,
                        int port, const std::vector<std::string>& extra) {
  // The old client goes before the service it talks to is replaced, so it does not write about a
  // lost connection or try to reach the service again.
  client.reset();
  svc = std::make_unique<DevService>();
  if (!svc->ok()) {
    ADD_FAILURE() << "the development service did not start";
    return "";
  }
  client = ClientProc::forApi(svc->api(), port, extra);
  // Both sides are waited for: the service may list the tunnel as ready before the client has
  // printed its line, and a test that reads the output next would race with it.
  auto st = svc->waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
  if (!st) {
    ADD_FAILURE() << "no tunnel came online\n" << client->transcript();
    return "";
  }
  const bool announced = client
                             ->waitOutLine([](const std::string& l) {
                               // The first form is the plain text, the second the JSON lines of
                               // `--log json`.
                               return l.find("Tunnel online: ") != std::string::npos ||
                                      l.find("\"event\":\"ready\"") != std::string::npos;
                             })
                             .has_value();
  if (!announced) {
    ADD_FAILURE() << "the tunnel was not announced\n" << client->transcript();
    return "";
  }
  return (*DevService::readyTunnel(*st))["url"];
}

// Kills without a grace period; a test that wants an orderly stop signals and waits itself
// beforehand. Waiting before the check below lets it cover what the client wrote up to its end.
ClientProc::~ClientProc() {
  if (!child_.exited()) {
    child_.signal(SIGKILL);
    child_.wait(5s);
  }
  // Whatever happened in the test, the key's secret part never shows.
  std::string secret = std::string(kKey).substr(4);
  // The key's first four characters are left out of the search, so output that shows just those
  // passes.
  for (LineSink* s : {&child_.out(), &child_.err()}) {
    EXPECT_EQ(s->text().find(secret), std::string::npos) << "the API key leaked:\n" << s->text();
  }
}

std::optional<std::string> ClientProc::waitErrLine(const LineSink::Pred& pred,
                                                   std::chrono::milliseconds timeout, size_t from) {
  return child_.err().wait(pred, timeout, from);
}

// Same wait as above, with lineHas() making the predicate from the text.
std::optional<std::string> ClientProc::waitErrLine(const std::string& contains,
                                                   std::chrono::milliseconds timeout, size_t from) {
  return child_.err().wait(lineHas(contains), timeout, from);
}

std::optional<std::string> ClientProc::waitOutLine(const LineSink::Pred& pred,
                                                   std::chrono::milliseconds timeout, size_t from) {
  return child_.out().wait(pred, timeout, from);
}

std::optional<std::string> ClientProc::waitOutLine(const std::string& contains,
                                                   std::chrono::milliseconds timeout, size_t from) {
  return child_.out().wait(lineHas(contains), timeout, from);
}

// Meant for failure messages: the two streams follow one another, so the order of lines between
// them is not kept.
std::string ClientProc::transcript() {
  return "--- stdout ---\n" + child_.out().text() + "--- stderr ---\n" + child_.err().text();
}

}  // namespace bgt::e2e
