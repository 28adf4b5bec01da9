// The request body queue and its pipe: order, back-pressure, tear-down.
#include "client/streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace bgt {
namespace {

using namespace std::chrono_literals;

// Runs tasks on threads that the test joins at the end.
struct Tasks {
  std::vector<std::thread> threads;
  reqBody::SpawnFn spawn() {
    return [this](std::function<void()> f) { threads.emplace_back(std::move(f)); };
  }
  ~Tasks() {
    for (std::thread& t : threads) t.join();
  }
};

// Reads the pipe to its end (or error) in reads of `piece` bytes.
std::pair<std::string, std::string> readAll(BodyPipe& p, size_t piece = 7) {
  std::string got;
  std::vector<char> buf(piece);
  while (true) {
    Result<size_t> n = p.read(buf.data(), buf.size());
    if (!n.ok()) return {got, n.error().message()};
    if (*n == 0) return {got, ""};
    got.append(buf.data(), *n);
  }
}

TEST(ReqBody, ChunksReachTheReaderInOrderAndEachIsCreditedOnceRead) {
  Tasks tasks;
  auto pipe = std::make_shared<BodyPipe>();
  std::mutex mu;
  std::vector<size_t> written;
  std::shared_ptr<reqBody> q = newReqBody(
      pipe,
      [&](size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        written.push_back(n);
      },
      tasks.spawn());
  q->push(std::string("first chunk"));
  q->push(std::string(""));
  q->push(std::string("second"));
  q->push(std::string(100000, 'x'));
  q->push(std::nullopt);
  auto [got, err] = readAll(*pipe);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got,
            "first chunk"
            "second" +
                std::string(100000, 'x'));
  for (std::thread& t : tasks.threads) t.join();
  tasks.threads.clear();
  EXPECT_EQ(written, (std::vector<size_t>{11, 0, 6, 100000}));
}

TEST(ReqBody, AnEndBeforeAnyChunkClosesThePipeWithoutATask) {
  Tasks tasks;
  auto pipe = std::make_shared<BodyPipe>();
  std::shared_ptr<reqBody> q = newReqBody(
      pipe, [](size_t) {}, tasks.spawn());
  EXPECT_FALSE(pipe->endedEmpty());
  q->push(std::nullopt);
  EXPECT_TRUE(tasks.threads.empty());
  EXPECT_TRUE(pipe->endedEmpty());
  auto [got, err] = readAll(*pipe);
  EXPECT_EQ(got, "");
  EXPECT_EQ(err, "");
}

TEST(BodyPipe, EndedEmptyOnlyForAnEndWithoutDataOrError) {
  struct Case {
    const char* name;
    std::function<void(BodyPipe&)> feed;
    bool endedEmpty;
  };
  const Case cases[] = {
      {"open", [](BodyPipe&) {}, false},
      {"ended", [](BodyPipe& p) { p.closeWrite(); }, true},
      {"ended with an error", [](BodyPipe& p) { p.closeWrite(Error("gone")); }, false},
      {"data, then the end",
       [](BodyPipe& p) {
         std::thread reader([&p] { (void)readAll(p); });
         (void)p.write("x");
         p.closeWrite();
         reader.join();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPipe p;
    c.feed(p);
    EXPECT_EQ(p.endedEmpty(), c.endedEmpty);
  }
}

TEST(ReqBody, WriterWaitsForTheReaderBeforeCreditingAChunk) {
  Tasks tasks;
  auto pipe = std::make_shared<BodyPipe>();
  std::promise<size_t> credited;
  std::shared_ptr<reqBody> q = newReqBody(
      pipe, [&](size_t n) { credited.set_value(n); }, tasks.spawn());
  q->push(std::string("abcdef"));
  std::future<size_t> f = credited.get_future();
  char buf[4];
  ASSERT_EQ(*pipe->read(buf, 4), 4u);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "credited before all was read";
  ASSERT_EQ(*pipe->read(buf, 4), 2u);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 6u);
  q->destroy();
}

TEST(ReqBody, DestroyEndsAWaitingWriterAndFailsTheNextRead) {
  Tasks tasks;
  auto pipe = std::make_shared<BodyPipe>();
  std::shared_ptr<reqBody> q = newReqBody(
      pipe, [](size_t) {}, tasks.spawn());
  q->destroy();
  for (std::thread& t : tasks.threads) t.join();  // the writer task ended
  tasks.threads.clear();
  char buf[8];
  Result<size_t> n = pipe->read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "request destroyed");
}

TEST(ReqBody, DestroyWhileAChunkIsHalfReadEndsTheWriterWithoutCredit) {
  Tasks tasks;
  auto pipe = std::make_shared<BodyPipe>();
  bool credited = false;
  std::shared_ptr<reqBody> q = newReqBody(
      pipe, [&](size_t) { credited = true; }, tasks.spawn());
  q->push(std::string("0123456789"));
  char buf[3];
  ASSERT_EQ(*pipe->read(buf, 3), 3u);
  q->destroy();
  for (std::thread& t : tasks.threads) t.join();
  tasks.threads.clear();
  EXPECT_FALSE(credited);
  EXPECT_EQ(pipe->read(buf, 3).error().message(), "request destroyed");
}

TEST(BodyPipe, AWriteFailsOnceTheReaderIsGone) {
  BodyPipe p;
  std::thread reader([&] {
    char buf[2];
    (void)p.read(buf, 2);
    p.closeRead();
  });
  Status w = p.write("abcdef");
  reader.join();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "write on closed pipe");
  EXPECT_FALSE(p.write("x").ok());
}

TEST(HopByHop, TheEightNamesInAnyCaseAndNothingElse) {
  for (const char* n : {"Connection", "keep-alive", "Proxy-Connection", "TRANSFER-ENCODING",
                        "upgrade", "TE", "trailer", "HTTP2-Settings"}) {
    EXPECT_TRUE(hopByHop(n)) << n;
  }
  for (const char* n : {"content-length", "host", "x-connection", "tes", ""}) {
    EXPECT_FALSE(hopByHop(n)) << n;
  }
}

TEST(SendableCloseCode, CodesThatCannotGoOnTheWireBecome1000) {
  const std::pair<int, int> cases[] = {
      {1000, 1000}, {1004, 1004}, {1005, 1000}, {1006, 1000}, {1007, 1007},
      {1014, 1014}, {1015, 1000}, {2999, 1000}, {3000, 3000}, {4001, 4001},
      {4999, 4999}, {5000, 1000}, {999, 1000},  {0, 1000},    {-1, 1000},
  };
  for (auto [code, sent] : cases) EXPECT_EQ(sendableCloseCode(code), sent) << code;
}

}  // namespace
}  // namespace bgt
