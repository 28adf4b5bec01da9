#include "e2e/e2e_util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/subprocess.h"

namespace bgt::e2e {

namespace {

// Bounded polling steps: short enough to keep the tests quick, long enough
// not to spin.
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::string binary(const std::string& name) { return std::string(BGT_BIN_DIR) + "/" + name; }

size_t appendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

json HttpAnswer::jsonBody() const { return json::parse(body, nullptr, /*allow_exceptions=*/false); }

HttpAnswer httpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::string& key, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer a;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string auth;
  if (!key.empty()) {
    auth = "Authorization: Bearer " + key;
    headers = curl_slist_append(headers, auth.c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// --- LineSink ----------------------------------------------------------------

LineSink::LineSink(int fd) : fd_(fd) {
  reader_ = std::thread([this] { run(); });
}

LineSink::~LineSink() {
  // The caller has ended the writer; the reader sees the end of the pipe.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void LineSink::run() {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> l(mu_);
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      partial_.clear();
      closed_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
}

std::optional<std::string> LineSink::wait(const Pred& pred, std::chrono::milliseconds timeout,
                                          size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> l(mu_);
  size_t next = from;
  bool timedOut = false;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (pred(lines_[next])) return lines_[next];
    }
    if (closed_ || timedOut) return std::nullopt;
    timedOut = cv_.wait_until(l, deadline) == std::cv_status::timeout;
  }
}

bool LineSink::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return closed_; });
}

std::vector<std::string> LineSink::lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::string LineSink::text() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string s;
  for (const std::string& line : lines_) s += line + "\n";
  return s + partial_;
}

size_t LineSink::count() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_.size();
}

LineSink::Pred lineIs(std::string want) {
  return [want = std::move(want)](const std::string& line) { return line == want; };
}

LineSink::Pred lineHas(std::string want) {
  return [want = std::move(want)](const std::string& line) {
    return line.find(want) != std::string::npos;
  };
}

// --- Child -------------------------------------------------------------------

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env, bool readOut) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Built before the fork: the test has threads.
  test::ExecArgs exec(path, args, env);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    // Signals the test program ignores or blocks must not carry over.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    dup2(devNull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(path.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
  ::close(devNull);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = pid;
  if (readOut) {
    out_ = std::make_unique<LineSink>(out[0]);
  } else {
    unreadOut_ = out[0];
  }
  err_ = std::make_unique<LineSink>(err[0]);
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  out_.reset();
  err_.reset();
  if (unreadOut_ >= 0) ::close(unreadOut_);
}

LineSink& Child::out() {
  if (!out_) {
    out_ = std::make_unique<LineSink>(unreadOut_);
    unreadOut_ = -1;
    // A child that has ended has written all it will: read it to the end.
    if (reaped_) out_->waitClosed(2s);
  }
  return *out_;
}

bool Child::reap(int options) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_ && !reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
  // The pipes close with the process, so this only waits for the readers.
  if (out_) out_->waitClosed(2s);
  err_->waitClosed(2s);
  return code_;
}

// --- TempFolder --------------------------------------------------------------

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bgt-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// --- DevService --------------------------------------------------------------

DevService::DevService(const std::vector<std::string>& extraArgs) {
  std::string readyFile = dir_.path() + "/ready.json";
  std::vector<std::string> args{"--api-listen", "127.0.0.1:0",  "--public-listen",
                                "127.0.0.1:0",  "--ready-file", readyFile};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  child_ = std::make_unique<Child>(binary("burrowgate-devservice"), args,
                                   std::map<std::string, std::optional<std::string>>{});
  if (!child_->started()) return;
  // The file appears whole (it is renamed into place) once both listeners
  // are bound.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(readyFile)) {
    if (child_->wait(0ms) || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the devservice did not start:\n" << child_->err().text();
      return;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  std::ifstream in(readyFile);
  json j = json::parse(in, nullptr, false);
  if (!j.is_object() || !j["api"].is_string() || !j["publicPort"].is_number()) {
    ADD_FAILURE() << "bad ready file: " << j.dump();
    return;
  }
  api_ = j["api"].get<std::string>();
  publicPort_ = j["publicPort"].get<int>();
  domain_ = j.value("domain", "");
  ok_ = true;
}

DevService::~DevService() {
  if (child_ && child_->started() && !child_->exited()) {
    child_->signal(SIGCONT);  // in case a test left it frozen
    child_->signal(SIGTERM);
    if (!child_->wait(5s)) child_->signal(SIGKILL);
  }
}

HttpAnswer DevService::admin(const std::string& path, const json& body) {
  HttpAnswer a = httpCall("POST", api_ + "/admin/" + path, body.dump());
  EXPECT_EQ(a.status, 200) << "admin " << path << ": " << a.body << a.error;
  return a;
}

void DevService::next(const std::string& which, int status, const std::string& body, int count) {
  admin("next/" + which, json{{"status", status}, {"body", body}, {"count", count}});
}

json DevService::status() { return httpCall("GET", api_ + "/admin/status").jsonBody(); }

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

HttpAnswer DevService::rest(const std::string& method, const std::string& path,
                            const std::string& body, const std::string& key) {
  return httpCall(method, api_ + path, body, key);
}

std::string DevService::createTunnel(const json& body) {
  HttpAnswer a = rest("POST", "/api/tunnels", body.dump());
  EXPECT_EQ(a.status, 201) << a.body << a.error;
  json j = a.jsonBody();
  if (!j.is_object() || !j["tunnel"].is_object() || !j["tunnel"]["id"].is_string()) return "";
  return j["tunnel"]["id"].get<std::string>();
}

std::optional<json> DevService::tunnelOf(const json& status, const std::string& id) {
  if (!status.is_object() || !status["tunnels"].is_array()) return std::nullopt;
  for (const json& t : status["tunnels"]) {
    if (t.value("id", "") == id) return t;
  }
  return std::nullopt;
}

std::optional<json> DevService::readyTunnel(const json& status) {
  if (!status.is_object() || !status["tunnels"].is_array()) return std::nullopt;
  for (const json& t : status["tunnels"]) {
    if (t.value("ready", false)) return t;
  }
  return std::nullopt;
}

// --- ClientProc --------------------------------------------------------------

namespace {

std::map<std::string, std::optional<std::string>> clientEnv(
    const std::string& home, const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::optional<std::string>> env{
      {"BGT_API_KEY", kKey},        {"HOME", home},
      {"BGT_API", std::nullopt},    {"XDG_CONFIG_HOME", std::nullopt},
      {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt}};
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace

ClientProc::ClientProc(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env, bool readOut)
    : child_(binary("burrowgate"), args, clientEnv(home_.path(), env), readOut) {}

std::unique_ptr<ClientProc> ClientProc::forApi(const std::string& api, int port,
                                               const std::vector<std::string>& extra,
                                               bool readOut) {
  std::vector<std::string> args{"http", std::to_string(port), "--api", api};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ClientProc>(args, std::map<std::string, std::optional<std::string>>{},
                                      readOut);
}

ClientProc::~ClientProc() {
  if (!child_.exited()) {
    child_.signal(SIGKILL);
    child_.wait(5s);
  }
  // Whatever happened in the test, the key's secret part never shows.
  std::string secret = std::string(kKey).substr(4);
  for (LineSink* s : {&child_.out(), &child_.err()}) {
    EXPECT_EQ(s->text().find(secret), std::string::npos) << "the API key leaked:\n" << s->text();
  }
}

std::optional<std::string> ClientProc::waitErrLine(const LineSink::Pred& pred,
                                                   std::chrono::milliseconds timeout, size_t from) {
  return child_.err().wait(pred, timeout, from);
}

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

std::string ClientProc::transcript() {
  return "--- stdout ---\n" + child_.out().text() + "--- stderr ---\n" + child_.err().text();
}

}  // namespace bgt::e2e
