// Flow control of forwarded answers, driven through a whole client: the
// service's side is a fake control connection, the local server a fake
// transport whose bodies are strings read in pieces, so every frame and
// every byte can be counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "client_fakes.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
using clienttest::FakeSocket;
using clienttest::kWait;

// How the local answers' bodies were read.
struct BodyReads {
  std::atomic<int> reads{0};
  std::atomic<int> closedEarly{0};     // closed before their last byte was read
  std::atomic<int> readAfterClose{0};  // reads of a closed body
};

// One exchange with the fake local server: its answer's head is reported
// from a later turn of the loop (at once, or once the request body ended
// when it echoes), and its body is read from a string in pieces of at most
// 64 KiB, at once, counting reads.
class FakeExchange : public LocalExchange, public std::enable_shared_from_this<FakeExchange> {
 public:
  FakeExchange(EventLoop& loop, LocalExchangeHandler h, std::shared_ptr<BodyReads> reads)
      : loop_(loop), h_(std::move(h)), reads_(std::move(reads)) {}

  // Reports `head` (or the error) from the loop.
  void answer(Result<LocalResponseHead> head, std::string body, bool failAtEnd) {
    data_ = std::move(body);
    failAtEnd_ = failAtEnd;
    std::weak_ptr<FakeExchange> weak = shared_from_this();
    loop_.post([weak, head = std::move(head)]() mutable {
      auto self = weak.lock();
      if (self && !self->closed_ && self->h_.onHead) self->h_.onHead(std::move(head));
    });
  }

  size_t writeBody(std::string_view data) override {
    received_.append(data);
    return data.size();
  }
  void endBody() override {
    if (echo_) answer(LocalResponseHead{200, "OK", {}, false, -1, false},
                      std::to_string(received_.size()) + ":" + received_, false);
  }
  size_t bodyQueued() const override { return 0; }
  std::optional<Result<size_t>> readBody(char* dst, size_t n, ReadFn) override {
    reads_->reads++;
    if (closed_) reads_->readAfterClose++;
    if (pos_ == data_.size()) {
      if (failAtEnd_) return Result<size_t>(Error("read: connection reset by peer"));
      return Result<size_t>(size_t{0});
    }
    size_t k = std::min({n, data_.size() - pos_, size_t{65536}});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return Result<size_t>(k);
  }
  bool bodyComplete() const override { return pos_ == data_.size() && !failAtEnd_; }
  void close() override {
    if (!closed_ && pos_ < data_.size()) reads_->closedEarly++;
    closed_ = true;
  }

  bool echo_ = false;  // answers with the length and the bytes of the request body

 private:
  EventLoop& loop_;
  LocalExchangeHandler h_;
  std::shared_ptr<BodyReads> reads_;
  std::string data_;
  size_t pos_ = 0;
  bool failAtEnd_ = false;
  bool closed_ = false;
  std::string received_;
};

// A local server that answers every path with the response set for it, or
// (echo) with the request body it read.
class FakeLocal : public LocalTransport {
 public:
  struct Answer {
    int status = 200;
    HeaderPairs headers;
    std::string body;
    bool failAtEnd = false;
  };
  explicit FakeLocal(EventLoop& loop) : loop_(loop) {}
  void set(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = std::move(a);
  }
  std::shared_ptr<BodyReads> reads = std::make_shared<BodyReads>();
  bool echo = false;

  std::shared_ptr<LocalExchange> start(LocalRequest req, LocalExchangeHandler h) override {
    auto x = std::make_shared<FakeExchange>(loop_, std::move(h), reads);
    if (echo) {
      x->echo_ = true;
      return x;
    }
    Answer a;
    bool found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.find(req.Target);
      found = it != answers_.end();
      if (found) a = it->second;
    }
    if (!found) {
      x->answer(Error("dial tcp: connect: connection refused"), "", false);
      return x;
    }
    LocalResponseHead head;
    head.Status = a.status;
    head.Headers = a.headers;
    x->answer(std::move(head), std::move(a.body), a.failAtEnd);
    return x;
  }
  size_t idleCount() const override { return 0; }
  EventLoop& loop() const override { return loop_; }

 private:
  EventLoop& loop_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// The frames the client sent for one stream.
struct StreamFrames {
  int heads = 0;
  int status = 0;
  std::string headJson;
  int64_t bodyBytes = 0;
  int bodyFrames = 0;
  size_t largestBody = 0;
  bool ended = false;
  int rstCode = 0;
  std::string body;
};

// Adds the frames of `sent` to `out`.
void addFrames(std::map<uint32_t, StreamFrames>& out, const std::vector<FakeSocket::Sent>& sent,
               std::vector<uint32_t>* bodyOrder = nullptr) {
  for (const FakeSocket::Sent& m : sent) {
    if (!m.binary || m.data.size() < 5) continue;
    auto type = static_cast<uint8_t>(m.data[0]);
    uint32_t sid = (uint32_t{static_cast<uint8_t>(m.data[1])} << 24) |
                   (uint32_t{static_cast<uint8_t>(m.data[2])} << 16) |
                   (uint32_t{static_cast<uint8_t>(m.data[3])} << 8) |
                   uint32_t{static_cast<uint8_t>(m.data[4])};
    std::string_view payload = std::string_view(m.data).substr(5);
    StreamFrames& f = out[sid];
    switch (type) {
      case kResHead:
        f.heads++;
        f.headJson = std::string(payload);
        f.status = nlohmann::json::parse(payload)["s"].get<int>();
        break;
      case kResBody:
        f.bodyBytes += static_cast<int64_t>(payload.size());
        f.bodyFrames++;
        f.largestBody = std::max(f.largestBody, payload.size());
        f.body.append(payload);
        if (bodyOrder != nullptr) bodyOrder->push_back(sid);
        break;
      case kResEnd:
        f.ended = true;
        break;
      case kRst:
        f.rstCode = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        break;
      default:
        break;
    }
  }
}

std::map<uint32_t, StreamFrames> framesBySid(const std::vector<FakeSocket::Sent>& sent,
                                             std::vector<uint32_t>* bodyOrder = nullptr) {
  std::map<uint32_t, StreamFrames> out;
  addFrames(out, sent, bodyOrder);
  return out;
}

class FlowTest : public clienttest::ClientFixture {
 protected:
  FlowTest() { deps_.Local = local_; }

  // Starts the client and returns its session once Ready was handled.
  FakeSocket* online() {
    start();
    FakeSocket* s = socket(0);
    if (s == nullptr) return nullptr;
    s->deliver(ready());
    return s;
  }
  static std::string get(uint32_t sid, const std::string& path) {
    return encodeReqHead(sid, "GET", path, {});
  }
  // Waits until `pred` holds over the frames sent so far.
  bool waitFrames(FakeSocket* s,
                  const std::function<bool(const std::map<uint32_t, StreamFrames>&)>& pred,
                  std::chrono::milliseconds timeout = kWait) {
    // Only the frames new since the last look are read each time, so that a
    // long run of frames costs a pass over each, not one over all per frame.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::map<uint32_t, StreamFrames> frames;
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<FakeSocket::Sent> more = s->waitSentFrom(seen, 5ms);
      seen += more.size();
      addFrames(frames, more);
      if (pred(frames)) return true;
    }
    return false;
  }

  // Streams 10 to 25 each send a whole 256 KiB window ("/w" must answer
  // with that much) and end: together they fill the 4 MiB connection limit
  // until credits come back.
  bool fillConnectionLimit(FakeSocket* s) {
    for (uint32_t sid = 10; sid < 26; sid++) s->deliver(get(sid, "/w"));
    return waitFrames(s, [](const auto& f) {
      int ended = 0;
      for (const auto& [sid, fr] : f) ended += fr.ended ? 1 : 0;
      return ended == 16;
    });
  }

  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>(loop_);
};

TEST_F(FlowTest, AStreamSendsItsWindowThenWaitsForCredit) {
  local_->set("/big",
              {200, {{"content-type", "application/octet-stream"}}, std::string(1 << 20, 'b')});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  s->deliver(get(1, "/big"));
  ASSERT_TRUE(
      waitFrames(s, [](const auto& f) { return f.count(1) && f.at(1).bodyBytes >= 262144; }));
  auto f = framesBySid(s->waitSent(0, 0ms));
  EXPECT_EQ(f[1].status, 200);
  EXPECT_EQ(f[1].bodyBytes, 262144);
  EXPECT_EQ(f[1].largestBody, 65536u);
  EXPECT_LE(local_->reads->reads.load(), 5) << "the reader goes on reading while paused";

  s->deliver(encodeCredit(1, 65536));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.at(1).bodyBytes >= 327680; }));
  EXPECT_EQ(framesBySid(s->waitSent(0, 0ms))[1].bodyBytes, 327680);

  s->deliver(encodeCredit(1, 1 << 20));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.at(1).ended; }));
  f = framesBySid(s->waitSent(0, 0ms));
  EXPECT_EQ(f[1].body, std::string(1 << 20, 'b'));
}

TEST_F(FlowTest, TheConnectionLimitHoldsBackStreamsAndCreditsReleaseThemInOrder) {
  local_->set("/w", {200, {}, std::string(262144, 'w')});
  local_->set("/x", {200, {}, std::string(65536, 'x')});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(fillConnectionLimit(s));
  // Streams 9 and 4 find no room; their heads go out, their bodies wait.
  s->deliver(get(9, "/x"));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.count(9) && f.at(9).heads == 1; }));
  s->deliver(get(4, "/x"));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.count(4) && f.at(4).heads == 1; }));
  s->deliver(get(7, "/x"));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.count(7) && f.at(7).heads == 1; }));
  auto f = framesBySid(s->waitSent(0, 0ms));
  EXPECT_EQ(f[9].bodyBytes + f[4].bodyBytes + f[7].bodyBytes, 0);

  // A credit of 0 moves nothing: there is still no room.
  s->deliver(encodeCredit(7, 0));
  // Three pieces of room: the credited stream first, then the blocked ones
  // in ascending id order.
  s->deliver(encodeCredit(10, 3 * 65536));
  std::vector<uint32_t> order;
  ASSERT_TRUE(
      waitFrames(s, [](const auto& f) { return f.at(9).ended && f.at(4).ended && f.at(7).ended; }));
  framesBySid(s->waitSent(0, 0ms), &order);
  // The streams whose body frames came last, each once, in the order they
  // came (a stream's answer may go in several frames).
  std::vector<uint32_t> last;
  for (auto it = order.rbegin(); it != order.rend() && last.size() < 3; ++it) {
    if (last.empty() || last.back() != *it) last.push_back(*it);
  }
  std::reverse(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<uint32_t>{4, 7, 9}))
      << "stream 10 has nothing left; the blocked go in id order";
}

TEST_F(FlowTest, AResetGivesTheStreamsShareBackAndMovesTheBlockedAtOnce) {
  local_->set("/w", {200, {}, std::string(262144, 'w')});
  local_->set("/x", {200, {}, std::string(1000, 'x')});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(fillConnectionLimit(s));
  s->deliver(get(30, "/x"));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.count(30) && f.at(30).heads == 1; }));
  // Stream 12 ended normally; its Rst still frees its 256 KiB in flight.
  s->deliver(encodeRst(12, 0, "visitor gone"));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.at(30).ended; }));
  EXPECT_EQ(framesBySid(s->waitSent(0, 0ms))[30].bodyBytes, 1000);
}

// The service resets streams in the middle of their answers, while they
// wait for credit or for room under the connection limit: each stops
// reading its local answer, is freed and logged once as reset, and a new
// request is served in full afterwards.
TEST_F(FlowTest, ResetsInTheMiddleOfAnswersEndTheirReadsAndFreeTheStreams) {
  struct Case {
    const char* name;
    uint32_t streams;
  };
  const Case cases[] = {{"one stream", 1}, {"three hundred at once", 300}};
  // Three hundred streams take a while under the thread sanitizer.
  constexpr auto kManyWait = 4 * kWait;
  opts_.LogJSON = true;
  local_->set("/big", {200, {}, std::string(1 << 20, 'b')});
  local_->set("/after", {200, {}, std::string(262144, 'a')});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  uint32_t next = 1;
  int resetBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t first = next;
    next += c.streams;
    for (uint32_t sid = first; sid < next; sid++) s->deliver(get(sid, "/big"));
    // Every head is out and the body bytes fill what the windows and the
    // connection limit allow: the streams wait.
    const int64_t inFlight = std::min<int64_t>(int64_t{c.streams} * 262144, kConnectionLimit);
    ASSERT_TRUE(waitFrames(
        s,
        [&](const auto& f) {
          int64_t bytes = 0;
          for (uint32_t sid = first; sid < next; sid++) {
            if (!f.count(sid) || f.at(sid).heads != 1) return false;
            bytes += f.at(sid).bodyBytes;
          }
          return bytes == inFlight;
        },
        kManyWait));
    const int earlyBefore = local_->reads->closedEarly.load();
    for (uint32_t sid = first; sid < next; sid++) s->deliver(encodeRst(sid, 0, "visitor gone"));
    // Each local answer is closed unread, and nothing reads it afterwards.
    const auto deadline = std::chrono::steady_clock::now() + kManyWait;
    while (local_->reads->closedEarly.load() - earlyBefore < static_cast<int>(c.streams) &&
           std::chrono::steady_clock::now() < deadline) {
      s->waitSentFrom(s->sentCount(), 5ms);  // a bounded pause between looks
    }
    EXPECT_EQ(local_->reads->closedEarly.load() - earlyBefore, static_cast<int>(c.streams));
    EXPECT_EQ(local_->reads->readAfterClose.load(), 0);

    // A new stream gets its whole window at once: the reset streams gave
    // their bytes in flight back to the connection limit.
    const uint32_t after = next++;
    s->deliver(get(after, "/after"));
    ASSERT_TRUE(waitFrames(
        s, [&](const auto& f) { return f.count(after) && f.at(after).ended; }, kManyWait));
    auto f = framesBySid(s->waitSent(0, 0ms));
    EXPECT_EQ(f[after].bodyBytes, 262144);
    s->deliver(encodeCredit(after, 262144));  // its visitor took it all
    for (uint32_t sid = first; sid < next - 1; sid++) {
      ASSERT_FALSE(f[sid].ended) << sid;
      ASSERT_EQ(f[sid].rstCode, 0) << "the service's reset is not answered";
    }

    // One log line for each reset stream.
    int resets = 0;
    for (const std::string& line : out()) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("note", "") == "reset by server") {
        EXPECT_EQ(j["path"], "/big");
        EXPECT_EQ(j["status"], 200);
        resets++;
      }
    }
    EXPECT_EQ(resets - resetBefore, static_cast<int>(c.streams));
    resetBefore = resets;
  }
}

// A request that comes while the run is stopping (the tunnel is being
// deleted) gets the 503 page and is not forwarded.
TEST_F(FlowTest, RequestWhileStoppingGets503) {
  local_->set("/x", {200, {}, "x"});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  http_->hold("DELETE");
  std::thread stopper([this] { client_->Stop(); });
  const bool held = http_->waitHeld();
  if (held) s->deliver(get(7, "/x"));
  const bool ended =
      held && waitFrames(s, [](const auto& f) { return f.count(7) && f.at(7).ended; });
  http_->release();
  stopper.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(ended);
  auto f = framesBySid(s->waitSent(0, 0ms));
  EXPECT_EQ(f[7].status, 503);
  EXPECT_EQ(f[7].body, "tunnel client is shutting down\n");
  EXPECT_EQ(local_->reads->reads.load(), 0) << "forwarded to the local server";
  EXPECT_EQ(finish(), 0);
}

TEST_F(FlowTest, HeadsAndBodiesTheLocalServerGetsWrong) {
  std::string bigHeader(17000, 'h');
  local_->set("/empty", {204, {{"x-a", "1"}}, ""});
  local_->set("/status600", {600, {}, "x"});
  local_->set("/status101", {101, {}, ""});
  local_->set("/hugehead", {200, {{"x-big", bigHeader}}, ""});
  local_->set("/cut", {200, {{"content-length", "100"}}, std::string(10, 'c'), true});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  s->deliver(get(1, "/empty"));
  s->deliver(get(2, "/status600"));
  s->deliver(get(3, "/status101"));
  s->deliver(get(4, "/hugehead"));
  s->deliver(get(5, "/cut"));
  s->deliver(get(6, "/nobody-listens"));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) {
    for (uint32_t sid : {1u, 2u, 3u, 4u, 6u}) {
      if (!f.count(sid) || !f.at(sid).ended) return false;
    }
    return f.count(5) && f.at(5).rstCode != 0;
  }));
  auto f = framesBySid(s->waitSent(0, 0ms));
  EXPECT_EQ(f[1].status, 204);
  EXPECT_EQ(f[1].bodyFrames, 0);
  const std::string tooLarge = "burrowgate: the local response headers are too large to tunnel\n";
  for (uint32_t sid : {2u, 3u, 4u}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(f[sid].status, 502);
    EXPECT_EQ(f[sid].body, tooLarge);
    EXPECT_EQ(
        f[sid].headJson,
        R"({"s":502,"h":[["content-type","text/plain; charset=utf-8"],["content-length","63"],["cache-control","no-store"]]})");
  }
  EXPECT_EQ(f[5].rstCode, 502);
  EXPECT_EQ(f[5].bodyBytes, 10);
  EXPECT_FALSE(f[5].ended);
  EXPECT_EQ(f[6].status, 502);
  EXPECT_EQ(f[6].body,
            "burrowgate: could not reach http://localhost:3000 (ECONNREFUSED). Is your server "
            "running?\n");
}

TEST_F(FlowTest, AReusedStreamIdEndsTheOldStreamFirst) {
  local_->set("/old", {200, {}, std::string(1 << 20, 'o')});
  local_->set("/new", {200, {}, "new"});
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  s->deliver(get(1, "/old"));
  ASSERT_TRUE(
      waitFrames(s, [](const auto& f) { return f.count(1) && f.at(1).bodyBytes >= 262144; }));
  size_t before = s->sentCount();
  s->deliver(get(1, "/new"));
  s->deliver(encodeCredit(1, 1 << 20));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.at(1).ended; }));
  std::vector<FakeSocket::Sent> sent = s->waitSent(0, 0ms);
  std::vector<FakeSocket::Sent> after(sent.begin() + static_cast<long>(before), sent.end());
  auto f = framesBySid(after);
  EXPECT_EQ(f[1].heads, 1);
  EXPECT_EQ(f[1].body, "new") << "no byte of the old answer after the new head";
}

TEST_F(FlowTest, RequestBodyFramesFeedTheLocalRequestAndEarnCredit) {
  // A local server that reads the whole body and answers with its length.
  local_->echo = true;
  FakeSocket* s = online();
  ASSERT_NE(s, nullptr);
  s->deliver(encodeReqHead(3, "POST", "/up", {{"Content-Length", "3000"}}));
  s->deliver(encodeReqBody(3, std::string(1000, 'a')).value());
  s->deliver(encodeReqBody(3, "").value());  // adds nothing
  s->deliver(encodeReqBody(3, std::string(1000, 'b')).value());
  s->deliver(encodeReqBody(3, std::string(1000, 'c')).value());
  s->deliver(encodeReqEnd(3));
  ASSERT_TRUE(waitFrames(s, [](const auto& f) { return f.count(3) && f.at(3).ended; }));
  std::vector<FakeSocket::Sent> sent = s->waitSent(0, 0ms);
  EXPECT_EQ(framesBySid(sent)[3].body,
            "3000:" + std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  int credits = 0;
  for (const FakeSocket::Sent& m : sent) {
    if (m.binary && static_cast<uint8_t>(m.data[0]) == kCredit) {
      credits++;
      EXPECT_EQ(m.data, encodeCredit(3, 1000));
    }
  }
  EXPECT_EQ(credits, 3);
}

}  // namespace
}  // namespace bgt
