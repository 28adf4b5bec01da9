/*
 * Runs a browser as a child process and turns the stream on its two pipes into blocking calls. A
 * reader thread splits the incoming bytes into messages and files them under mu_, answers by id
 * and events in order of arrival; call() writes a numbered command and sleeps on cv_ until its
 * answer is filed, the time runs out or the stream ends. Tab is built on call(): it opens a page,
 * attaches to it and sends its later commands with that session's id, handing questions about the
 * page to eval() as JavaScript. Its destructor still talks to the browser, so the Browser must
 * outlive its Tabs.
 */
#include "e2e/cdp_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/subprocess.h"

namespace bgt::e2e {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Held at 0 because poll() takes a negative timeout as "wait forever". With the deadline already
// past, the 0 makes poll() look once and return.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Resetting to -1 makes a second call harmless, so stop() can run on a Browser whose constructor
// returned early.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// By default dump() throws on text that is not valid UTF-8; `replace` puts a substitute character
// there instead. A NUL inside a string comes out escaped, so it cannot be taken for the byte that
// ends a message.
std::string dumpJson(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Collects 6 bits per character and emits a byte whenever 8 or more are pending. For "TWFu": T=19
// and W=22 give 12 bits, whose upper 8 are 77 'M', with 4 left; F=5 makes 10, giving 97 'a' with 2
// left; u=46 makes 8, giving 110 'n'. Decoding ends at the first '=', and a character outside the
// alphabet, a line break included, gives nullopt.
std::optional<std::string> base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top: at most 12 of the low bits are still wanted at this point,
    // and the shift of an unsigned value wraps without harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// A key as the protocol's Input.dispatchKeyEvent takes it.
struct KeyInfo {
  std::string code;
  // Sent as windowsVirtualKeyCode; for a letter this is the code of its upper-case form.
  int keyCode;
  std::string text;  // what the key types; empty for keys that type nothing
};

KeyInfo keyInfo(const std::string& key) {
  static const std::map<std::string, KeyInfo> named = {
      {"ArrowDown", {"ArrowDown", 40, ""}}, {"ArrowUp", {"ArrowUp", 38, ""}},
      {"Enter", {"Enter", 13, "\r"}},       {"Escape", {"Escape", 27, ""}},
      {"/", {"Slash", 191, "/"}},
  };
  if (auto it = named.find(key); it != named.end()) return it->second;
  // Lower-case letters are worked out rather than listed: "j" gives code "KeyJ", key code 74 ('J')
  // and text "j". An upper-case letter is not accepted here and ends in the failure below.
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') {
    char upper = static_cast<char>(key[0] - 'a' + 'A');
    return {std::string("Key") + upper, upper, key};
  }
  ADD_FAILURE() << "no key code for " << key;
  return {"", 0, ""};
}

}  // namespace

std::string chromiumPath() {
  const char* path = "/usr/bin/chromium";
  return ::access(path, X_OK) == 0 ? path : "";
}

// --- Browser -----------------------------------------------------------------

Browser::Browser(const std::string& path) {
  // A browser that ends early must not end the test through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // In both pairs index 0 is the read end and 1 the write end: commands go from our commands[1] to
  // the child's commands[0], answers the other way. If a pipe cannot be made, toBrowser_ stays -1
  // and call() answers "no browser".
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::string logPath = dir_ / "browser.log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A profile and a home of its own: nothing of the user's is read or kept.
  test::ExecArgs exec(
      path,
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
       "--user-data-dir=" + (dir_ / "profile"), "--no-first-run", "--no-default-browser-check",
       "--no-proxy-server", "--mute-audio", "about:blank"},
      {{"HOME", dir_.path()}});
  // The argument and environment arrays are ready before the fork: in a process with other
  // threads, allocating memory between fork and exec can deadlock on a lock that another thread
  // held.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so that its helper processes end with it.
    ::setsid();
    // The signal mask and ignored signals survive exec, so without these resets the browser would
    // inherit the test's mask and the SIG_IGN set above.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Out of the way of 0 to 4 first, whatever numbers the pipes got.
    int in = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    // If answers[1] were 3, putting the command end on 3 directly would overwrite it before its
    // own turn. dup2() gives copies without close-on-exec, so 0 to 4 stay open in the browser
    // while the higher numbers close at exec.
    int out = ::fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
    ::dup2(null, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::dup2(in, 3);
    ::dup2(out, 4);
    ::execve(path.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(answers[1]);
  ::close(logFd);
  ::close(null);
  // Stored before the fork's result is looked at, so that stop() closes these ends after a failed
  // fork too. The child's ends had to be closed in this process: while a write end of the answers
  // pipe is open here, the reader would not see the stream end.
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  ::fcntl(toBrowser_, F_SETFL, ::fcntl(toBrowser_, F_GETFL) | O_NONBLOCK);
  // The reader must run before the first call(), which waits for an answer that this thread files.
  reader_ = std::thread([this] { readLoop(); });
  // The first start of a profile takes a few seconds on a busy machine.
  Reply version = call("Browser.getVersion", json::object(), "", 30s);
  // Stays false when no answer came, and stop() then skips the polite request to close.
  ok_ = version.ok();
  if (!ok_) ADD_FAILURE() << "the browser did not answer: " << version.error << "\n" << log();
}

Browser::~Browser() { stop(); }

// The order matters: the browser is asked, given 3 seconds, then killed with its group and reaped;
// after that the reader is woken and joined, and the descriptors are closed last because the
// reader polls them. The asking needs the reader still running to receive the answer. Each part
// checks its own state, so a half-built Browser is handled too.
void Browser::stop() {
  if (pid_ > 0) {
    if (ok_) (void)call("Browser.close", json::object(), "", 3s);
    (void)test::waitExit(pid_, 3000);
    // Whatever is left of the group (the browser or its helpers) ends now.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)test::waitExit(pid_, 10000);
    // Once reaped, the number may go to another process, so it must not be signalled again.
    pid_ = -1;
  }
  if (wake_[1] >= 0) {
    // Not a (void) cast: with _FORTIFY_SOURCE that does not silence the
    // unused-result warning.
    [[maybe_unused]] ssize_t sent = ::write(wake_[1], "x", 1);
  }
  if (reader_.joinable()) reader_.join();
  closeFd(toBrowser_);
  closeFd(fromBrowser_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

// A read may end in the middle of a message or hold several, so bytes gather in `buf` and whatever
// follows the last NUL waits for the next read. The loop ends on the wake pipe, on the end of the
// stream or on an error.
void Browser::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{fromBrowser_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at first, so a wake-up ends the loop even when more answers are waiting to be read.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // With `{}`, a NUL and `{"a` in the buffer, `end` is 2 and `start` becomes 3; no further NUL
    // is found, and the erase below leaves `{"a` for the next round.
    for (size_t end; (end = buf.find('\0', start)) != std::string::npos; start = end + 1) {
      json msg = json::parse(buf.begin() + static_cast<std::ptrdiff_t>(start),
                             buf.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      // With exceptions switched off, text that does not parse gives a discarded value, which is
      // not an object and is skipped here.
      if (!msg.is_object()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      // An answer repeats the id of its command, while an event has a method and no id. Ids are
      // not reused, so an answer arriving after its call() gave up cannot be taken for another
      // command's.
      if (msg.contains("id") && msg["id"].is_number_integer()) {
        int id = msg["id"].get<int>();
        replies_[id] = std::move(msg);
      } else if (msg.contains("method")) {
        events_.push_back(std::move(msg));
      }
      cv_.notify_all();
    }
    buf.erase(0, start);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Wakes the waiting threads at once when the browser ends, instead of leaving them to their
  // timeouts.
  closed_ = true;
  cv_.notify_all();
}

// sendMu_ is held until the whole text is out, because a long message may take several writes and
// another thread's bytes in between would break both. The deadline counts from the moment the lock
// is held.
bool Browser::send(const std::string& text, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(sendMu_);
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(toBrowser_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means that the pipe is full and leads to the poll below; another error, such as EPIPE
    // from a browser that has ended, gives up.
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{toBrowser_, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
  }
  return true;
}

// The timeout applies to the sending and then afresh to the waiting, so a call can take up to
// about twice as long. Failures of either step and the protocol's own errors all come back in
// Reply::error, without a test failure.
Browser::Reply Browser::call(const std::string& method, const json& params,
                             const std::string& session, std::chrono::milliseconds timeout) {
  Reply out;
  if (toBrowser_ < 0) {
    out.error = "no browser";
    return out;
  }
  int id;
  {
    // Held just for the number: keeping mu_ during send() would stop the reader from filing
    // messages while the write waits for room.
    std::lock_guard<std::mutex> lock(mu_);
    id = nextId_++;
  }
  json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) msg["sessionId"] = session;
  if (!send(dumpJson(msg) + '\0', timeout)) {
    out.error = "could not send " + method;
    return out;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before sleeping, so an answer filed between the send and this lock is
  // not missed.
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) != 0 || closed_; })) {
    out.error = "no answer to " + method + " within " + std::to_string(timeout.count()) + " ms";
    return out;
  }
  // Looked up even when closed_ is set, since the answer may have been filed just before the
  // stream ended.
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    out.error = "the browser ended before answering " + method;
    return out;
  }
  json reply = std::move(it->second);
  replies_.erase(it);
  if (reply.contains("error")) {
    out.error = method + ": " + dumpJson(reply["error"]);
  } else {
    out.result = reply.value("result", json::object());
  }
  return out;
}

std::vector<json> Browser::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

// `pred` runs with mu_ held, so it must not call back into the Browser. Nothing is returned on a
// timeout, and also as soon as the stream has ended without a match.
std::optional<json> Browser::waitEvent(const std::function<bool(const json&)>& pred,
                                       std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<json> found;
  auto scan = [&] {
    for (size_t i = from; i < events_.size(); i++) {
      if (pred(events_[i])) {
        found = events_[i];
        return true;
      }
    }
    // Events are appended and not removed, so indexes stay valid and a wake-up tests just the new
    // ones: starting at 5 with 8 events and no match, the next scan begins at 8.
    from = events_.size();
    return closed_;
  };
  cv_.wait_for(lock, timeout, scan);
  return found;
}

std::string Browser::log() const {
  std::ifstream in(dir_ / "browser.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Tab -------------------------------------------------------------------------

Tab::Tab(Browser& browser, int width, int height) : browser_(browser) {
  Browser::Reply created = browser_.call("Target.createTarget", {{"url", "about:blank"}});
  if (!created.ok()) {
    ADD_FAILURE() << created.error;
    return;
  }
  // Kept at once, so that the destructor closes the page even if a later step fails.
  target_ = created.result.value("targetId", "");
  // `flatten` puts the session's messages on the same pipe, marked by a top-level sessionId;
  // call() and the event filters below depend on that form.
  Browser::Reply attached =
      browser_.call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}});
  if (!attached.ok()) {
    ADD_FAILURE() << attached.error;
    return;
  }
  std::string session = attached.result.value("sessionId", "");
  const std::pair<const char*, json> setup[] = {
      {"Page.enable", json::object()},
      {"Runtime.enable", json::object()},
      {"Log.enable", json::object()},
      {"Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}},
      // Keys go to the page even when the headless window has no focus.
      {"Emulation.setFocusEmulationEnabled", {{"enabled", true}}},
  };
  for (const auto& [method, params] : setup) {
    Browser::Reply r = browser_.call(method, params, session);
    if (!r.ok()) {
      ADD_FAILURE() << r.error;
      return;
    }
  }
  // Set last, because ok() means that the whole setup succeeded.
  session_ = session;
}

Tab::~Tab() {
  if (!target_.empty()) (void)browser_.call("Target.closeTarget", {{"targetId", target_}}, "", 3s);
}

bool Tab::open(const std::string& url, std::chrono::milliseconds timeout) {
  // Taken before navigating: the load event may be filed before the answer to Page.navigate, and a
  // later index would skip it, while index 0 could match an earlier page's load.
  size_t from = browser_.events().size();
  Browser::Reply nav = browser_.call("Page.navigate", {{"url", url}}, session_, timeout);
  // A navigation that fails, for example on a refused connection, is still an answered command;
  // the reason is then in errorText.
  if (!nav.ok() || nav.result.contains("errorText")) {
    ADD_FAILURE() << "cannot open " << url << ": " << nav.error << dumpJson(nav.result);
    return false;
  }
  auto loaded = browser_.waitEvent(
      [&](const json& e) {
        return e.value("method", "") == "Page.loadEventFired" &&
               e.value("sessionId", "") == session_;
      },
      timeout, from);
  if (!loaded) ADD_FAILURE() << url << " did not finish loading";
  return loaded.has_value();
}

// A script that throws is a successful command for the protocol, so its exception is moved into
// `error` to let ok() cover both kinds of failure. An expression without a value, such as
// undefined, gives null.
Browser::Reply Tab::eval(const std::string& expression, std::chrono::milliseconds timeout) {
  Browser::Reply r =
      browser_.call("Runtime.evaluate",
                    {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                    session_, timeout);
  if (!r.ok()) return r;
  if (r.result.contains("exceptionDetails")) {
    const json& d = r.result["exceptionDetails"];
    r.error = d.contains("exception") ? d["exception"].value("description", dumpJson(d))
                                      : d.value("text", dumpJson(d));
    r.result = nullptr;
    return r;
  }
  r.result = r.result.contains("result") ? r.result["result"].value("value", json()) : json();
  return r;
}

std::string Tab::text(const std::string& expression) {
  Browser::Reply r = eval(expression);
  if (!r.ok() || !r.result.is_string()) {
    ADD_FAILURE() << expression << ": " << (r.ok() ? dumpJson(r.result) : r.error);
    return "";
  }
  return r.result.get<std::string>();
}

// The condition is pasted in as source and an exception in it counts as false, so it may read from
// an element that does not exist yet. A change that leaves the DOM alone, such as a variable being
// set, is noticed at the next mutation or at the last test when the timer fires.
bool Tab::waitFor(const std::string& condition, std::chrono::milliseconds timeout) {
  // Checked now and after every change of the DOM, inside the page; the
  // page's own timer bounds the wait.
  const std::string expr = R"JS(new Promise((resolve) => {
  const test = () => { try { return Boolean()JS" +
                           condition + R"JS(); } catch (e) { return false; } };
  if (test()) return resolve(true);
  let timer;
  const watch = new MutationObserver(() => {
    if (test()) { watch.disconnect(); clearTimeout(timer); resolve(true); }
  });
  watch.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  timer = setTimeout(() => { watch.disconnect(); resolve(test()); }, )JS" +
                           std::to_string(timeout.count()) + R"JS();
}))JS";
  // The extra 5 seconds let the page's timer answer first.
  Browser::Reply r = eval(expr, timeout + 5s);
  return r.ok() && r.result == true;
}

// dumpJson() turns the selector into a quoted JavaScript string, so quotes inside it do not end
// the literal. A box with left 10 and width 100 is clicked at x = 60.
bool Tab::click(const std::string& selector) {
  // The middle of the element, if that point shows the element (and not
  // something on top of it).
  Browser::Reply at = eval("(() => { const e = document.querySelector(" + dumpJson(selector) +
                           "); if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                           " const r = e.getBoundingClientRect();"
                           " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                           " const hit = document.elementFromPoint(x, y);"
                           " return hit && e.contains(hit) ? [x, y] : null; })()");
  // No element, a middle outside the viewport or one covered by something else all give null; no
  // test failure is recorded, so a caller may try again.
  if (!at.ok() || !at.result.is_array()) return false;
  double x = at.result[0].get<double>(), y = at.result[1].get<double>();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json params = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string_view(type) != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    Browser::Reply r = browser_.call("Input.dispatchMouseEvent", params, session_);
    if (!r.ok()) {
      ADD_FAILURE() << r.error;
      return false;
    }
  }
  return true;
}

// A key with text goes down as "keyDown" and types its character: "j" carries the text "j". One
// without, such as "Escape", goes as "rawKeyDown" and types nothing.
void Tab::press(const std::string& key) {
  KeyInfo k = keyInfo(key);
  json down = {{"type", k.text.empty() ? "rawKeyDown" : "keyDown"},
               {"key", key},
               {"code", k.code},
               {"windowsVirtualKeyCode", k.keyCode}};
  if (!k.text.empty()) down["text"] = k.text;
  json up = {
      {"type", "keyUp"}, {"key", key}, {"code", k.code}, {"windowsVirtualKeyCode", k.keyCode}};
  for (const json& params : {down, up}) {
    Browser::Reply r = browser_.call("Input.dispatchKeyEvent", params, session_);
    if (!r.ok()) ADD_FAILURE() << r.error;
  }
}

// The text is inserted in one piece without key events, so a page's keydown handlers do not run;
// press() is for those.
void Tab::type(const std::string& text) {
  Browser::Reply r = browser_.call("Input.insertText", {{"text", text}}, session_);
  if (!r.ok()) ADD_FAILURE() << r.error;
}

std::optional<std::string> Tab::screenshot() {
  Browser::Reply r = browser_.call("Page.captureScreenshot", {{"format", "png"}}, session_, 20s);
  if (!r.ok() || !r.result.contains("data")) return std::nullopt;
  return base64Decode(r.result["data"].get<std::string>());
}

// Filters the events collected since the tab was attached, so a later call returns the earlier
// lines again.
std::vector<std::string> Tab::problems() const {
  std::vector<std::string> out;
  for (const json& e : browser_.events()) {
    if (e.value("sessionId", "") != session_) continue;
    const std::string method = e.value("method", "");
    const json p = e.value("params", json::object());
    std::string line;
    if (method == "Runtime.consoleAPICalled") {
      std::string type = p.value("type", "");
      if (type != "error" && type != "assert" && type != "warning") continue;
      line.append("console.").append(type).append(":");
      for (const json& a : p.value("args", json::array())) {
        // Plain values are printed as JSON and objects by their description: console.error("bad",
        // 3) becomes `console.error: "bad" 3`.
        line.append(" ").append(a.contains("value") ? dumpJson(a["value"])
                                                    : a.value("description", ""));
      }
    } else if (method == "Log.entryAdded") {
      const json entry = p.value("entry", json::object());
      if (entry.value("level", "") != "error") continue;
      line.append("log (").append(entry.value("source", "")).append("): ");
      line.append(entry.value("text", "")).append(" ").append(entry.value("url", ""));
    } else if (method == "Runtime.exceptionThrown") {
      const json d = p.value("exceptionDetails", json::object());
      line.append("exception: ");
      line.append(d.contains("exception") ? d["exception"].value("description", dumpJson(d))
                                          : d.value("text", dumpJson(d)));
    } else {
      continue;
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace bgt::e2e
