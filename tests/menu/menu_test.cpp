// The menu's pieces with a scripted console and a fake service: remaining
// and expiry texts, the list answer, the texts of failed answers, the request
// the menu sends, the number and confirmation questions, and the exit codes
// that leave the dialogue. The real program on a real terminal is tested in
// tests/e2e/menu_run_test.cpp.
#include "menu/menu.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "base/ascii.h"
#include "base/build_config.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// 2030-01-02 03:04:05 UTC.
constexpr int64_t kNowMs = 1893553445000;
// The same instant as kNowMs, in the clock type the menu takes. The absolute dates and remaining
// times expected below are worked out from it, so changing kNowMs means recomputing them.
const WallTime kNow{std::chrono::milliseconds(kNowMs)};
const std::string kOrigin = "http://127.0.0.1:9";
const std::string kKey = "bgt_unitTestKey_0123456789";
// The User-Agent of REST requests, as written out: the build's client tag is
// the one part that a build setting chooses.
const std::string kUserAgent = std::string("burrowgate-") + build::kClientTag + "/0.1.0";

// Sets the process's time zone for one test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv below, which may overwrite or free the storage that getenv points into.
    if (old != nullptr) old_ = old;
    setenv("TZ", tz, 1);
    // The C library may keep the zone it last read, so a change of TZ takes effect reliably only
    // after tzset.
    tzset();
  }
  ~ZoneScope() {
    // A TZ that was unset has to be unset again: an empty TZ means UTC to the C library, not the
    // system's zone.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A console that answers from a script and records what was shown. An
// exhausted script ends input as Ctrl-D does.
class ScriptIO : public menuIO {
 public:
  explicit ScriptIO(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}

  void println(std::string_view text) override { shown += std::string(text) + "\n"; }
  // Records the prompt, then the answer as a terminal would echo it, or the mark "<hidden>" in
  // place of a hidden answer. The answers "^C" and "^D" stand for those keys: they are recorded
  // like other text and then returned as the interrupt and end-of-input errors.
  Result<std::string> readLine(std::string_view prompt, bool hide) override {
    shown += std::string(prompt) + (hide ? "<hidden>" : "");
    if (answers_.empty()) {
      shown += "\n";
      return errEOF();
    }
    std::string a = answers_.front();
    answers_.pop_front();
    shown += (hide ? "" : a) + "\n";
    if (a == "^C") return errInterrupted();
    if (a == "^D") return errEOF();
    return a;
  }

  std::string shown;

 private:
  std::deque<std::string> answers_;
};

// A service that answers from a queue and records each request.
class FakeHttp : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& req) override {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the queue is checked, so a request that nobody scripted still counts in the
    // tests' checks on the number of requests.
    requests.push_back(req);
    // Taking the front of an empty queue would be undefined, so an unscripted request fails with
    // an ordinary error instead.
    if (answers.empty()) return Error("no answer scripted");
    Result<HttpResponse> a = answers.front();
    answers.pop_front();
    return a;
  }

  // Holds results rather than bare responses, so that a test can also script a request that gets
  // no answer at all.
  std::deque<Result<HttpResponse>> answers;
  std::vector<HttpRequest> requests;

 private:
  std::mutex mu_;
};

// A menu over `io` and `http` with the key in use and the fixed time.
menu testMenu(menuIO& io, HttpClient& http) {
  // The menu keeps plain pointers to io and http, so both must outlive it; the tests declare them
  // first. The key is set directly, because the environment here answers every name with an empty
  // string. The default startRun returns 99 without starting anything.
  menu m;
  m.origin = kOrigin;
  m.io = &io;
  m.getenv = [](const std::string&) { return std::string(); };
  m.keyFile = "/nonexistent/config.json";
  m.httpClient = &http;
  m.now = [] { return kNow; };
  m.startRun = [](const CliArgs&, const std::string&, KeySource) { return 99; };
  m.key = KeyResult{kKey, KeySource::Env};
  return m;
}

// Ids go into the JSON unescaped, so they must hold no quotes, backslashes or control characters.
// Each tunnel is reserved, offline and not suspended, and has no expiresAt.
std::string listBody(const std::vector<std::string>& ids) {
  std::string body = R"({"tunnels":[)";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) body += ",";
    body += R"({"id":")" + ids[i] + R"(","url":"http://)" + ids[i] +
            R"(.t.localhost","kind":"reserved","online":false,"suspended":false})";
  }
  return body + "]}";
}

// Units are rounded down, a zero second unit is left out, and minutes are dropped once there are
// days. So 25h10m gives "1d1h", 24h59m gives "1d" because its hour part is zero, and 59s gives
// "0m".
TEST(FmtLeft, Table) {
  struct Case {
    std::chrono::milliseconds left;
    const char* want;
  };
  const Case cases[] = {
      {25h + 10min, "1d1h"},   {48h, "2d"},      {2h + 5min, "2h5m"},        {3h, "3h"},
      {45min, "45m"},          {59s, "0m"},      {1min + 59s, "1m"},         {24h + 59min, "1d"},
      {23h + 59min, "23h59m"}, {1h + 59s, "1h"}, {400 * 24h + 1h, "400d1h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fmtLeft(c.left), c.want);
  }
}

// The time left is rounded to the nearest minute, and zero minutes counts as expired: 29999 ms
// rounds to 0, 30000 ms to 1. The printed clock time is cut to the minute instead: 30 s after
// 03:04:05 is 03:04:35, shown as 03:04. EST5 is five hours behind UTC, so 03:49 UTC becomes 22:49
// on the day before. The huge value is held to 100,000,000 days after 1970, which is where the
// year 275760 comes from.
TEST(Expires, Table) {
  struct Case {
    const char* name;
    const char* zone;
    std::optional<double> at;
    const char* want;
  };
  const double now = static_cast<double>(kNowMs);
  const Case cases[] = {
      {"no expiry", "UTC", std::nullopt, "never expires"},
      {"past", "UTC", now - 3600e3, "expired"},
      {"now", "UTC", now, "expired"},
      {"just under half a minute", "UTC", now + 29999, "expired"},
      {"half a minute rounds up", "UTC", now + 30000, "expires 2030-01-02 03:04 (in 1m)"},
      {"fraction of a millisecond dropped", "UTC", now + 29999.9, "expired"},
      {"a day and more", "UTC", now + (25 * 60 + 10) * 60e3, "expires 2030-01-03 04:14 (in 1d1h)"},
      {"rounded to the minute", "UTC", now + 2 * 3600e3 + 5 * 60e3 + 29e3,
       "expires 2030-01-02 05:09 (in 2h5m)"},
      {"local time", "EST5", now + 45 * 60e3, "expires 2030-01-01 22:49 (in 45m)"},
      {"far future stays bounded", "UTC", 1e300, "expires 275760-09-13 00:00 (in 99978083d20h)"},
      {"far past", "UTC", -1e300, "expired"},
  };
  FakeHttp http;
  ScriptIO io({});
  menu m = testMenu(io, http);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row while the menu is shared, so the zone must be read when the text is made,
    // not when the menu is built.
    ZoneScope zone(c.zone);
    ListedTunnel t;
    t.ExpiresAt = c.at;
    EXPECT_EQ(m.expires(t), c.want);
  }
}

// At most the first six characters of a key are shown, and the ellipsis is added even when nothing
// was cut off.
TEST(KeyPreview, Table) {
  EXPECT_EQ(keyPreview("bgt_abcdefghijklmnop"), "bgt_ab\u2026");
  EXPECT_EQ(keyPreview("bgt_a"), "bgt_a\u2026");
  EXPECT_EQ(keyPreview(""), "\u2026");
}

// Suspended takes precedence over online, and a missing "online" or "suspended" reads as false.
// The second expiry is 3,000,000 ms after kNowMs, hence 50m; the third is 45 s before it. Each
// control character becomes one U+FFFD, so the CR and LF in the third URL cannot start a line that
// looks like a ninth entry.
TEST(Listing, LinesWithStatesAndServiceTextMadePrintable) {
  ZoneScope zone("UTC");
  FakeHttp http;
  http.answers.push_back(HttpResponse{
      200, R"({"tunnels":[)"
           R"({"id":"tn-a","url":"http://tn-a.t","online":true,"suspended":true,"expiresAt":null},)"
           R"({"id":"tn-b","url":"http://tn-b.t","online":true,"expiresAt":1893556445000},)"
           R"({"id":"tn-\u001b[2J","url":"http://x\r\n  9) forged","expiresAt":1893553400000}]})"});
  ScriptIO io({});
  menu m = testMenu(io, http);
  std::optional<std::vector<ListedTunnel>> list = m.listTunnels();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[2].ID, "tn-\x1b[2J") << "the id itself is kept for requests";
  EXPECT_EQ(io.shown,
            "  1) tn-a  http://tn-a.t  suspended, never expires\n"
            "  2) tn-b  http://tn-b.t  online, expires 2030-01-02 03:54 (in 50m)\n"
            "  3) tn-\ufffd[2J  http://x\ufffd\ufffd  9) forged  offline, expired\n");
}

// deleteOne lists first and deletes second, so the answers are queued in that order; the script
// picks tunnel 1 and confirms. The id holds "/" and "?", which must be percent-encoded, or the
// DELETE would go to another path with a query.
TEST(Rest, RequestAndFailures) {
  FakeHttp http;
  http.answers.push_back(HttpResponse{200, listBody({"a/b?c"})});
  // What the HTTP client gives when no answer came: the cause wrapped in a
  // text that names the method and the URL.
  http.answers.push_back(
      Error("timed out", ErrorKind::TimedOut).wrap("DELETE \"...\"", ErrorKind::Request));
  ScriptIO io({"1", "yes"});
  menu m = testMenu(io, http);
  // A request that fails is reported on the console and is not an error of the dialogue, so the
  // menu can carry on.
  ASSERT_TRUE(m.deleteOne().ok());

  ASSERT_EQ(http.requests.size(), 2u);
  const HttpRequest& list = http.requests[0];
  EXPECT_EQ(list.Method, "GET");
  EXPECT_EQ(list.URL, kOrigin + "/api/tunnels");
  EXPECT_EQ(list.Headers,
            (HeaderPairs{{"Authorization", "Bearer " + kKey}, {"User-Agent", kUserAgent}}));
  EXPECT_FALSE(list.Body.has_value());
  EXPECT_EQ(list.Timeout, 20s);
  EXPECT_EQ(list.MaxBody, 4u * 1024 * 1024);
  const HttpRequest& del = http.requests[1];
  EXPECT_EQ(del.Method, "DELETE");
  EXPECT_EQ(del.URL, kOrigin + "/api/tunnels/a%2Fb%3Fc");
  EXPECT_EQ(del.Headers, list.Headers);
  EXPECT_FALSE(del.Body.has_value());

  // Only the innermost cause is shown, not the wrapping text with the method and URL.
  EXPECT_NE(io.shown.find("Cannot reach " + kOrigin + " (timed out).\n"), std::string::npos)
      << io.shown;
}

// A loopback listener that takes connections and never answers.
class SilentServer {
 public:
  // Binds to port 0 so that the kernel picks a free port, which getsockname then reads back. The
  // kernel completes connections up to the backlog without an accept, so a client connects, sends
  // its request and waits. On failure port_ stays 0, which the test checks before going on.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Rest, SlowServiceEndsAtTheDeadline) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  std::unique_ptr<HttpClient> http = HttpClient::curl();
  ScriptIO io({});
  menu m = testMenu(io, *http);
  m.origin = "http://127.0.0.1:" + std::to_string(silent.port());
  m.restDeadline = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.listTunnels().has_value());
  // Loose enough for a busy machine, yet below the 20s timeout that requests carry when
  // restDeadline is left alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(io.shown, "Cannot reach " + m.origin + " (timed out).\n");
}

// A plus sign and leading zeros are accepted; zero, numbers past the list, other text and a number
// too large for an integer are refused and asked again. Going back with Enter is a success holding
// no tunnel, not an error.
TEST(Pick, Numbers) {
  struct Case {
    std::string answer;
    std::optional<std::string> want;  // the tunnel picked
    bool reasked;
  };
  const Case cases[] = {
      {"", std::nullopt, false},
      {"1", "a", false},
      {"+2", "b", false},
      {"002", "b", false},
      {"0", std::nullopt, true},
      {"3", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"two", std::nullopt, true},
      {"1.0", std::nullopt, true},
      {"+", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeHttp http;
    http.answers.push_back(HttpResponse{200, listBody({"a", "b"})});
    // After a refused answer, Enter goes back.
    ScriptIO io({c.answer, ""});
    menu m = testMenu(io, http);
    Result<std::optional<ListedTunnel>> got = m.pick("Which? ");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->ID) : std::nullopt, c.want);
    EXPECT_EQ(io.shown.find("Pick 1-2, or Enter to go back.\n") != std::string::npos, c.reasked)
        << io.shown;
  }
}

TEST(Pick, NoTunnelsAsksNothing) {
  FakeHttp http;
  http.answers.push_back(HttpResponse{200, R"({"tunnels":[]})"});
  // The answer is there to be taken if a question were asked; the prompt and the echo would then
  // show up in the exact comparison below.
  ScriptIO io({"1"});
  menu m = testMenu(io, http);
  Result<std::optional<ListedTunnel>> got = m.pick("Which? ");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(io.shown, "No tunnels. Option 1 creates one.\n");
}

// Only "y" and "yes" confirm, in either case. Status 200 means deleted even with an empty body,
// while 204 is reported as a failure. An error text from the service is shown with the status
// after it, and 401 has a text of its own.
TEST(DeleteOne, ConfirmationAndAnswers) {
  struct Case {
    std::string confirm;
    std::optional<HttpResponse> answer;  // none: no request may go out
    std::string wantLast;
  };
  const Case cases[] = {
      {"", std::nullopt, "Not deleted."},
      {"n", std::nullopt, "Not deleted."},
      {"nope", std::nullopt, "Not deleted."},
      {"yess", std::nullopt, "Not deleted."},
      {"Y", HttpResponse{200, R"({"deleted":"a"})"}, "Deleted a."},
      {"YES", HttpResponse{200, ""}, "Deleted a."},
      {"y", HttpResponse{204, ""}, "Could not delete a: HTTP 204"},
      {"y", HttpResponse{404, R"({"error":"Tunnel a not found."})"},
       "Could not delete a: Tunnel a not found. (HTTP 404)"},
      {"y", HttpResponse{401, ""},
       "Could not delete a: API key rejected (401). Use option 5 to change it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirm);
    FakeHttp http;
    http.answers.push_back(HttpResponse{200, listBody({"a"})});
    if (c.answer) http.answers.push_back(*c.answer);
    ScriptIO io({"1", c.confirm});
    menu m = testMenu(io, http);
    ASSERT_TRUE(m.deleteOne().ok());
    // One request is the listing alone, which proves that a declined confirmation sends no DELETE.
    EXPECT_EQ(http.requests.size(), c.answer ? 2u : 1u);
    EXPECT_NE(io.shown.find("Delete a? [y/N] " + c.confirm + "\n" + c.wantLast + "\n"),
              std::string::npos)
        << io.shown;
  }
}

// Ctrl-C ends the whole menu with 130 from any of the questions tried here, Ctrl-D with 0, and a
// run's own code is passed through. A dialogue that went on past its script would meet end of
// input, so the rows wanting 130 or 99 would fail rather than hang.
TEST(RunMenu, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int want;
  };
  const Case cases[] = {
      {"quit", {"q"}, 0},
      {"QUIT in capitals", {"QUIT"}, 0},
      {"exit", {"exit"}, 0},
      {"Ctrl-C at the menu", {"^C"}, 130},
      {"Ctrl-D at the menu", {"^D"}, 0},
      {"Ctrl-C at the port", {"1", "^C"}, 130},
      {"Ctrl-D at the host", {"1", "", "^D"}, 0},
      {"Ctrl-C at the key entry", {"5", "^C"}, 130},
      {"Ctrl-C at the save question", {"5", kKey, "^C"}, 130},
      {"a run", {"1", "8080", "localhost"}, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    ScriptIO io(c.answers);
    int code = runMenu(
        kOrigin, io, [](const std::string& n) { return n == "BGT_API_KEY" ? kKey : ""; },
        "/nonexistent/config.json", http, [] { return kNow; },
        [](const CliArgs&, const std::string&, KeySource) { return 99; });
    EXPECT_EQ(code, c.want) << io.shown;
  }
}

// With no tunnel given, both port and host are asked, and Enter takes 3000 and 127.0.0.1. With a
// tunnel id only the port is asked and the host keeps its default.
TEST(Expose, ArgumentsOfTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string tunnel;
    std::string wantArgs;  // port host tunnel api, or the printed refusal
  };
  const Case cases[] = {
      {"defaults", {"", ""}, "", "3000 127.0.0.1 - " + kOrigin},
      {"chosen", {"8080", "localhost"}, "", "8080 localhost - " + kOrigin},
      {"attach asks only the port", {"4000"}, "tn-abc", "4000 127.0.0.1 tn-abc " + kOrigin},
      {"id the parser refuses", {"4000"}, "bad id!", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    ScriptIO io(c.answers);
    menu m = testMenu(io, http);
    // Overwritten only by startRun, so "refused" left in place means that no run was started.
    std::string got = "refused";
    KeySource source = KeySource::None;
    m.startRun = [&](const CliArgs& a, const std::string& key, KeySource src) {
      EXPECT_EQ(key, kKey);
      EXPECT_FALSE(a.Save);
      source = src;
      got = std::to_string(a.Port) + " " + a.Host + " " + (a.TunnelID.empty() ? "-" : a.TunnelID) +
            " " + a.API;
      return 7;
    };
    Result<int> code = m.expose(c.tunnel);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(got, c.wantArgs) << io.shown;
    // 2 is the code for arguments that were refused; 7 can only have come from the startRun above.
    EXPECT_EQ(*code, got == "refused" ? 2 : 7);
    if (got != "refused") {
      EXPECT_EQ(source, KeySource::Env);
    } else {
      EXPECT_TRUE(io.shown.ends_with("\n--tunnel must be a tunnel id like tn-abc123xyz0\n"))
          << io.shown;
    }
  }
}

// The code travels with the error and survives wrapping. It is not parsed from the message: a
// plain error reading "exit 3" yields no code.
TEST(MenuExit, CodeThroughWrapping) {
  Error e = errMenuExit(130);
  EXPECT_EQ(e.message(), "exit 130");
  EXPECT_EQ(menuExitCode(e.wrap("outer")), 130);
  EXPECT_EQ(menuExitCode(Error("exit 3")), std::nullopt);
}

}  // namespace
}  // namespace bgt
