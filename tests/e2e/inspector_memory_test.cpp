// The request inspector's memory over a long run: with each answer's whole
// body kept (--inspect-body 1m), thousands of 1 MiB answers pass through the
// tunnel, and the client's resident memory grows by no more than the capture
// store's bound on its bytes and a constant, while the store keeps the
// newest records within its bounds on their number and bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"

// BGT_E2E_TSAN is defined in builds with ThreadSanitizer, whose shadow
// memory grows with every byte the client touches.
#if defined(__SANITIZE_THREAD__)
#define BGT_E2E_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BGT_E2E_TSAN 1
#endif
#endif

namespace bgt::e2e {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Every answer after the warm-up: 1 MiB, all of which each record keeps.
constexpr int64_t kBody = MiB;
// The inspector's bounds on what it keeps: its records' bytes and their
// number.
constexpr int64_t kCaptureBound = 32 * MiB;
constexpr size_t kMaxRecords = 500;

// 10,000 answers of 1 MiB pass the capture bound three hundred times over
// and take 35 s in a release build on two idle cores (about 290 MiB/s
// through the tunnel), a minute on a busy machine. A sanitizer's build is
// several times slower; 1,000 still pass the bound thirty times over and
// take about 20 s with AddressSanitizer.
#if defined(BGT_E2E_ASAN) || defined(BGT_E2E_TSAN)
constexpr int kRequests = 1000;
#else
constexpr int kRequests = 10000;
#endif
// Requests before the first measurement: the tunnel's first streams, the
// local connections and the visitors' threads are set up by then. Their
// answers are small, so the records they leave hold next to nothing and the
// growth measured includes the filling of the store.
constexpr int kWarmUp = 50;
constexpr int64_t kWarmBody = KiB;
// Visitors at once: enough to keep both cores busy.
constexpr int kVisitors = 6;

// How far the client's memory may grow beyond the store's bound: the
// control connection's send queue up to its high-water mark (8 MiB), each
// stream's window and local read buffer (512 KiB for each of kVisitors),
// and the rest, 13 MiB, for the allocator: a body kept grows by doubling
// until its stream ends and is then cut to size, and the blocks left behind
// by that and by evicted records stay resident in the loop thread's heap
// until reused. (A release build grows by some 40 MiB in all.)
constexpr int64_t kSlack = 24 * MiB;
// With AddressSanitizer, its quarantine of freed blocks (limited to 16 MiB,
// see memoryBoundEnv) and its shadow, an eighth of what is allocated, count
// as the client's memory.
#ifdef BGT_E2E_ASAN
constexpr int64_t kSanitizerMemory = 32 * MiB;
#else
constexpr int64_t kSanitizerMemory = 0;
#endif
constexpr int64_t kGrowthBound = kCaptureBound + kSlack + kSanitizerMemory;

// How long the whole run may take before the visitors stop: within the
// suite's limit of 300 s per test, so that the test says why it failed.
constexpr auto kRunLimit = std::chrono::seconds(240);

std::string answerOf(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first few failures of many visitor threads.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> l(mu_);
    if (count_++ < 5) text_ += what + "\n";
  }
  int count() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  std::string text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;     // guarded by mu_
  std::string text_;  // guarded by mu_
};

class HeavyInspectorMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    Pattern(1).fill(big_.data(), big_.size());
    bigAnswer_ = answerOf(big_);
    bigSha_ = patternSha(1, kBody);
    warmAnswer_ = answerOf(patternBytes(2, kWarmBody));
    warmSha_ = patternSha(2, kWarmBody);
    // Answers from prepared buffers: a copy per request, nothing to make.
    server_ = std::make_unique<LocalServer>([this](LocalConn& conn, const SeenRequest& r) {
      conn.send(r.target.rfind("/warm/", 0) == 0 ? warmAnswer_ : bigAnswer_);
    });
    ASSERT_TRUE(server_->ok());
    client_ = std::make_unique<ClientProc>(
        std::vector<std::string>{"http", std::to_string(server_->port()), "--api", svc_.api(),
                                 "--quiet", "--inspect=127.0.0.1:0", "--inspect-body", "1m"},
        memoryBoundEnv());
    auto st = svc_.waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    ASSERT_TRUE(st) << client_->transcript();
    url_ = (*DevService::readyTunnel(*st))["url"];
    std::optional<std::string> line = client_->waitOutLine("  Inspect: http://");
    ASSERT_TRUE(line) << client_->transcript();
    inspector_ = line->substr(line->find("http://"));
  }

  // GETs `prefix`0 .. `prefix`<count - 1> from kVisitors threads at once,
  // each answer checked against `sha`, while the main thread samples the
  // client's resident memory every 100 ms. Returns the highest sample.
  // Stops early at the first failed visit, once the memory is well past any
  // bound the test allows, or after kRunLimit; each shows as a failure.
  int64_t visitAll(const std::string& prefix, int count, const std::string& sha) {
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    std::atomic<int> next{0};
    std::atomic<int> running{kVisitors};
    std::atomic<bool> stop{false};
    Event done;
    std::vector<std::thread> visitors;
    for (int t = 0; t < kVisitors; t++) {
      visitors.emplace_back([&] {
        for (int i = next++; i < count && !stop; i = next++) {
          if (std::chrono::steady_clock::now() >= deadline) {
            failures_.add("the run took longer than its limit; stopped before " + prefix +
                          std::to_string(i));
            break;
          }
          VisitPlan plan;
          plan.path = prefix + std::to_string(i);
          Visit v = visit(url_, plan);
          if (v.error != "" || v.status != 200 || v.sha != sha) {
            stop = true;
            failures_.add(plan.path + ": status " + std::to_string(v.status) + ", " +
                          std::to_string(v.size) + " bytes, error '" + v.error + "'" +
                          (v.sha != sha ? ", other bytes" : ""));
          }
        }
        if (--running == 0) done.set();
      });
    }
    int64_t peak = 0;
    for (;;) {
      int64_t rss = residentBytes(client_->pid());
      peak = std::max(peak, rss);
      // A client that keeps what it should let go would take the machine's
      // memory before the run ends.
      if (!stop && rss > base_ + 4 * kGrowthBound + 256 * MiB) {
        failures_.add("resident memory passed " + std::to_string(rss / MiB) + " MiB; stopped");
        stop = true;
      }
      // Each visit ends within its own time-out, so the threads end soon
      // after the deadline.
      if (done.wait(std::chrono::milliseconds(100))) break;
    }
    for (std::thread& t : visitors) t.join();
    return peak;
  }

  // GET of the inspector's `path`; the answer's JSON, or null (and the test
  // failed) when it gave none with status 200.
  json inspect(const std::string& path) {
    test::HttpRequest r;
    r.url = inspector_ + path;
    test::HttpAnswer a = test::httpRequest(r);
    json j = a.jsonBody();
    if (a.status != 200 || !j.is_object()) {
      ADD_FAILURE() << "GET " << path << ": " << a.status << " " << a.error << " "
                    << a.body.substr(0, 200);
      return nullptr;
    }
    return j;
  }

  DevService svc_;
  std::string big_ = std::string(static_cast<size_t>(kBody), '\0');
  std::string bigAnswer_, bigSha_, warmAnswer_, warmSha_;
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<ClientProc> client_;
  std::string url_;
  std::string inspector_;  // "http://127.0.0.1:<port>"
  int64_t base_ = 0;       // the client's resident memory after the warm-up
  Failures failures_;
};

TEST_F(HeavyInspectorMemory, WholeBodiesStayWithinTheCaptureBound) {
  visitAll("/warm/", kWarmUp, warmSha_);
  ASSERT_EQ(failures_.count(), 0) << failures_.text() << client_->transcript();
  base_ = residentBytes(client_->pid());
  ASSERT_GT(base_, 0);

  const auto start = std::chrono::steady_clock::now();
  const int64_t peak = visitAll("/m/", kRequests, bigSha_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t after = residentBytes(client_->pid());
  std::printf(
      "%d answers of 1 MiB in %.1f s (%.0f MiB/s); client resident memory %.1f MiB after "
      "the warm-up, %.1f MiB at most during the run, %.1f MiB after it\n",
      kRequests, seconds, kRequests * static_cast<double>(kBody) / MiB / seconds,
      static_cast<double>(base_) / MiB, static_cast<double>(peak) / MiB,
      static_cast<double>(after) / MiB);
  ASSERT_EQ(failures_.count(), 0) << failures_.text() << client_->transcript();

#ifdef BGT_E2E_TSAN
  // ThreadSanitizer's shadow is a multiple of the memory the client touches
  // and stays after it is freed: the bound is checked in the other builds.
#else
  EXPECT_LE(peak - base_, kGrowthBound)
      << "resident memory " << base_ / MiB << " MiB after the warm-up, " << peak / MiB
      << " MiB at most";
  EXPECT_LE(after - base_, kGrowthBound);
#endif

  // The store holds the newest records, as many as fit in its bytes: ids are
  // given in order of arrival, one per request, so the newest is the last
  // request's and the rest follow it without a gap.
  json list = inspect("/api/requests?limit=" + std::to_string(kMaxRecords));
  ASSERT_TRUE(list.contains("requests") && list["requests"].is_array() &&
              list["total"].is_number_unsigned())
      << list.dump();
  const json& kept = list["requests"];
  const size_t total = list["total"];
  EXPECT_EQ(kept.size(), total);
  EXPECT_LE(total, kMaxRecords);
  // Each record costs its 1 MiB body and a little more; the oldest go one by
  // one, so the store stays more than half full.
  EXPECT_LE(static_cast<int64_t>(total) * kBody, kCaptureBound);
  EXPECT_GE(static_cast<int64_t>(total) * kBody, kCaptureBound / 2);
  std::set<std::string> paths;
  for (size_t k = 0; k < kept.size(); k++) {
    const json& r = kept[k];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r.value("id", uint64_t{0}), static_cast<uint64_t>(kWarmUp + kRequests) - k);
    const std::string path = r.value("path", "");
    EXPECT_EQ(path.rfind("/m/", 0), 0u);
    EXPECT_TRUE(paths.insert(path).second) << "twice: " << path;
    EXPECT_EQ(r.value("status", 0), 200);
    EXPECT_EQ(r.value("outcome", ""), "answered");
    EXPECT_EQ(r.value("responseBytes", int64_t{0}), kBody);
  }

  // The newest record holds its whole body: the store's bytes, not the
  // prefix size, are what bound it.
  if (!kept.empty()) {
    json detail = inspect("/api/requests/" + std::to_string(kept[0].value("id", uint64_t{0})));
    ASSERT_TRUE(detail.contains("response") && detail["response"].is_object());
    const json& body = detail["response"]["body"];
    EXPECT_EQ(body.value("size", int64_t{0}), kBody);
    EXPECT_EQ(body.value("captured", int64_t{0}), kBody);
    EXPECT_EQ(body.value("truncated", true), false);
  }
}

}  // namespace
}  // namespace bgt::e2e
