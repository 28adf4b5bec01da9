// A headless browser for end-to-end tests of the inspector page: Chromium
// run as a child process and driven through its DevTools protocol over two
// pipes (commands in on the child's fd 3, answers and events out on its
// fd 4, each message a JSON text ended by a NUL byte). Every wait is bounded,
// and the browser never outlives the object that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace bgt::e2e {

// The browser tests use, or "" when it is not installed.
std::string chromiumPath();

// One Chromium process with a profile of its own in a temporary folder.
//
// Thread safety: call() and the event accessors may be used from any thread;
// construction and destruction from the test thread only.
class Browser {
 public:
  // Starts `path` headless on about:blank and checks that it answers. Check
  // ok(); log() tells what went wrong.
  explicit Browser(const std::string& path);
  // Asks the browser to close, then kills its whole process group and reaps
  // it, so no helper process of it survives.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return ok_; }

  // A command's answer: its "result", or the protocol's error text (or why
  // no answer came).
  struct Reply {
    nlohmann::json result;
    std::string error;  // empty when the command succeeded
    bool ok() const { return error.empty(); }
  };

  // Sends `method` with `params`, to the attached target `session` unless it
  // is empty, and waits up to `timeout` for the answer.
  Reply call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
             const std::string& session = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The events received so far, in order: {"method", "params", "sessionId"}.
  std::vector<nlohmann::json> events() const;
  // The first event at index `from` or later for which `pred` holds; nothing
  // after `timeout`.
  std::optional<nlohmann::json> waitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout, size_t from = 0);

  // What the browser printed (standard output and error), for failure
  // messages.
  std::string log() const;

 private:
  void readLoop();
  bool send(const std::string& text, std::chrono::milliseconds timeout);
  void stop();

  test::TempDir dir_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;      // write end of the commands pipe
  int fromBrowser_ = -1;    // read end of the answers pipe
  int wake_[2] = {-1, -1};  // ends the reader
  bool ok_ = false;
  std::thread reader_;

  std::mutex sendMu_;  // one message on the pipe at a time
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int nextId_ = 1;                         // guarded by mu_
  std::map<int, nlohmann::json> replies_;  // guarded by mu_
  std::vector<nlohmann::json> events_;     // guarded by mu_
  bool closed_ = false;                    // guarded by mu_: the pipe ended
};

// One page of a Browser, attached with its own session; Page, Runtime and
// Log events of it are collected from the start.
//
// Thread safety: unsafe; one test thread.
class Tab {
 public:
  // Opens a new page on about:blank at `width` x `height` CSS pixels. Check
  // ok().
  Tab(Browser& browser, int width, int height);
  ~Tab();
  bool ok() const { return !session_.empty(); }

  // Loads `url` and waits for its load event; false (with a test failure)
  // when it does not come within `timeout`.
  bool open(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Evaluates `expression` in the page and awaits the promise it may return.
  // The value (returned by value), or the exception's text in error.
  Browser::Reply eval(const std::string& expression,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The value of `expression` as a string; "" (and a test failure) when it
  // threw or is not a string.
  std::string text(const std::string& expression);
  // Waits until `condition` (a JavaScript expression) is true, checking it
  // again on every change of the page's DOM; false after `timeout`.
  bool waitFor(const std::string& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Clicks the middle of the first element matching `selector` with the
  // mouse, as a user would; false when there is no such element in view.
  bool click(const std::string& selector);
  // Presses and releases `key` (a KeyboardEvent key: "ArrowDown", "j",
  // "Enter", "Escape", "/") on the focused element.
  void press(const std::string& key);
  // Types `text` into the focused element.
  void type(const std::string& text);

  // A PNG of the page as shown; nothing when the browser did not make one.
  std::optional<std::string> screenshot();

  // What the page reported as going wrong so far, one line each: console
  // errors and warnings, log entries of level error (failed loads, blocked
  // content), uncaught exceptions.
  std::vector<std::string> problems() const;

 private:
  Browser& browser_;
  std::string target_;
  std::string session_;
};

}  // namespace bgt::e2e
