// A whole tunnel run: the real client against the real development service.
// The service's admin API injects the verdicts; the tests assert the exact
// lines the client prints, its exit code, and what the service saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/build_config.h"
#include "e2e/e2e_util.h"
#include "support/refused_port.h"

namespace bgt::e2e {
namespace {

// Nothing listens here; the run never forwards a request.
constexpr int kPort = 3917;
// Built from kPort, so the origin the client is expected to print changes with the port the tests
// pass to it.
const std::string kLocal = "http://localhost:" + std::to_string(kPort);
// The last line of an announcement that has any text; one empty line follows it. awaitOnline waits
// for it, so the address line above it has been printed by then.
const std::string kVisitorsLine =
    "  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).";
const std::string kStoppingLine = "burrowgate: stopping (Ctrl-C again to force)\u2026";

// Takes the origin as an argument because one test reaches the service under several host names.
// The version is written out here, in the echoed subprotocol and in the minimum-version test, so a
// new client version means changing all three.
std::string bannerLine(const std::string& api) {
  return "burrowgate 0.1.0: opening a tunnel to " + kLocal + " via " + api;
}

// Pages named in the quota and suspension messages lie on the built-in origin, not on the one
// given with --api. Lines that point to the tunnel list use svc_->api() instead.
std::string servicePage(const std::string& path) { return build::kDefaultAPI + path; }

// The client's standard error without the start's note that nothing
// listens on the local port (which these tests leave free): the note comes
// whenever the client's look at the port ends, between any two other lines.
std::vector<std::string> errLinesBut(ClientProc& client) {
  const std::string note = "burrowgate: warning: nothing listens on " + kLocal +
                           " yet; requests will fail until it does";
  std::vector<std::string> lines = client.errLines();
  // Drops the note wherever it stands in this copy and leaves all other lines in order, so callers
  // can compare whole lists or take the last line.
  std::erase(lines, note);
  return lines;
}

// The verdict texts leave out the "burrowgate: " prefix; the tests put it in front when they
// compare.
const std::string kQuota =
    "Monthly tunnel bandwidth quota reached. Plans: " + servicePage("/pricing");
const std::string kDeleted = "This tunnel was deleted (dashboard or API).";
const std::string kDisabled = "Tunnels were turned off by the operator.";
const std::string kReplaced = "Another client connected to this tunnel, so this one stopped.";
const std::string kSuspended =
    "This tunnel was suspended (abuse report or operator action). It will not reconnect. If this "
    "is a mistake, tell us at " +
    servicePage("/feedback");
const std::string kKeyRejected = "API key rejected (401). Create a new key on your account page.";
const std::string kOff = "Tunnels are turned off on the server right now (503). Try again later.";

// Replaces every "{api}" and "{id}" in `text`.
std::string fill(std::string text, const std::string& api, const std::string& id) {
  // The pairs are applied in order, {api} first. In "Could not look up tunnel {id}: HTTP 403" only
  // the second pair finds anything to replace.
  for (auto [key, value] : {std::pair<std::string, std::string>{"{api}", api}, {"{id}", id}}) {
    // Each search starts again at the beginning of the text, so a value must not contain its own
    // placeholder, or the loop would not end.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// A retry line: what it names and the delay it announces.
struct RetryLine {
  std::string text;
  // In seconds, as printed with one decimal. The negative default cannot be mistaken for a parsed
  // delay, since the pattern accepts digits only.
  double delay = -1;
};

// Parses "burrowgate: <what> (<text>); <verb> in <d>s".
std::optional<RetryLine> parseRetry(const std::string& line, const std::string& what,
                                    const std::string& verb) {
  // The whole line has to match, with exactly one decimal in the delay. "burrowgate: disconnected
  // (close 1006); reconnecting in 0.7s" yields the subject "disconnected", the text "close 1006",
  // the verb "reconnecting" and the delay 0.7. Being static, the pattern is compiled once.
  static const std::regex re(R"(^burrowgate: (.+) \((.*)\); (\w+) in (\d+\.\d)s$)");
  std::smatch m;
  // A well-formed retry line about another subject or with another verb counts as no match, so
  // waiting for a reconnect line skips a create retry. The match results point into `line`, and
  // the returned struct copies what it needs.
  if (!std::regex_match(line, m, re) || m[1] != what || m[3] != verb) return std::nullopt;
  return RetryLine{m[2], std::stod(m[4])};
}

// Wraps parseRetry as a predicate for the line waits. Both strings are captured by value, because
// the predicate is used after the temporaries made from the arguments are gone.
LineSink::Pred isRetry(const std::string& what, const std::string& verb) {
  return [what, verb](const std::string& line) { return parseRetry(line, what, verb).has_value(); };
}

// Accepts one connection on `listener` and reads its request head. The
// connection's descriptor (left open), or -1 when none came whole within
// `timeout`.
int acceptHead(int listener, std::chrono::milliseconds timeout, std::string& head) {
  // One deadline covers the accept and all the reads, so a peer that sends its head a few bytes at
  // a time cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll takes a negative timeout as "wait for ever"; once the deadline
    // has passed, poll only checks and returns.
    return static_cast<int>(std::max<int64_t>(ms.count(), 0));
  };
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, left()) != 1) return -1;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // The head can arrive in several pieces, so reading goes on until the blank line is in the
  // collected text. Bytes are appended to `head`, which the caller passes in empty and which may
  // end up holding bytes past the blank line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd q{fd, POLLIN, 0};
    char buf[4096];
    // A timeout or poll error becomes -1 here and so shares the failure path with a read error and
    // with the peer closing early, where read returns 0.
    ssize_t n = ::poll(&q, 1, left()) == 1 ? ::read(fd, buf, sizeof buf) : -1;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// Carries every connection made to a listening socket on to
// 127.0.0.1:<port> and back, byte for byte, on a thread of its own: the
// service's control endpoint, reached through another port.
//
// Thread safety: unsafe; one test thread.
class Relay {
 public:
  // Takes over `listener`, which the destructor closes; the caller must not close it as well. The
  // thread starts last, when the fields that run() reads are set.
  Relay(int listener, int port) : listener_(listener), port_(port) {
    // A fatal ASSERT returns from its function and cannot be used in a constructor, so the failure
    // is only recorded.
    if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    // One byte in the pipe wakes the poll in run(), which otherwise waits without a time limit.
    char one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_[1], &one, 1);
    // Joining comes before the closes, so the thread never polls a descriptor that has been closed
    // and perhaps given out again under the same number.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
  }

 private:
  // Opens a new connection to the service's port on the loopback address. The caller owns the
  // descriptor returned; on failure the socket is closed here and the result is -1.
  int dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // A single thread serves all connections with blocking reads and writes. It reads only from
  // descriptors that poll has reported, and a connection ends as a whole when either side ends.
  void run() {
    std::vector<std::pair<int, int>> pairs;  // the visitor's side, the service's side
    for (;;) {
      // The poll set is rebuilt on each pass. Slot 0 is the wake pipe and slot 1 the listener;
      // pair i takes slots 2 + 2i and 3 + 2i, so pair 1 sits in slots 4 and 5. The reading loop
      // below relies on this layout.
      std::vector<pollfd> p{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [a, b] : pairs) {
        p.push_back({a, POLLIN, 0});
        p.push_back({b, POLLIN, 0});
      }
      // After an interrupted poll the revents fields are still zero, so the pass does nothing and
      // the loop polls again.
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
      if (p[0].revents != 0) break;
      if (p[1].revents & POLLIN) {
        int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The service is dialled only once a visitor has been accepted. If the dial fails, the
        // visitor's descriptor is closed, so it sees its connection end instead of hanging.
        int out = in >= 0 ? dial() : -1;
        if (out >= 0) {
          pairs.emplace_back(in, out);
        } else if (in >= 0) {
          ::close(in);
        }
      }
      // Gathers the pairs that survive this pass. Building a new list avoids erasing from `pairs`
      // while its indexes are still matched to poll slots.
      std::vector<std::pair<int, int>> open;
      for (size_t i = 0; i < pairs.size(); i++) {
        bool ended = false;
        for (int side = 0; side < 2 && !ended; side++) {
          // A pair accepted in this pass has no slot yet: with one older pair the set has 4
          // entries, and the new pair's first slot would be 4. It waits for the next pass.
          // Hang-ups and errors also set revents, so they reach the read below.
          if (2 + 2 * i + side >= p.size() || p[2 + 2 * i + side].revents == 0) continue;
          int from = side == 0 ? pairs[i].first : pairs[i].second;
          int to = side == 0 ? pairs[i].second : pairs[i].first;
          char buf[65536];
          ssize_t n = ::read(from, buf, sizeof buf);
          // End of stream, a read error or a send that takes fewer bytes than were read ends the
          // pair. MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE
          // could kill the test process.
          ended = n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (ended) {
          ::close(pairs[i].first);
          ::close(pairs[i].second);
        } else {
          open.push_back(pairs[i]);
        }
      }
      pairs.swap(open);
    }
    // Connections still open when the relay is stopped are cut here, so the destructor has only
    // the pipe and the listener left to close.
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }

  int listener_;
  int port_;
  // The read end, polled by the thread, comes first and the write end, used by the destructor,
  // second.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A descriptor closed at the end of the scope.
struct Fd {
  // Negative means there is nothing to close. The struct can be handed out as a place to store a
  // descriptor, but a copy would close the same number twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The port of an origin "http://host:port".
int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// The create answer of a tunnel `id` whose control endpoint is on `port`.
std::string createdOn(const std::string& id, int port) {
  // Queued as the answer to a create request, this sends the client to a control port the test
  // chooses. Both callers pass the id of a tunnel already made on the service, so that a delete or
  // a relayed connection finds it there.
  return json{
      {"tunnel", {{"id", id}, {"url", "http://" + id + ".tunnels.localhost"}, {"kind", "random"}}},
      {"connectUrl", "ws://127.0.0.1:" + std::to_string(port) + "/api/tunnels/" + id + "/connect"}}
      .dump();
}

// Plain C strings, so that they also fit the const char* fields of the case tables.
const char* const kDisconnected = "disconnected";
const char* const kReconnecting = "reconnecting";

// Googletest builds a new fixture for each test, so each one starts with its own service. Tests
// that loop over cases mostly replace svc_ per case, which resets tunnels, counters and queued
// answers. A test either calls startOnline, or sets client_ itself and then calls awaitOnline or
// exitCode.
class TunnelRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so no test runs against
  // a service that did not start.
  void SetUp() override { ASSERT_TRUE(svc_->ok()); }

  // Starts the client and waits until the service has sent Ready on its
  // control connection and the client has announced it. Returns the
  // service's view of the tunnel (null on failure, with the test failed).
  json startOnline(const std::vector<std::string>& extra = {}) {
    // Starting and waiting are separate steps, so tests that need another environment, origin or a
    // queued answer can build client_ themselves and still use awaitOnline.
    client_ = ClientProc::forApi(svc_->api(), kPort, extra);
    return awaitOnline();
  }

  // Needs client_ to be set. The service's view is awaited first, then the client's own
  // announcement. Failures are recorded without ending the test, since a function with a result
  // cannot use ASSERT; callers therefore check is_object() on what comes back.
  json awaitOnline() {
    auto st =
        svc_->waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    if (!st) {
      ADD_FAILURE() << "no tunnel came online\n" << client_->transcript();
      return nullptr;
    }
    // Cannot be empty: the wait above returned this very snapshot because the same lookup
    // succeeded on it.
    json t = *DevService::readyTunnel(*st);
    if (!client_->waitOutLine(lineIs(kVisitorsLine))) {
      ADD_FAILURE() << "no announcement\n" << client_->transcript();
      return nullptr;
    }
    return t;
  }

  // Waits for the client's end; its exit code, or -1 (test failed).
  int exitCode(std::chrono::milliseconds timeout = 10s) {
    // The result -1 lies outside the 0 to 255 that a process can exit with, so no expected code
    // can match a client that is still running.
    std::optional<int> code = client_->wait(timeout);
    if (!code) {
      ADD_FAILURE() << "the client did not end\n" << client_->transcript();
      return -1;
    }
    return *code;
  }

  // The note about the local port may come at any moment, even last, so it is filtered out before
  // the last line is taken. The tests call this after the client has ended, when no more lines can
  // follow; with no line at all the result is empty.
  std::string lastErr() {
    auto lines = errLinesBut(*client_);
    return lines.empty() ? "" : lines.back();
  }

  // Asks the service afresh on each call, so the answer is about now and not about an earlier
  // snapshot.
  bool listed(const std::string& id) {
    return DevService::tunnelOf(svc_->status(), id).has_value();
  }

  // Started by the member initialiser, so it is already there when SetUp asks whether it works.
  std::unique_ptr<DevService> svc_ = std::make_unique<DevService>();
  // Null until a test starts a client. Members are destroyed in reverse order, so the client goes
  // before the service it talks to.
  std::unique_ptr<ClientProc> client_;
};

// --- The announcement ----------------------------------------------------------

TEST_F(TunnelRun, AnnouncesTheTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool json;
  };
  const Case cases[] = {
      {"random", {}, false},
      {"named", {"--name", "announce-me"}, false},
      {"quiet", {"--quiet"}, false},
      {"json random", {"--log", "json"}, true},
      {"json named", {"--log", "json", "--name", "announce-json"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case means that the tunnel found ready below can only be the one this
    // case's client made.
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    client_ = ClientProc::forApi(svc_->api(), kPort, c.args);
    auto st =
        svc_->waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    ASSERT_TRUE(st) << client_->transcript();
    json t = *DevService::readyTunnel(*st);
    std::string id = t["id"], url = t["url"];
    // The size test comes first because size() - 2 on the single argument of the "quiet" case
    // would wrap round to a huge index. For "json named" it looks at index 2 of 4 and finds
    // "--name", so the last argument is the expected id.
    if (c.args.size() >= 2 && c.args[c.args.size() - 2] == "--name") {
      EXPECT_EQ(id, c.args.back());
    }

    if (c.json) {
      // Written out by hand as text, so the order of the fields and the absence of spaces are
      // checked too. In this mode the event is the only line on standard output.
      std::string want = "{\"event\":\"ready\",\"url\":\"" + url + "\",\"local\":\"" + kLocal +
                         "\",\"id\":\"" + id + "\"}";
      ASSERT_TRUE(client_->waitOutLine(lineHas("\"event\""))) << client_->transcript();
      EXPECT_EQ(client_->outLines(), std::vector<std::string>{want});
    } else {
      // The announcement both begins and ends with an empty line. Searching from index 3 skips the
      // first one and waits for the fourth line, after which the whole list can be compared.
      ASSERT_TRUE(client_->waitOutLine(lineIs(""), 10s, 3)) << client_->transcript();
      std::vector<std::string> want{"", "  Tunnel online: " + url + " -> " + kLocal, kVisitorsLine,
                                    ""};
      EXPECT_EQ(client_->outLines(), want);
    }
    // Standard error is read apart from standard output: the banner may come
    // in after the announcement.
    ASSERT_TRUE(client_->waitErrLine(lineIs(bannerLine(svc_->api())))) << client_->transcript();
    std::vector<std::string> err = errLinesBut(*client_);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], bannerLine(svc_->api()));
    // Apart from the note about the local port, the banner is all that a normal start writes to
    // standard error, with --quiet and --log json as well.
    EXPECT_EQ(err.size(), 1u) << client_->transcript();
  }
}

// The process holds the key: it switches core dumps off, whatever limit it
// was started with.
TEST_F(TunnelRun, CoreDumpsAreOff) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  struct rlimit open = saved;
  // Raising a hard limit needs privilege, so only root tries; other users work with the hard limit
  // they have.
  if (geteuid() == 0) open.rlim_max = RLIM_INFINITY;
  open.rlim_cur = open.rlim_max;
  // With a hard limit of zero the client would show zeros whether or not it did anything, and the
  // test would prove nothing.
  if (open.rlim_cur == 0) GTEST_SKIP() << "core dumps cannot be switched on here";
  // Resource limits pass to child processes. The limit is raised in the test process just for the
  // launch and put back right after it, so the client starts with core dumps allowed.
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &open), 0);
  client_ = ClientProc::forApi(svc_->api(), kPort);
  setrlimit(RLIMIT_CORE, &saved);
  // Once the tunnel is online the client is past its start-up, so the limits read next are those
  // it has set for itself. The file under /proc exists only while the process lives, so it is read
  // before the signal.
  ASSERT_TRUE(awaitOnline().is_object());
  std::ifstream limits("/proc/" + std::to_string(client_->pid()) + "/limits");
  std::string line, core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  // After the label the line holds the soft limit, the hard limit and the unit, parted by spaces.
  // A hard limit of 0 matters as well: the soft one could otherwise be raised again.
  std::istringstream fields(core.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;
  client_->signal(SIGINT);
  EXPECT_EQ(exitCode(), 0);
}

// A saved configuration that others can read is named with the chmod that
// fixes it, once, before the run starts; the key in it is never shown.
TEST_F(TunnelRun, WarnsOfAConfigurationOthersCanRead) {
  TempDir home;
  const std::string folder = home.path() + "/.config/burrowgate";
  std::filesystem::create_directories(folder);
  // Set explicitly because the rights of a newly made folder depend on the umask, and the expected
  // warning names 0755 exactly.
  chmod(folder.c_str(), 0755);
  const std::string file = folder + "/config.json";
  const std::string saved = "bgt_savedKeyTail_1234567890";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the rights change and the client starts.
  std::ofstream(file) << R"({"apiKey":")" << saved << R"("})";
  chmod(file.c_str(), 0644);
  client_ = std::make_unique<ClientProc>(
      std::vector<std::string>{"http", std::to_string(kPort), "--api", svc_->api()},
      std::map<std::string, std::optional<std::string>>{{"HOME", home.path()}});
  ASSERT_TRUE(awaitOnline().is_object());
  client_->signal(SIGINT);
  EXPECT_EQ(exitCode(), 0);
  std::vector<std::string> err = client_->errLines();
  ASSERT_GE(err.size(), 3u) << client_->transcript();
  // The order is part of the check: first the folder, then the file, and only then the banner.
  EXPECT_EQ(err[0], "burrowgate: warning: the folder " + folder +
                        " is open to other users (rights 0755); fix it with: chmod 700 " + folder);
  EXPECT_EQ(err[1], "burrowgate: warning: " + file +
                        " can be read or changed by other users (rights 0644); fix it with: "
                        "chmod 600 " +
                        file);
  EXPECT_EQ(err[2], bannerLine(svc_->api()));
  // The first four characters, "bgt_", are left out of the search because the client's redacted
  // form keeps that prefix. Only the rest of the key has to be absent.
  EXPECT_EQ(client_->transcript().find(saved.substr(4)), std::string::npos);
}

// --- Verdicts that end the run -------------------------------------------------

// A verdict given on a live control connection through the admin API.
TEST_F(TunnelRun, LiveVerdictsEndTheRun) {
  // Each case brings a tunnel online, applies one admin action and checks three things: the exit
  // code, the last line, and that the client neither announced a reconnect nor deleted the tunnel.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // how the tunnel is obtained
    bool attach;                    // --tunnel <a random tunnel made beforehand>
    const char* action;             // admin action on the tunnel
    json body;
    std::string want;  // message after "burrowgate: "
    // In this table a suspension ends with 3, tunnels turned off by the operator with 4, and the
    // other verdicts with 1.
    int code;
  };
  const std::vector<std::string> named{"--name", "verdict"};
  // The first case pairs the reason "quota" with close code 1008, which by itself means suspended,
  // to show that the goaway reason wins. Expiry appears only for named and attached tunnels,
  // because a random tunnel made by the run itself is replaced instead.
  const Case cases[] = {
      {"goaway quota decides before close 1008",
       {},
       false,
       "goaway",
       {{"reason", "quota"}, {"code", 1008}, {"closeReason", "policy"}},
       kQuota,
       1},
      {"goaway deleted",
       {},
       false,
       "goaway",
       {{"reason", "deleted"}, {"code", 1000}, {"closeReason", "bye"}},
       kDeleted,
       1},
      {"goaway disabled",
       {},
       false,
       "goaway",
       {{"reason", "disabled"}, {"code", 1001}, {"closeReason", "off"}},
       kDisabled,
       4},
      {"goaway replaced",
       {},
       false,
       "goaway",
       {{"reason", "replaced"}, {"code", 4000}, {"closeReason", "replaced"}},
       kReplaced,
       1},
      {"goaway suspended",
       {},
       false,
       "goaway",
       {{"reason", "suspended"}, {"code", 1008}, {"closeReason", "x"}},
       kSuspended,
       3},
      {"goaway quota, named",
       named,
       false,
       "goaway",
       {{"reason", "quota"}, {"code", 1000}, {"closeReason", ""}},
       kQuota,
       1},
      {"goaway deleted, named",
       named,
       false,
       "goaway",
       {{"reason", "deleted"}, {"code", 1000}, {"closeReason", ""}},
       kDeleted,
       1},
      {"goaway disabled, named",
       named,
       false,
       "goaway",
       {{"reason", "disabled"}, {"code", 1000}, {"closeReason", ""}},
       kDisabled,
       4},
      {"goaway replaced, named",
       named,
       false,
       "goaway",
       {{"reason", "replaced"}, {"code", 1000}, {"closeReason", ""}},
       kReplaced,
       1},
      {"goaway suspended, named",
       named,
       false,
       "goaway",
       {{"reason", "suspended"}, {"code", 1000}, {"closeReason", ""}},
       kSuspended,
       3},
      {"goaway expired, named",
       named,
       false,
       "goaway",
       {{"reason", "expired"}, {"code", 1000}, {"closeReason", ""}},
       "Tunnel expired.",
       1},
      {"expire, named", named, false, "expire", json::object(), "Tunnel expired.", 1},
      {"expire, attached random", {}, true, "expire", json::object(), "Tunnel expired.", 1},
      {"suspend", {}, false, "suspend", {{"on", true}}, kSuspended, 3},
      {"close 1008 without goaway",
       {},
       false,
       "close",
       {{"code", 1008}, {"reason", "abuse"}},
       kSuspended,
       3},
      {"close 4000 replaced",
       {},
       false,
       "close",
       {{"code", 4000}, {"reason", "replaced"}},
       kReplaced,
       1},
      {"close 4000 replaced, attached",
       {},
       true,
       "close",
       {{"code", 4000}, {"reason", "replaced"}},
       kReplaced,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    std::vector<std::string> args = c.args;
    // The attached tunnel is made on the service first, since its id is not known until then; it
    // replaces the empty argument list.
    if (c.attach) {
      std::string made = svc_->createTunnel();
      ASSERT_FALSE(made.empty());
      args = {"--tunnel", made};
    }
    json t = startOnline(args);
    ASSERT_TRUE(t.is_object());
    std::string id = t["id"];
    svc_->admin("tunnels/" + id + "/" + c.action, c.body);
    EXPECT_EQ(exitCode(), c.code);
    EXPECT_EQ(lastErr(), "burrowgate: " + c.want) << client_->transcript();
    // With a timeout of zero only lines already received are looked at, which is enough because
    // the client has ended.
    EXPECT_FALSE(client_->waitErrLine(isRetry(kDisconnected, kReconnecting), 0ms));
    // A fatal verdict leaves the tunnel to the service.
    EXPECT_TRUE(listed(id));
  }
}

// A refused control handshake on the first connection.
TEST_F(TunnelRun, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* body;
    std::string want;  // fatal message, or empty for a replacement
    int code;
    // Also selects the branch in the loop: null means the refusal ends the run, while a text is
    // the reason printed when a random tunnel is replaced.
    const char* recreateReason;
  };
  const std::vector<std::string> named{"--name", "shake"};
  // 404 and 410 end the run for a named tunnel and lead to a replacement for a random one, but a
  // 410 whose body speaks of suspension, in any letter case shown, is fatal for both. In the
  // hostile body each control character becomes one replacement character; the two bytes \xC2\x9B
  // encode a single control and so yield one.
  const Case cases[] = {
      {"400",
       {},
       400,
       "bad request",
       "Server refused the tunnel protocol (400): bad request. "
       "Update the client.",
       1,
       nullptr},
      {"426 trimmed body",
       {},
       426,
       "  speak v2\n",
       "Server refused the tunnel protocol (426): speak v2. Update the client.",
       1,
       nullptr},
      {"401", {}, 401, "no", kKeyRejected, 1, nullptr},
      {"403 with body", {}, 403, " not yours \n", "Not allowed (403): not yours", 1, nullptr},
      {"403 blank body", {}, 403, " \n", "Not allowed (403): forbidden", 1, nullptr},
      {"404 named", named, 404, "tunnel not found\n", "Tunnel no longer exists.", 1, nullptr},
      {"410 suspended", {}, 410, "Tunnel SUSPENDED\n", kSuspended, 3, nullptr},
      {"410 suspended, named", named, 410, "suspend", kSuspended, 3, nullptr},
      {"410 named", named, 410, "tunnel expired\n", "Tunnel expired.", 1, nullptr},
      {"503", {}, 503, "maintenance", kOff, 4, nullptr},
      // The service's words reach the terminal printable and without the key.
      {"403 hostile body",
       {},
       403,
       "no\r\n12:00:00 GET /admin 200 1ms 0B\x1b]0;t\x07\xC2\x9B "
       "key.bgt_e2eSecretTail_7Qx9Zw3Kp0Lm",
       "Not allowed (403): no\uFFFD\uFFFD12:00:00 GET /admin 200 1ms 0B\uFFFD]0;t\uFFFD\uFFFD "
       "key.bgt_[redacted]",
       1,
       nullptr},
      {"404 random", {}, 404, "tunnel not found\n", "", 0, "no longer exists"},
      {"410 random", {}, 410, "gone", "", 0, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    // Queued before the client starts, so that the very first handshake meets the refusal.
    svc_->next("handshake", c.status, c.body);
    client_ = ClientProc::forApi(svc_->api(), kPort, c.args);
    if (c.recreateReason == nullptr) {
      EXPECT_EQ(exitCode(), c.code);
      EXPECT_EQ(lastErr(), "burrowgate: " + c.want) << client_->transcript();
      json st = svc_->status();
      // One tunnel left means the client neither deleted it nor made another; one refused
      // handshake means it did not try again.
      ASSERT_EQ(st["tunnels"].size(), 1u) << st.dump();
      EXPECT_EQ(st["counters"]["handshakesRefused"], 1);
      continue;
    }
    // A random tunnel is replaced at once: the old one deleted, a new one
    // announced as the first address of this run.
    std::regex re("^burrowgate: tunnel (tn-[a-z0-9]+) " + std::string(c.recreateReason) +
                  "; creating a new one\\.$");
    auto line = client_->waitErrLine([&](const std::string& l) { return std::regex_match(l, re); });
    ASSERT_TRUE(line) << client_->transcript();
    std::smatch m;
    // The wait returns only the line, so it is matched again to get the old id. The captures point
    // into *line, which stays alive for as long as they are used.
    std::regex_match(*line, m, re);
    std::string oldId = m[1];
    json t = awaitOnline();
    ASSERT_TRUE(t.is_object());
    EXPECT_NE(t["id"], oldId);
    // The old tunnel is already gone when the new one is online, so a replacement leaves nothing
    // behind.
    EXPECT_FALSE(listed(oldId));
    // The first tunnel never came online, so its replacement gets the wording of a first
    // announcement, "Tunnel online", and not "New tunnel URL".
    EXPECT_TRUE(client_->waitOutLine(
        lineIs("  Tunnel online: " + t["url"].get<std::string>() + " -> " + kLocal)));
    EXPECT_FALSE(client_->waitErrLine(isRetry(kDisconnected, kReconnecting), 0ms));
  }
}

// A service that echoes the offered subprotocols (the key among them) is a
// failed handshake that is retried; no line of the run shows the key (the
// harness checks every line when the client ends).
TEST_F(TunnelRun, AServiceEchoingTheKeyNeverGetsItShown) {
  // The last argument repeats the injected answer. Two handshakes fail this way and the third
  // reaches the service, which is why two such lines are counted below.
  svc_->next("handshake", 101, "", 2);
  client_ = ClientProc::forApi(svc_->api(), kPort);
  // Stops just before the delay, which differs from run to run; the lines are therefore compared
  // by prefix.
  const std::string refused =
      "burrowgate: disconnected (unexpected subprotocol bgt-tunnel.v1, key.bgt_[redacted], "
      "ver.0.1.0); reconnecting in ";
  ASSERT_TRUE(awaitOnline().is_object()) << client_->transcript();
  int echoed = 0;
  for (const std::string& l : client_->errLines()) echoed += l.rfind(refused, 0) == 0 ? 1 : 0;
  EXPECT_EQ(echoed, 2) << client_->transcript();
  client_->signal(SIGINT);
  EXPECT_EQ(exitCode(), 0);
}

// --- Ends that are retried -------------------------------------------------------

TEST_F(TunnelRun, RetriedEndsReconnectToTheSameTunnel) {
  struct Want {
    std::string describe;
    double lo, hi;  // the announced delay, in seconds
  };
  struct Case {
    const char* name;
    const char* action;
    json body;
    int handshakeFirst;  // a status to refuse the next handshake with, or 0
    std::vector<Want> want;
  };
  // Letter case decides: "Replaced" is retried, while "replaced" with the same code 4000 is fatal
  // in LiveVerdictsEndTheRun. Code 1006 is never sent; it stands for a connection that ended
  // without a close frame. The bounds double from 0.5 to 1.0 for the first wait to 1.0 to 2.0 for
  // the second.
  const Case cases[] = {
      {"close 4000 Replaced (capital)",
       "close",
       {{"code", 4000}, {"reason", "Replaced"}},
       0,
       {{"close 4000 Replaced", 0.5, 1.0}}},
      {"close 4000 keepalive timeout",
       "close",
       {{"code", 4000}, {"reason", "keepalive timeout"}},
       0,
       {{"close 4000 keepalive timeout", 0.5, 1.0}}},
      {"close 1001 with reason",
       "close",
       {{"code", 1001}, {"reason", "going away"}},
       0,
       {{"close 1001 going away", 0.5, 1.0}}},
      {"cut", "cut", json::object(), 0, {{"close 1006", 0.5, 1.0}}},
      {"cut, then handshake 502",
       "cut",
       json::object(),
       502,
       {{"close 1006", 0.5, 1.0}, {"HTTP 502", 1.0, 2.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    json t = startOnline();
    ASSERT_TRUE(t.is_object());
    std::string id = t["id"];
    // Queued before the connection is ended, so the refusal is in place by the time the client
    // reconnects.
    if (c.handshakeFirst != 0) svc_->next("handshake", c.handshakeFirst, "bad gateway");
    svc_->admin("tunnels/" + id + "/" + c.action, c.body);
    // Index of the first line not yet looked at. Without it the wait for the second retry line
    // would find the first one again.
    size_t from = 0;
    for (const Want& w : c.want) {
      auto line = client_->waitErrLine(isRetry(kDisconnected, kReconnecting), 10s, from);
      ASSERT_TRUE(line) << client_->transcript();
      RetryLine r = *parseRetry(*line, kDisconnected, kReconnecting);
      EXPECT_EQ(r.text, w.describe);
      EXPECT_GE(r.delay, w.lo) << *line;
      EXPECT_LE(r.delay, w.hi) << *line;
      auto lines = client_->errLines();
      // Moves just past the line found: a retry line at index 2 gives 3. The search begins at the
      // old position, so an identical earlier line cannot be taken for it.
      from = std::find(lines.begin() + from, lines.end(), *line) - lines.begin() + 1;
    }
    ASSERT_TRUE(client_->waitErrLine(lineIs("burrowgate: reconnected"), 10s, from))
        << client_->transcript();
    // The service's own record is awaited as well as the client's line, because the two are seen
    // through separate channels.
    auto st = svc_->waitStatus([&](const json& s) {
      auto now = DevService::tunnelOf(s, id);
      return now && (*now)["ready"] == true;
    });
    ASSERT_TRUE(st) << client_->transcript();
    // Counts the first connection and the one after the break. The handshake refused with 502 does
    // not add to it, so the expected value is 2 in all cases.
    EXPECT_EQ((*DevService::tunnelOf(*st, id))["connections"], 2);
    EXPECT_EQ((*st)["tunnels"].size(), 1u);
    // Same address: the announcement is not repeated.
    EXPECT_EQ(client_->outLines().size(), 4u) << client_->transcript();
  }
}

// The control endpoint refuses connections: each attempt is announced with
// a growing back-off, and the run goes online once the endpoint is back.
TEST_F(TunnelRun, UnreachableControlEndpointIsRetriedUntilItIsBack) {
  std::string id = svc_->createTunnel();
  ASSERT_FALSE(id.empty());
  test::RefusedPort endpoint;
  // The create answer names a tunnel that really exists on the service but a control port where
  // connections are refused. The relay started later can then carry the same client to the real
  // tunnel.
  svc_->next("create", 201, createdOn(id, endpoint.port()));
  client_ = ClientProc::forApi(svc_->api(), kPort);
  size_t from = 0;
  // The bounds of the first and the second wait, in seconds.
  const std::pair<double, double> bounds[] = {{0.5, 1.0}, {1.0, 2.0}};
  for (auto [lo, hi] : bounds) {
    auto line = client_->waitErrLine(isRetry(kDisconnected, kReconnecting), 10s, from);
    ASSERT_TRUE(line) << client_->transcript();
    RetryLine r = *parseRetry(*line, kDisconnected, kReconnecting);
    EXPECT_NE(r.text.find("connection refused"), std::string::npos) << r.text;
    EXPECT_GE(r.delay, lo);
    EXPECT_LE(r.delay, hi);
    auto lines = client_->errLines();
    from = std::find(lines.begin(), lines.end(), *line) - lines.begin() + 1;
  }
  // The endpoint comes back on the same port.
  int listener = -1;
  ASSERT_TRUE(endpoint.listen(listener));
  // Owns `listener` from here on. It forwards to the API's port, where the service also takes
  // control connections, and it lives until the test body ends, so the connection stays up during
  // the checks.
  Relay relay(listener, portOf(svc_->api()));
  json t = awaitOnline();
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["id"], id);
  // Four lines are one announcement: the failed attempts before it wrote nothing to standard
  // output.
  EXPECT_EQ(client_->outLines().size(), 4u) << client_->transcript();
}

TEST_F(TunnelRun, MalformedFrameIsAProtocolErrorAndRetried) {
  json t = startOnline();
  ASSERT_TRUE(t.is_object());
  std::string id = t["id"];
  // Sends a single byte as a binary message, which is not a complete frame for the client.
  svc_->admin("tunnels/" + id + "/send", {{"hex", "01"}, {"text", false}});
  auto err = client_->waitErrLine("protocol error from server");
  ASSERT_TRUE(err) << client_->transcript();
  // Only the start and the end of the line are fixed; the detail in the parentheses is left open.
  EXPECT_TRUE(err->starts_with("burrowgate: protocol error from server (")) << *err;
  EXPECT_TRUE(err->ends_with(")")) << *err;
  auto line = client_->waitErrLine(isRetry(kDisconnected, kReconnecting));
  ASSERT_TRUE(line) << client_->transcript();
  // The client closes the connection itself with 1002, the WebSocket code for a protocol error,
  // and then treats that close like any other end that is retried.
  EXPECT_EQ(parseRetry(*line, kDisconnected, kReconnecting)->text, "close 1002 protocol error");
  EXPECT_TRUE(client_->waitErrLine(lineIs("burrowgate: reconnected"))) << client_->transcript();
}

TEST_F(TunnelRun, ExpiredRandomTunnelIsReplaced) {
  json t = startOnline();
  ASSERT_TRUE(t.is_object());
  std::string oldId = t["id"];
  svc_->admin("tunnels/" + oldId + "/expire");
  ASSERT_TRUE(
      client_->waitErrLine(lineIs("burrowgate: tunnel " + oldId + " expired; creating a new one.")))
      << client_->transcript();
  auto st = svc_->waitStatus([&](const json& s) {
    auto now = DevService::readyTunnel(s);
    // Both conditions must hold in one snapshot, since the new tunnel coming online and the old
    // one disappearing are separate events on the service.
    return now && (*now)["id"] != oldId && !DevService::tunnelOf(s, oldId);
  });
  ASSERT_TRUE(st) << "old tunnel not deleted or no new one\n"
                  << svc_->status().dump() << "\n"
                  << client_->transcript();
  json fresh = *DevService::readyTunnel(*st);
  EXPECT_EQ((*st)["tunnels"].size(), 1u);
  std::string url = fresh["url"];
  // The first announcement fills indexes 0 to 3 and the second 4 to 7, so the empty line at index
  // 7 completes it. The slice taken from index 4 below is then sure to exist.
  ASSERT_TRUE(client_->waitOutLine(lineIs(""), 10s, 7)) << client_->transcript();
  std::vector<std::string> out = client_->outLines();
  std::vector<std::string> tail(out.begin() + 4, out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"", "  New tunnel URL: " + url + " -> " + kLocal,
                                            kVisitorsLine, ""}));
  // Replaced at once, without a reconnect wait.
  EXPECT_FALSE(client_->waitErrLine(isRetry(kDisconnected, kReconnecting), 0ms));
}

// --- The REST verdicts -------------------------------------------------------------

TEST_F(TunnelRun, RestRefusalsEndTheRun) {
  struct Case {
    const char* name;
    const char* which;  // "create", or "list" (with --tunnel)
    int status;
    const char* body;
    std::string want;  // may hold {api} and {id}
    int code;
  };
  // A 429 on create is fatal only when its error speaks of a limit; without a body it is retried,
  // as RestFailuresAreRetried shows. An error that is not a string is still printed, so
  // {"error":42} gives "42", and without an error the status is named.
  const Case cases[] = {
      {"create 401", "create", 401, R"({"error":"bad key"})", kKeyRejected, 1},
      {"create 503", "create", 503, "", kOff, 4},
      {"create 429 limit", "create", 429, R"({"error":"Tunnel LIMIT reached (5 per key)."})",
       "Tunnel LIMIT reached (5 per key). Manage tunnels at {api}/tunnels", 1},
      {"create 404 without error", "create", 404, "", "Could not create a tunnel: HTTP 404", 1},
      {"create 400 with error", "create", 400, R"({"error":"bad name"})",
       "Could not create a tunnel: bad name", 1},
      {"create 409 numeric error", "create", 409, R"({"error":42})",
       "Could not create a tunnel: 42", 1},
      {"list 401", "list", 401, "", kKeyRejected, 1},
      {"list 503", "list", 503, "", kOff, 4},
      {"list 404", "list", 404, R"({"error":"no such user"})",
       "Could not look up tunnel {id}: no such user", 1},
      {"list 403 without error", "list", 403, "", "Could not look up tunnel {id}: HTTP 403", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    std::vector<std::string> args;
    // Stands in for the create cases, whose expected texts hold no {id}; a list case overwrites it
    // with a tunnel made on the service.
    std::string id = "tn-zzzzzzzzzz";
    if (std::string(c.which) == "list") {
      id = svc_->createTunnel();
      args = {"--tunnel", id};
    }
    svc_->next(c.which, c.status, c.body);
    client_ = ClientProc::forApi(svc_->api(), kPort, args);
    EXPECT_EQ(exitCode(), c.code);
    EXPECT_EQ(lastErr(), "burrowgate: " + fill(c.want, svc_->api(), id)) << client_->transcript();
    // No handshake was attempted, so the run ended at the REST answer.
    EXPECT_EQ(svc_->status()["counters"]["handshakes"], 0);
  }
}

TEST_F(TunnelRun, RestFailuresAreRetried) {
  struct Case {
    const char* name;
    const char* which;
    int status;
    const char* body;
    const char* what;  // the retry line's subject
    const char* text;  // what it names
  };
  // A success status is not enough: a 201 without connectUrl, a 200 on create and a list answer
  // without "tunnels" are retried too, and the line then names the status. When the answer has an
  // error text, that text is named instead. For a lookup even a 429 that mentions a limit is
  // retried.
  const Case cases[] = {
      {"create 500", "create", 500, R"({"error":"boom"})", "could not create a tunnel", "boom"},
      {"create 201 without connectUrl", "create", 201,
       R"({"tunnel":{"id":"tn-aaaaaaaaaa","url":"http://x","kind":"random"}})",
       "could not create a tunnel", "HTTP 201"},
      {"create 200", "create", 200, R"({"tunnel":{"id":"tn-aaaaaaaaaa"},"connectUrl":"ws://x"})",
       "could not create a tunnel", "HTTP 200"},
      {"create 429 without body", "create", 429, "", "could not create a tunnel", "HTTP 429"},
      {"list 500", "list", 500, "", "could not look up the tunnel", "HTTP 500"},
      {"list without tunnels", "list", 200, "{}", "could not look up the tunnel", "HTTP 200"},
      {"list 429 with limit", "list", 429, R"({"error":"rate limit"})",
       "could not look up the tunnel", "rate limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    std::vector<std::string> args;
    std::string made;
    if (std::string(c.which) == "list") {
      made = svc_->createTunnel();
      args = {"--tunnel", made};
    }
    svc_->next(c.which, c.status, c.body);
    client_ = ClientProc::forApi(svc_->api(), kPort, args);
    auto line = client_->waitErrLine(isRetry(c.what, "retrying"));
    ASSERT_TRUE(line) << client_->transcript();
    RetryLine r = *parseRetry(*line, c.what, "retrying");
    EXPECT_EQ(r.text, c.text);
    EXPECT_GE(r.delay, 0.5);
    EXPECT_LE(r.delay, 1.0);
    // The injected answer was used up by the first attempt, so the next one reaches the service
    // and the run goes online without help.
    json t = awaitOnline();
    ASSERT_TRUE(t.is_object());
    // A create case has no id known beforehand, so only a lookup can be checked for ending on the
    // requested tunnel.
    if (!made.empty()) {
      EXPECT_EQ(t["id"], made);
    }
  }
}

TEST_F(TunnelRun, AttachesToAnExistingTunnel) {
  std::string id = svc_->createTunnel();
  ASSERT_FALSE(id.empty());
  json before = *DevService::tunnelOf(svc_->status(), id);
  json t = startOnline({"--tunnel", id});
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["id"], id);
  // Still a single tunnel: attaching did not create a second one.
  EXPECT_EQ(svc_->status()["tunnels"].size(), 1u);
  // Index 1 is the address line, after the leading empty line. The address must be the one the
  // service listed before the client started.
  EXPECT_EQ(client_->outLines()[1],
            "  Tunnel online: " + before["url"].get<std::string>() + " -> " + kLocal);
}

TEST_F(TunnelRun, AttachToUnknownTunnelFails) {
  // Another tunnel of the same key is listed in every case.
  std::string other = svc_->createTunnel();
  ASSERT_FALSE(other.empty());
  struct Case {
    const char* name;
    const char* id;
    const char* list;  // an injected list answer, or null for the service's own
  };
  // The second case shows that ids are compared with letter case: the same id in capitals does not
  // count as found.
  const Case cases[] = {
      {"unknown id", "tn-zzzzzzzzzz", nullptr},
      {"listed in upper case only", "tn-abcdefghij",
       R"({"tunnels":[{"id":"TN-ABCDEFGHIJ","url":"http://x","kind":"random"}]})"},
      {"empty list", "tn-abcdefghij", R"({"tunnels":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.list != nullptr) svc_->next("list", 200, c.list);
    client_ = ClientProc::forApi(svc_->api(), kPort, {"--tunnel", c.id});
    EXPECT_EQ(exitCode(), 1);
    EXPECT_EQ(lastErr(), "burrowgate: Tunnel " + std::string(c.id) +
                             " not found (expired, deleted, or not yours). Manage tunnels at " +
                             svc_->api() + "/tunnels")
        << client_->transcript();
    // The service is shared by all cases here, so its counter adds up; zero after each case means
    // that none so far opened a control connection.
    EXPECT_EQ(svc_->status()["counters"]["handshakes"], 0);
  }
}

// --- The key and the API origin ---------------------------------------------------

// --save writes the key to the configuration file with owner-only rights;
// a key that came from that file is not saved again; a failed save ends
// the run before any tunnel is made.
TEST_F(TunnelRun, SaveTheKey) {
  TempDir home;
  const std::string file = home.path() + "/.config/burrowgate/config.json";
  const std::string saved = "burrowgate: key saved to " + file;
  const std::string banner = bannerLine(svc_->api());

  client_ = std::make_unique<ClientProc>(
      std::vector<std::string>{"http", std::to_string(kPort), "--api", svc_->api(), "--save"},
      std::map<std::string, std::optional<std::string>>{{"HOME", home.path()}});
  ASSERT_TRUE(awaitOnline().is_object());
  // The note about the saved key comes before the banner, so saving happens before the tunnel is
  // opened.
  EXPECT_EQ(errLinesBut(*client_), (std::vector<std::string>{saved, banner}));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"apiKey\": \"" + std::string(kKey) + "\"\n}\n");
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  // The mask removes the file type bits, leaving only the rights. Anything beyond read and write
  // for the owner fails.
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  ASSERT_TRUE(client_->signal(SIGINT));
  EXPECT_EQ(exitCode(), 0);

  // The key now comes from the file: nothing is saved.
  client_ = std::make_unique<ClientProc>(
      std::vector<std::string>{"http", std::to_string(kPort), "--api", svc_->api(), "--save"},
      std::map<std::string, std::optional<std::string>>{{"HOME", home.path()},
                                                        {"BGT_API_KEY", std::nullopt}});
  ASSERT_TRUE(awaitOnline().is_object());
  // No "key saved" line appears, although --save was given again.
  EXPECT_EQ(errLinesBut(*client_), std::vector<std::string>{banner});
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  // A file that is written anew and moved into place gets another inode number, so an equal number
  // shows that it was not replaced.
  EXPECT_EQ(second.st_ino, first.st_ino) << "the file was written again";
  ASSERT_TRUE(client_->signal(SIGINT));
  EXPECT_EQ(exitCode(), 0);

  // The folder cannot be made: a file stands in its place.
  const json before = svc_->status();
  TempDir blocked;
  // A regular file under this name makes it impossible to create a folder below it, so the save
  // has to fail.
  std::ofstream(blocked.path() + "/.config") << "not a folder";
  client_ = std::make_unique<ClientProc>(
      std::vector<std::string>{"http", std::to_string(kPort), "--api", svc_->api(), "--save"},
      std::map<std::string, std::optional<std::string>>{{"HOME", blocked.path()}});
  EXPECT_EQ(exitCode(), 1);
  std::vector<std::string> err = client_->errLines();
  // The error is the only line; not even the banner was printed.
  ASSERT_EQ(err.size(), 1u) << client_->transcript();
  EXPECT_TRUE(err[0].starts_with("burrowgate: ")) << err[0];
  EXPECT_NE(err[0].find(blocked.path() + "/.config"), std::string::npos) << err[0];
  const json after = svc_->status();
  EXPECT_EQ(after["counters"]["handshakes"], before["counters"]["handshakes"]);
  // The two runs before this one deleted their tunnels when stopped, so any tunnel here would come
  // from the failed run.
  EXPECT_TRUE(after["tunnels"].empty()) << after.dump();
}

// The key goes to an http origin in the clear: a warning unless the origin
// is this machine or a private network.
TEST_F(TunnelRun, PlainHttpWarningForAnOriginElsewhere) {
  struct Case {
    const char* name;
    std::string host;  // of the API origin; every one reaches the service here
    bool warned;
  };
  const Case cases[] = {
      {"loopback address", "127.0.0.1", false},
      {"localhost", "localhost", false},
      // IPv4 on this machine, written as an IPv6 address: not a local name.
      {"mapped address", "[::ffff:127.0.0.1]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Same port, other spelling of the host. The client judges the origin as written, which is why
    // the mapped address is warned about although it leads to this machine.
    const std::string api = "http://" + c.host + ":" + std::to_string(portOf(svc_->api()));
    client_ = ClientProc::forApi(api, kPort);
    ASSERT_TRUE(awaitOnline().is_object());
    std::vector<std::string> want{bannerLine(api)};
    if (c.warned) {
      // The warning is expected ahead of the banner, hence the insertion at the front.
      want.insert(want.begin(), "burrowgate: warning: " + api +
                                    " is plain http; your API key is sent unencrypted.");
    }
    EXPECT_EQ(errLinesBut(*client_), want);
    // Stopping the client deletes its tunnel, so the next case, on the same service, finds only
    // its own tunnel ready.
    ASSERT_TRUE(client_->signal(SIGINT));
    EXPECT_EQ(exitCode(), 0);
  }
}

// --- The Ready checks -------------------------------------------------------------

TEST_F(TunnelRun, ServiceDemandsANewerClient) {
  struct Case {
    const char* minClient;
    bool fatal;
  };
  // Versions are compared part by part as numbers, with missing parts counting as zero. Against
  // client 0.1.0 the minimum "1" is newer and fatal, "0.1" is equal and accepted, and "0.0.9" is
  // older and accepted.
  const Case cases[] = {
      {"0.2", true}, {"0.1.1", true}, {"1", true}, {"0.1", false}, {"0.0.9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minClient);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    // Set before the client starts, because the client checks the minimum when its tunnel gets
    // ready.
    svc_->admin("config", {{"minClient", c.minClient}});
    client_ = ClientProc::forApi(svc_->api(), kPort);
    if (!c.fatal) {
      ASSERT_TRUE(awaitOnline().is_object());
      continue;
    }
    EXPECT_EQ(exitCode(), 1);
    const std::string& api = svc_->api();
    // The install commands use the origin of this run's service, not the built-in one.
    EXPECT_EQ(lastErr(), "burrowgate: This client (0.1.0) is older than the server accepts (" +
                             std::string(c.minClient) +
                             "). Re-run the installer to get the latest build: (curl -fsSL " + api +
                             "/tn.sh || wget -qO- " + api + "/tn.sh) | sh, or in PowerShell: irm " +
                             api + "/tn.ps1 | iex")
        << client_->transcript();
    // The check comes before the announcement, so no address is shown for a run that cannot go on.
    EXPECT_TRUE(client_->outLines().empty()) << client_->transcript();
    // The client closed its connection itself, and left the tunnel.
    auto st = svc_->waitStatus([](const json& s) {
      // The service may record the close a little after the client has ended, so the test waits
      // for a nonzero code instead of reading the status once.
      return s["tunnels"].size() == 1 && s["tunnels"][0]["lastCloseCode"] != 0;
    });
    ASSERT_TRUE(st) << svc_->status().dump();
    EXPECT_EQ((*st)["tunnels"][0]["lastCloseCode"], 1000);
    EXPECT_EQ((*st)["tunnels"][0]["lastCloseReason"], "client exit");
  }
}

TEST_F(TunnelRun, HostInsideTheTunnelDomainWouldLoop) {
  // A tunnel domain the command line does not know, so only the check on the
  // announced address can catch it.
  svc_ = std::make_unique<DevService>(std::vector<std::string>{"--domain", "loop.localhost"});
  ASSERT_TRUE(svc_->ok());
  // The host lies under the domain the service was started with, so forwarding to it would lead
  // back into the tunnel.
  client_ = ClientProc::forApi(svc_->api(), kPort, {"--host", "app.loop.localhost"});
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(lastErr(),
            "burrowgate: --host points at the tunnel domain itself; that would loop. Use your "
            "local server.")
      << client_->transcript();
  EXPECT_TRUE(client_->outLines().empty());
}

// --- Stopping -------------------------------------------------------------------

TEST_F(TunnelRun, StopSignalDeletesTheTunnelAndExitsZero) {
  struct Case {
    const char* name;
    int sig;
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    json t = startOnline();
    ASSERT_TRUE(t.is_object());
    std::string id = t["id"];
    // The banner has been read before the lines that the signal adds are
    // counted from it.
    ASSERT_TRUE(client_->waitErrLine(lineIs(bannerLine(svc_->api())))) << client_->transcript();
    // Counted without the local port note, and so is the list after the signal. Otherwise a note
    // arriving in between would shift the slice.
    size_t before = errLinesBut(*client_).size();
    ASSERT_TRUE(client_->signal(c.sig));
    EXPECT_EQ(exitCode(), 0);
    std::vector<std::string> err = errLinesBut(*client_);
    // A line feed first ends whatever line the console had started.
    std::vector<std::string> added(err.begin() + before, err.end());
    EXPECT_EQ(added, (std::vector<std::string>{"", kStoppingLine})) << client_->transcript();
    // The tunnel is already gone when the process has ended, so the client waits for the delete
    // before it exits.
    EXPECT_FALSE(listed(id)) << svc_->status().dump();
    // The service's log is read apart from its status, so the line gets up to two seconds to
    // arrive.
    EXPECT_TRUE(svc_->log().wait(lineIs("burrowgate-devservice: tunnel " + id + " deleted"), 2s));
  }
}

// Ctrl-C while the control handshake waits for an answer that never comes:
// the handshake is cut short, the tunnel deleted, and the run ends as any
// Ctrl-C does.
TEST_F(TunnelRun, StopSignalDuringTheHandshakeCutsItShort) {
  std::string id = svc_->createTunnel();
  ASSERT_FALSE(id.empty());
  test::RefusedPort endpoint;
  Fd listener;
  ASSERT_TRUE(endpoint.listen(listener.fd));
  // The client connects to a listener owned by the test, while create and delete still go to the
  // real service; that is why the tunnel can be deleted at the end.
  svc_->next("create", 201, createdOn(id, endpoint.port()));
  client_ = ClientProc::forApi(svc_->api(), kPort);
  std::string head;
  // Holding the complete request proves that the client is now waiting for the answer. The
  // connection is kept open, since closing it would end the handshake by itself and hide what the
  // signal does.
  Fd conn{acceptHead(listener.fd, 10s, head)};
  ASSERT_GE(conn.fd, 0) << client_->transcript();
  EXPECT_TRUE(head.starts_with("GET /api/tunnels/" + id + "/connect HTTP/1.1\r\n")) << head;
  ASSERT_TRUE(client_->signal(SIGINT));
  // Well before the handshake's own 15 s deadline.
  EXPECT_EQ(exitCode(5s), 0);
  EXPECT_EQ(lastErr(), kStoppingLine) << client_->transcript();
  EXPECT_FALSE(listed(id));
}

TEST_F(TunnelRun, StopClosesWithClientExitWhenTheDeleteFails) {
  json t = startOnline();
  ASSERT_TRUE(t.is_object());
  std::string id = t["id"];
  // The service keeps the tunnel, so it does not close the connection itself.
  svc_->next("delete", 500, R"({"error":"try later"})");
  ASSERT_TRUE(client_->signal(SIGINT));
  // A delete that fails does not change the exit code or add a line: the user asked to stop, and
  // the run has stopped.
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(lastErr(), kStoppingLine) << client_->transcript();
  auto st = svc_->waitStatus([&](const json& s) {
    auto now = DevService::tunnelOf(s, id);
    return now && (*now)["lastCloseCode"] != 0;
  });
  ASSERT_TRUE(st) << svc_->status().dump();
  json now = *DevService::tunnelOf(*st, id);
  // Code 1000 is a normal close. With the tunnel still listed, this close can only have come from
  // the client.
  EXPECT_EQ(now["lastCloseCode"], 1000);
  EXPECT_EQ(now["lastCloseReason"], "client exit");
}

TEST_F(TunnelRun, StopEndsARetryWaitAtOnce) {
  struct Case {
    const char* name;
    bool online;       // a reconnect wait of a live tunnel, else create retries
    const char* what;  // the retry lines
    const char* verb;
  };
  const Case cases[] = {
      {"create retries", false, "could not create a tunnel", "retrying"},
      {"reconnect wait", true, kDisconnected, kReconnecting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    std::string id;
    if (c.online) {
      json t = startOnline();
      ASSERT_TRUE(t.is_object());
      id = t["id"];
      // Enough refusals that no attempt during the test succeeds, and queued before the cut so
      // that the first reconnect already meets one.
      svc_->next("handshake", 502, "down", 1000);
      svc_->admin("tunnels/" + id + "/cut");
    } else {
      svc_->next("create", 500, "", 1000);
      client_ = ClientProc::forApi(svc_->api(), kPort);
    }
    // The second wait lasts 1 to 2 seconds: long enough to tell a wait cut
    // short from one that ran out.
    auto first = client_->waitErrLine(isRetry(c.what, c.verb));
    ASSERT_TRUE(first) << client_->transcript();
    auto lines = client_->errLines();
    // Continues after the first retry line, so that the next wait finds the second one with its
    // longer delay.
    size_t from = std::find(lines.begin(), lines.end(), *first) - lines.begin() + 1;
    auto second = client_->waitErrLine(isRetry(c.what, c.verb), 10s, from);
    ASSERT_TRUE(second) << client_->transcript();
    // Taken once the second line has been read, so the time measured below starts slightly after
    // the client's own wait began.
    auto seen = std::chrono::steady_clock::now();
    double delay = parseRetry(*second, c.what, c.verb)->delay;
    ASSERT_TRUE(client_->signal(SIGINT));
    EXPECT_EQ(exitCode(), 0);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - seen).count();
    // The margin of 0.2 s keeps a wait that ran out from passing: with a printed delay of 1.4 s
    // the client must be gone within 1.2 s.
    EXPECT_LT(took, delay - 0.2) << "the stop waited for the retry delay of " << delay << "s";
    EXPECT_EQ(lastErr(), kStoppingLine) << client_->transcript();
    if (c.online) {
      EXPECT_FALSE(listed(id));
    } else {
      // Create never succeeded in this case, so there must be no tunnel, not even one made during
      // the stop.
      EXPECT_TRUE(svc_->status()["tunnels"].empty());
    }
  }
}

TEST_F(TunnelRun, SecondSignalWhileDeletingForcesExit) {
  struct Case {
    const char* name;
    int first, second;
  };
  // The two signals need not be the same: any of the tested pairs forces the exit.
  const Case cases[] = {
      {"INT, INT", SIGINT, SIGINT}, {"TERM, HUP", SIGTERM, SIGHUP}, {"HUP, INT", SIGHUP, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    json t = startOnline();
    ASSERT_TRUE(t.is_object());
    // A frozen service accepts the delete request's bytes but never answers.
    ASSERT_TRUE(svc_->pause());
    ASSERT_TRUE(client_->signal(c.first));
    // The second signal is sent only after this line shows that the first was handled. Two equal
    // signals pending together would be merged into one, and the forced exit would not be tested.
    ASSERT_TRUE(client_->waitErrLine(lineIs(kStoppingLine))) << client_->transcript();
    ASSERT_TRUE(client_->signal(c.second));
    // Well before the delete's own 5 s deadline.
    EXPECT_EQ(exitCode(4s), 130);
    // The second signal adds no line of its own.
    EXPECT_EQ(lastErr(), kStoppingLine) << client_->transcript();
    // Lets the frozen service run again before the next case or the fixture's end gets rid of it.
    svc_->resume();
  }
}

}  // namespace
}  // namespace bgt::e2e
