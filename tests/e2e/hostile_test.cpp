// The real client against a hostile control service: a scripted service that
// opens thousands of streams and never credits them, floods credit while it
// no longer reads, pushes request bodies and WebSocket messages past every
// window, and opens more streams than the client keeps. The client must stay
// responsive, keep its threads and memory bounded, and refuse what is past a
// bound with the frame and the log line that say so.
//
// These tests are heavy (thousands of connections, hundreds of MiB through
// loopback); each stops as soon as a memory bound is broken, so that a client
// without the bound does not take the machine's memory.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "client/client.h"
#include "client/streams.h"
#include "e2e/bulk_util.h"
#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "e2e/scripted_util.h"
#include "protocol/frame.h"

namespace bgt::e2e {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

// --- The client's bounds ----------------------------------------------------------
// Those the client's headers name come from there; the others are written here
// once, as the client is to keep them.

// Each HTTP stream's window before any Credit.
constexpr int64_t kStreamCredit = kInitialStreamWindow;
// Response body bytes in flight over the whole control connection.
constexpr int64_t kConnectionWindow = kConnectionLimit;
// Request body bytes queued for one stream.
constexpr int64_t kRequestBodyPerStream = kMaxQueuedRequestBody;
// The control connection's send queue: above it the local readers pause,
// below half of it they resume.
constexpr int64_t kControlQueueBound = static_cast<int64_t>(bgt::kControlHighWater);
// Request body bytes queued for every stream together.
constexpr int64_t kRequestBodyTotal = static_cast<int64_t>(kMaxQueuedRequestBodies);
// Streams open at once; a stream past it is refused with Rst 503.
constexpr int kOpenStreamBound = static_cast<int>(bgt::kMaxOpenStreams);
// Bytes queued towards one local WebSocket connection, and towards all of
// them; past either, a stream is closed with 1008.
constexpr int64_t kLocalWsPerConnection = 16 * MiB;
constexpr int64_t kLocalWsTotal = static_cast<int64_t>(kMaxLocalWsQueued);

// How much longer the timed steps may take in a build with AddressSanitizer,
// whose checks make every allocation and system call slower; and the memory
// it takes besides the client's own: its quarantine of freed blocks (limited
// to 16 MiB for these runs) and its shadow, an eighth of what is allocated.
#ifdef BGT_E2E_ASAN
constexpr double kSlowdown = 4;
constexpr int64_t kSanitizerMemory = 32 * MiB;
#else
constexpr double kSlowdown = 1;
constexpr int64_t kSanitizerMemory = 0;
#endif

// The threads a client may run however many streams wait: the loop, timers,
// the signal watcher, output, REST calls, and a sanitizer's own.
constexpr int kMaxThreads = 16;

// What the kernel keeps of the bytes sent to a socket whose peer does not
// read: up to a few MiB per connection. The floods are sized well past it,
// so that what they leave in the client is plain.
constexpr int64_t kKernelTakes = 4 * MiB;

const std::string kHost = std::string(ScriptedService::kTunnelId) + ".tunnels.localhost";

// A GET of `path` on stream `sid`: its head and its end.
std::vector<std::string> getOf(uint32_t sid, const std::string& path) {
  return {encodeReqHead(sid, "GET", path, {{"host", kHost}, {"content-length", "0"}}),
          encodeReqEnd(sid)};
}

void append(std::vector<std::string>& to, std::vector<std::string> frames) {
  for (std::string& f : frames) to.push_back(std::move(f));
}

std::string pathOf(const std::string& prefix, uint32_t sid) { return prefix + std::to_string(sid); }

// Raises the descriptor limit to its hard limit (the client started later
// inherits it); false when that is below `want`.
bool descriptorsAllow(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur >= want;
}

// Polls `cond` every 10 ms until it holds; false after `timeout`.
bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The client's JSON request log lines (not the ready line), each parsed, by
// path.
std::map<std::string, std::vector<json>> logByPath(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<json>> out;
  for (const std::string& line : lines) {
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.contains("path") && j["path"].is_string()) {
      out[j["path"].get<std::string>()].push_back(j);
    }
  }
  return out;
}

class HostileService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()); }
  // Whatever the service did, every message the client sent was a frame.
  void TearDown() override {
    svc_.look([](const ControlSeen& s) { EXPECT_EQ(s.error, ""); });
  }

  // Starts the client for the local server on `port` with JSON log lines
  // and waits until the service has sent Ready and the client announced it.
  void startClient(int port) {
    std::map<std::string, std::optional<std::string>> env = memoryBoundEnv();
    client_ =
        std::make_unique<ClientProc>(std::vector<std::string>{"http", std::to_string(port), "--api",
                                                              svc_.api(), "--log", "json"},
                                     env);
    ASSERT_TRUE(svc_.waitReady(10s)) << client_->transcript();
    ASSERT_TRUE(client_->waitOutLine(lineHas("\"event\":\"ready\""))) << client_->transcript();
  }

  int64_t rss() { return residentBytes(client_->pid()); }

  // The most the client's resident memory grew above `base`, sampled every
  // 20 ms until `done` holds and `settle` more has passed, or 2 minutes
  // have. Returns early once the growth is past `bound`: the
  // caller's check fails then anyway, and a client without the bound would
  // go on taking memory.
  int64_t peakGrowth(int64_t base, int64_t bound, const std::function<bool()>& done,
                     std::chrono::milliseconds settle) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    std::optional<std::chrono::steady_clock::time_point> settled;
    int64_t peak = 0;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      peak = std::max(peak, rss() - base);
      if (peak > bound || now >= limit) return peak;
      if (!settled && done()) settled = now + settle;
      if (settled && now >= *settled) return peak;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Sends the frames `round` gives (setting the payload bytes among them)
  // from a thread of its own until it gives none or the client's memory
  // grows past `bound` above what it was; prints what was sent and the peak
  // growth under `what`, and returns the growth.
  using Round = std::function<std::vector<std::string>(int64_t& bytes)>;
  int64_t floodAndWatch(const char* what, int64_t bound, const Round& round) {
    const int64_t base = rss();
    std::atomic<bool> flooding{true};
    std::atomic<bool> flooded{false};
    std::atomic<int64_t> sent{0};
    std::thread flood([&] {
      while (flooding) {
        int64_t bytes = 0;
        std::vector<std::string> frames = round(bytes);
        if (frames.empty() || !svc_.send(frames, 5s)) break;
        sent += bytes;
      }
      flooded = true;
    });
    const auto start = std::chrono::steady_clock::now();
    int64_t peak = peakGrowth(
        base, bound, [&] { return flooded.load(); }, 2s);
    flooding = false;
    flood.join();
    std::printf("%s: %lld MiB sent in %.1f s, resident memory grew by %.1f MiB at most\n", what,
                static_cast<long long>(sent / MiB), secondsSince(start),
                static_cast<double>(peak) / MiB);
    return peak;
  }

  // Sends a GET of a small answer on stream `sid` and waits until it has come
  // whole; false after 10 s.
  bool smallRequestAnswered(uint32_t sid, int64_t size) {
    if (!svc_.send(getOf(sid, "/small"))) return false;
    return svc_.waitFor(
        [&](const ControlSeen& s) {
          const StreamSeen& st = s.of(sid);
          return st.ends == 1 && st.bodyBytes == size && st.status == 200;
        },
        10s);
  }

  // The client's standard error only: its standard output holds thousands of
  // log lines in these tests.
  std::string errText() {
    std::string out;
    for (const std::string& l : client_->errLines()) out += l + "\n";
    return out;
  }

  ScriptedService svc_;
  std::unique_ptr<ClientProc> client_;
};

// Thousands of streams whose answers outgrow their windows, with credit that
// never comes.
constexpr int kWaiting = 5000;
constexpr int64_t kWaitingAnswer = MiB;
static_assert(kWaitingAnswer > kStreamCredit, "each answer must outgrow its window");

class HostileWaitingStreams : public HostileService {
 protected:
  static constexpr int64_t kSmall = 64 * KiB;
  static_assert(kSmall <= kStreamCredit);

  // Starts the local server and the client, opens the streams (ids 1 to
  // kWaiting, paths /idle/<id>), and waits until they have used up the
  // connection window and every request has reached the local server, which
  // answers "/empty" with no body and "/small" with kSmall bytes.
  void openWaitingStreams() {
    if (!descriptorsAllow(kWaiting + 1000)) GTEST_SKIP() << "too few descriptors";
    // Small send buffers: the answers nobody reads stay in the local server
    // rather than fill the kernel's memory.
    local_ = std::make_unique<BulkServer>(
        [](const std::string& target, bool) {
          if (target == "/empty") return BulkRoute{BulkRoute::Answer, 0};
          if (target == "/small") return BulkRoute{BulkRoute::Answer, kSmall};
          return BulkRoute{BulkRoute::Answer, kWaitingAnswer};
        },
        /*sendBuffer=*/16 * KiB);
    ASSERT_TRUE(local_->ok());
    ASSERT_NO_FATAL_FAILURE(startClient(local_->port()));
    std::vector<std::string> frames;
    for (uint32_t sid = 1; sid <= kWaiting; sid++) {
      append(frames, getOf(sid, pathOf("/idle/", sid)));
    }
    ASSERT_TRUE(svc_.send(frames));
    ASSERT_TRUE(svc_.waitFor(
        [](const ControlSeen& s) {
          int64_t sent = 0;
          for (const auto& [sid, st] : s.streams) sent += st.bodyBytes;
          return sent >= kConnectionWindow;
        },
        20s))
        << errText();
    // A client that holds requests back until others end has nothing to
    // end them: none of these answers will be credited.
    EXPECT_TRUE(pollUntil([&] { return local_->requests() >= kWaiting; }, 10s))
        << local_->requests() << " of " << kWaiting << " requests reached the local server";
  }

  // Sends SIGINT and checks that the run ends as a Ctrl-C run does, within
  // 2 s: exit code 0, and the tunnel deleted.
  void expectCtrlCEndsTheRun() {
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_->signal(SIGINT));
    std::optional<int> code = client_->wait(10s);
    const double stopSeconds = secondsSince(stopped);
    std::printf("the run ended %.3f s after Ctrl-C\n", stopSeconds);
    ASSERT_TRUE(code.has_value()) << "the client did not end\n" << errText();
    EXPECT_EQ(*code, 0) << errText();
    EXPECT_LE(stopSeconds, 2.0 * kSlowdown);
    EXPECT_TRUE(svc_.waitDeleted(1s));
  }

  std::unique_ptr<BulkServer> local_;
};

// While the streams wait, a new request is answered at once, and the waiting
// costs no thread per stream. Every Rst ends its stream with one log line,
// and Ctrl-C ends the run.
//
// The first streams' answers hold the whole connection window (their bytes
// are never credited), so no new answer's body can pass until those streams
// end: the new answer that must come at once has no body, and one with a
// body must come whole once the Rsts have given the window back.
TEST_F(HostileWaitingStreams, DoNotWedgeTheClient) {
  ASSERT_NO_FATAL_FAILURE(openWaitingStreams());
  const int pid = client_->pid();
  int threads = threadCount(pid);

  // A new request is answered whole, and another one's head comes, at once.
  const uint32_t kEmpty = kWaiting + 1, kBody = kWaiting + 2;
  svc_.creditAsRead(kEmpty);
  svc_.creditAsRead(kBody);
  auto asked = std::chrono::steady_clock::now();
  std::vector<std::string> fresh = getOf(kEmpty, "/empty");
  append(fresh, getOf(kBody, "/small"));
  ASSERT_TRUE(svc_.send(fresh));
  bool answered = svc_.waitFor(
      [&](const ControlSeen& s) { return s.of(kEmpty).ends == 1 && s.of(kBody).heads == 1; }, 10s);
  const double answerSeconds = secondsSince(asked);
  threads = std::max(threads, threadCount(pid));
  std::printf(
      "%d streams waiting: %d threads, %.1f MiB resident, %lld local requests; "
      "a new request answered in %.3f s\n",
      kWaiting, threads, static_cast<double>(rss()) / MiB,
      static_cast<long long>(local_->requests()), answerSeconds);
  EXPECT_TRUE(answered) << "no answer within 10 s";
  EXPECT_LE(answerSeconds, 1.0 * kSlowdown);
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, kMaxThreads);

  // Every Rst ends its stream with one log line; the window they held lets
  // the other answer through, which logs one more (and so does the first
  // one, if it has not come yet).
  if (answered) {
    EXPECT_TRUE(client_->waitOutLine(lineHas("\"path\":\"/empty\"")));
  }
  const size_t before = client_->outLines().size();
  const size_t lines = kWaiting + (answered ? 1 : 2);
  std::vector<std::string> frames;
  for (uint32_t sid = 1; sid <= kWaiting; sid++) {
    frames.push_back(encodeRst(sid, 499, "visitor went away"));
  }
  ASSERT_TRUE(svc_.send(frames));
  EXPECT_TRUE(
      client_->waitOutLine([](const std::string&) { return true; }, 10s, before + lines - 1))
      << client_->outLines().size() - before << " of " << lines << " lines logged";
  EXPECT_TRUE(svc_.waitFor([&](const ControlSeen& s) { return s.of(kBody).ends == 1; }, 10s));
  svc_.look([&](const ControlSeen& s) {
    EXPECT_EQ(s.of(kBody).bodyBytes, kSmall);
    EXPECT_EQ(s.of(kEmpty).status, 200);
    EXPECT_EQ(s.of(kEmpty).bodyBytes, 0);
  });

  ASSERT_NO_FATAL_FAILURE(expectCtrlCEndsTheRun());
  // Exactly one line for each reset stream, which names the reset; its
  // status is the answer's when its head had come.
  std::map<std::string, std::vector<json>> logged = logByPath(client_->outLines());
  int wrong = 0;
  for (uint32_t sid = 1; sid <= kWaiting; sid++) {
    const std::vector<json>& lines = logged[pathOf("/idle/", sid)];
    bool ok = lines.size() == 1 && lines[0].value("note", "") == "reset by server" &&
              (lines[0].value("status", 0) == 200 || lines[0].value("status", 0) == 499);
    if (!ok && wrong++ < 5) ADD_FAILURE() << "stream " << sid << ": " << json(lines).dump();
  }
  EXPECT_EQ(wrong, 0) << "streams logged other than once, as reset";
  ASSERT_EQ(logged["/empty"].size(), 1u);
  EXPECT_EQ(logged["/empty"][0].value("status", 0), 200);
}

// Ctrl-C while the streams still wait ends the run as it always does.
TEST_F(HostileWaitingStreams, CtrlCEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(openWaitingStreams());
  ASSERT_NO_FATAL_FAILURE(expectCtrlCEndsTheRun());
}

// The service grants credit by the GiB on many streams of big answers and has
// stopped reading its socket: what the client cannot send waits in the local
// servers, not in the client. Once the service reads again, streams go on.
TEST_F(HostileService, CreditFloodWhileTheServiceDoesNotRead) {
  constexpr int kStreams = 64;
  constexpr int64_t kAnswer = 64 * MiB;
  constexpr int64_t kSmall = KiB;
  // The control queue may hold its high-water mark and a frame each for the
  // streams; the rest is room for the allocator.
  constexpr int64_t kBound = 64 * MiB + kSanitizerMemory;
  static_assert(kBound >= 2 * kControlQueueBound + kStreams * static_cast<int64_t>(kMaxBodyPiece));
  static_assert(int64_t{kStreams} * kAnswer > 8 * kBound, "the answers must dwarf the bound");
  BulkServer local([&](const std::string& target, bool) {
    return BulkRoute{BulkRoute::Answer, target == "/small" ? kSmall : kAnswer};
  });
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(startClient(local.port()));

  std::vector<std::string> frames;
  for (uint32_t sid = 1; sid <= kStreams; sid++) append(frames, getOf(sid, pathOf("/big/", sid)));
  ASSERT_TRUE(svc_.send(frames));
  ASSERT_TRUE(svc_.waitFor(
      [](const ControlSeen& s) {
        int64_t sent = 0;
        for (uint32_t sid = 1; sid <= kStreams; sid++) {
          if (s.of(sid).heads != 1) return false;
          sent += s.of(sid).bodyBytes;
        }
        return sent >= kConnectionWindow;
      },
      10s))
      << errText();

  const int64_t base = rss();
  svc_.stopReading();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<std::string> credit;
    for (uint32_t sid = 1; sid <= kStreams; sid++) credit.push_back(encodeCredit(sid, 1u << 30));
    while (flooding && svc_.send(credit, 5s)) std::this_thread::sleep_for(10ms);
  });
  const auto start = std::chrono::steady_clock::now();
  int64_t peak = peakGrowth(
      base, kBound, [&] { return std::chrono::steady_clock::now() - start >= 8s; }, 0s);
  flooding = false;
  flood.join();
  std::printf(
      "credit flood, service not reading: resident memory grew by %.1f MiB at most "
      "(in %.1f s)\n",
      static_cast<double>(peak) / MiB, secondsSince(start));
  EXPECT_LE(peak, kBound) << "the client keeps what the service does not read";

  // The service reads again: one stream, credited as it is read, comes
  // whole; the others are reset; a new request is answered.
  svc_.creditAsRead(1);
  svc_.resumeReading();
  frames.clear();
  for (uint32_t sid = 2; sid <= kStreams; sid++)
    frames.push_back(encodeRst(sid, 499, "visitor went away"));
  ASSERT_TRUE(svc_.send(frames));
  EXPECT_TRUE(svc_.waitFor([](const ControlSeen& s) { return s.of(1).ends == 1; }, 30s))
      << errText();
  svc_.look([&](const ControlSeen& s) { EXPECT_EQ(s.of(1).bodyBytes, kAnswer); });
  EXPECT_TRUE(smallRequestAnswered(1000, kSmall)) << errText();
}

// The service pushes request bodies as fast as the socket takes them,
// ignoring the credit, to a local server that reads none: no stream passes
// its own bound, but together they pass the total. The client resets streams
// (Rst 413) rather than keep the bytes, and still answers a new request.
TEST_F(HostileService, RequestBodyFloodPastTheTotal) {
  constexpr int kStreams = 100;
  constexpr int64_t kEach = 10 * MiB;
  constexpr int64_t kPiece = static_cast<int64_t>(kMaxBodyPiece);
  constexpr int64_t kSmall = KiB;
  constexpr int64_t kBound = kRequestBodyTotal + 32 * MiB + kSanitizerMemory;
  static_assert(kEach < kRequestBodyPerStream, "only the total may be broken");
  static_assert(kStreams * (kEach - kKernelTakes) > 4 * kRequestBodyTotal);
  BulkServer local([&](const std::string& target, bool) {
    return target == "/small" ? BulkRoute{BulkRoute::Answer, kSmall} : BulkRoute{BulkRoute::Hold};
  });
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(startClient(local.port()));

  std::vector<std::string> heads;
  for (uint32_t sid = 1; sid <= kStreams; sid++) {
    heads.push_back(encodeReqHead(sid, "POST", pathOf("/upload/", sid),
                                  {{"host", kHost}, {"content-length", std::to_string(kEach)}}));
  }
  ASSERT_TRUE(svc_.send(heads));
  // Each request's head has reached the local server, which reads no more.
  EXPECT_TRUE(pollUntil([&] { return local.requests() >= kStreams; }, 10s))
      << local.requests() << " requests reached the local server";

  const std::string piece = patternBytes(3, static_cast<size_t>(kPiece));
  int64_t at = 0;
  bool ended = false;
  int64_t peak = floodAndWatch("request body flood", kBound, [&](int64_t& bytes) {
    std::vector<std::string> round;
    if (at < kEach) {
      for (uint32_t sid = 1; sid <= kStreams; sid++)
        round.push_back(encodeReqBody(sid, piece).value());
      at += kPiece;
      bytes = kPiece * kStreams;
    } else if (!ended) {
      for (uint32_t sid = 1; sid <= kStreams; sid++) round.push_back(encodeReqEnd(sid));
      ended = true;
    }
    return round;
  });
  EXPECT_LE(peak, kBound);

  std::vector<uint32_t> reset;
  svc_.waitFor(
      [&](const ControlSeen& s) {
        reset.clear();
        for (uint32_t sid = 1; sid <= kStreams; sid++) {
          const std::vector<int>& codes = s.of(sid).rsts;
          if (std::find(codes.begin(), codes.end(), 413) != codes.end()) reset.push_back(sid);
        }
        return !reset.empty();
      },
      5s);
  std::printf("%zu of %d streams reset with 413\n", reset.size(), kStreams);
  EXPECT_FALSE(reset.empty()) << "no stream was reset past the total";
  std::map<std::string, std::vector<json>> logged = logByPath(client_->outLines());
  for (uint32_t sid : reset) {
    const std::vector<json>& lines = logged[pathOf("/upload/", sid)];
    ASSERT_EQ(lines.size(), 1u) << "stream " << sid;
    EXPECT_EQ(lines[0].value("status", 0), 413) << lines[0].dump();
  }
  EXPECT_TRUE(smallRequestAnswered(1000, kSmall)) << errText();
}

// More streams than the client keeps open at once: those past the bound are
// refused with Rst 503 and a log line, the others stay, and once some end, a
// new one is served.
TEST_F(HostileService, StreamsPastTheOpenBoundAreRefused) {
  constexpr int kOver = 50;
  constexpr int64_t kSmall = KiB;
  if (!descriptorsAllow(kOpenStreamBound + 2000)) {
    GTEST_SKIP() << "too few descriptors for the connections";
  }
  BulkServer local([&](const std::string& target, bool) {
    return target == "/small" ? BulkRoute{BulkRoute::Answer, kSmall} : BulkRoute{BulkRoute::Hold};
  });
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(startClient(local.port()));

  std::vector<std::string> frames;
  for (uint32_t sid = 1; sid <= kOpenStreamBound; sid++) {
    append(frames, getOf(sid, pathOf("/held/", sid)));
  }
  ASSERT_TRUE(svc_.send(frames));
  frames.clear();
  const uint32_t firstOver = kOpenStreamBound + 1;
  for (uint32_t sid = firstOver; sid < firstOver + kOver; sid++) {
    append(frames, getOf(sid, pathOf("/over/", sid)));
  }
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc_.send(frames));
  bool refused = svc_.waitFor(
      [&](const ControlSeen& s) {
        for (uint32_t sid = firstOver; sid < firstOver + kOver; sid++) {
          if (s.of(sid).rsts.empty()) return false;
        }
        return true;
      },
      10s);
  std::printf("streams past %d refused within %.2f s: %s; %lld local requests\n", kOpenStreamBound,
              secondsSince(asked), refused ? "yes" : "no",
              static_cast<long long>(local.requests()));
  EXPECT_TRUE(refused) << "not every stream past the bound was refused";
  svc_.look([&](const ControlSeen& s) {
    for (uint32_t sid = firstOver; sid < firstOver + kOver; sid++) {
      const StreamSeen& st = s.of(sid);
      if (!st.rsts.empty()) {
        EXPECT_EQ(st.rsts, std::vector<int>{503}) << "stream " << sid;
      }
      EXPECT_EQ(st.heads, 0) << "stream " << sid;
    }
    int ended = 0;
    for (uint32_t sid = 1; sid <= kOpenStreamBound; sid++) {
      if (!s.of(sid).rsts.empty() || s.of(sid).heads != 0) ended++;
    }
    EXPECT_EQ(ended, 0) << "streams within the bound ended";
  });
  if (refused) {
    EXPECT_TRUE(pollUntil(
        [&] {
          std::map<std::string, std::vector<json>> logged = logByPath(client_->outLines());
          for (uint32_t sid = firstOver; sid < firstOver + kOver; sid++) {
            const std::vector<json>& lines = logged[pathOf("/over/", sid)];
            if (lines.size() != 1 || lines[0].value("status", 0) != 503) return false;
          }
          return true;
        },
        5s))
        << "a refused stream was not logged once with 503";
  }

  // Streams that end make room: a new one is served.
  frames.clear();
  for (uint32_t sid = 1; sid <= 100; sid++)
    frames.push_back(encodeRst(sid, 499, "visitor went away"));
  ASSERT_TRUE(svc_.send(frames));
  EXPECT_TRUE(smallRequestAnswered(firstOver + kOver, kSmall)) << errText();
}

// Visitor WebSockets to local servers that never read, with the service
// pushing messages into all of them: no connection passes its own bound,
// together they pass the total. The client closes streams with 1008 rather
// than keep the bytes.
TEST_F(HostileService, WebSocketFloodToLocalServersThatDoNotRead) {
  constexpr int kSockets = 32;
  constexpr int64_t kEach = 12 * MiB;
  constexpr int64_t kMessage = 256 * KiB;
  constexpr int64_t kSmall = KiB;
  constexpr int64_t kBound =
      kLocalWsTotal + kLocalWsPerConnection + 16 * MiB + kSanitizerMemory;
  static_assert(kEach < kLocalWsPerConnection, "only the total may be broken");
  static_assert(kSockets * (kEach - kKernelTakes) > 3 * kLocalWsTotal);
  BulkServer local([&](const std::string& target, bool upgrade) {
    if (upgrade) return BulkRoute{BulkRoute::Accept};
    return target == "/small" ? BulkRoute{BulkRoute::Answer, kSmall} : BulkRoute{BulkRoute::Hold};
  });
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(startClient(local.port()));

  std::vector<std::string> frames;
  for (uint32_t sid = 1; sid <= kSockets; sid++) {
    frames.push_back(encodeWsOpen(sid, {}, pathOf("/ws/", sid), {{"host", kHost}}));
  }
  ASSERT_TRUE(svc_.send(frames));
  ASSERT_TRUE(svc_.waitFor(
      [](const ControlSeen& s) {
        for (uint32_t sid = 1; sid <= kSockets; sid++) {
          if (s.of(sid).accepts != 1) return false;
        }
        return true;
      },
      10s))
      << errText();

  const std::string message = patternBytes(5, static_cast<size_t>(kMessage));
  int64_t at = 0;
  int64_t peak = floodAndWatch("websocket flood", kBound, [&](int64_t& bytes) {
    std::vector<std::string> round;
    if (at >= kEach) return round;
    for (uint32_t sid = 1; sid <= kSockets; sid++) {
      round.push_back(encodeWsData(sid, message, /*binary=*/true).value());
    }
    at += kMessage;
    bytes = kMessage * kSockets;
    return round;
  });
  EXPECT_LE(peak, kBound);

  std::vector<uint32_t> closed;
  svc_.waitFor(
      [&](const ControlSeen& s) {
        closed.clear();
        for (uint32_t sid = 1; sid <= kSockets; sid++) {
          if (s.of(sid).closes == std::vector<int>{1008}) closed.push_back(sid);
        }
        return !closed.empty();
      },
      5s);
  std::printf("%zu of %d streams closed with 1008\n", closed.size(), kSockets);
  EXPECT_FALSE(closed.empty()) << "no stream was closed past the total";
  EXPECT_TRUE(pollUntil(
      [&] {
        std::map<std::string, std::vector<json>> logged = logByPath(client_->outLines());
        for (uint32_t sid : closed) {
          bool found = false;
          for (const json& l : logged[pathOf("/ws/", sid)]) {
            found = found || l.value("event", "") == "closed 1008";
          }
          if (!found) return false;
        }
        return true;
      },
      5s))
      << "a stream closed with 1008 was not logged so";
  EXPECT_TRUE(smallRequestAnswered(1000, kSmall)) << errText();
}

}  // namespace
}  // namespace bgt::e2e
