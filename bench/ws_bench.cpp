// One-way throughput of the WebSocket client to a Beast WebSocket server on
// loopback, over ws and over wss, for 64 KiB and 100-byte binary messages;
// the same bytes over a plain TCP socket are the baseline of the same run.
// Messages are sent from the benchmark's own thread (each send is handed to
// the event loop) and from the event loop itself, as the tunnel's data path
// sends them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/loop.h"
#include "net/tcp.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"
#include "ws/handshake.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Counts what a sink received and lets the sender wait for a total.
class Counter {
 public:
  void add(uint64_t n) {
    bgt::MutexLock lock(mu_);
    total_ += n;
    cv_.broadcast();
  }
  bool waitFor(uint64_t total) {
    bgt::MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total_ < total) {
      if (!cv_.waitUntil(mu_, deadline)) return total_ >= total;
    }
    return true;
  }
  uint64_t total() {
    bgt::MutexLock lock(mu_);
    return total_;
  }

 private:
  bgt::Mutex mu_;
  bgt::CondVar cv_;
  uint64_t total_ GUARDED_BY(mu_) = 0;
};

// A Beast WebSocket server that reads messages and counts their bytes.
class BeastSink {
 public:
  BeastSink(bool tls, const bgt::test::PemPair* pem) : tls_(tls) {
    if (tls) {
      ssl_.use_certificate_chain(asio::buffer(pem->cert));
      ssl_.use_private_key(asio::buffer(pem->key), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~BeastSink() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (std::thread& t : sessions_) t.join();
  }
  std::string url() const {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + "/";
  }
  Counter bytes;

 private:
  template <typename Ws>
  void pump(Ws& ws) {
    beast::error_code ec;
    ws.read_message_max(64 << 20);
    ws.accept(ec);
    beast::flat_buffer buf;
    while (!ec) {
      size_t n = ws.read(buf, ec);
      buf.consume(buf.size());
      if (!ec) bytes.add(n);
    }
  }
  void run() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      sessions_.emplace_back([this, s = std::move(sock)]() mutable {
        if (tls_) {
          websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), ssl_);
          beast::error_code ec2;
          ws.next_layer().handshake(asio::ssl::stream_base::server, ec2);
          if (!ec2) pump(ws);
        } else {
          websocket::stream<tcp::socket> ws(std::move(s));
          pump(ws);
        }
      });
    }
  }
  bool tls_;
  asio::io_context ioc_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  int port_ = 0;
};

struct Certs {
  bgt::test::TestCa ca;
  bgt::test::TempDir dir;
  bgt::test::PemPair server = ca.issueServer({"localhost"}, {"127.0.0.1"});
  std::string caFile = dir.write("ca.pem", ca.certPem());
};

Certs& certs() {
  static Certs* c = new Certs();
  return *c;
}

// Sends `size`-byte binary messages in batches and waits until the server
// has read each batch.
void wsThroughput(benchmark::State& state, bool tls, bool fromLoop) {
  size_t size = static_cast<size_t>(state.range(0));
  BeastSink sink(tls, &certs().server);
  bgt::ConnectOptions o;
  o.CAFile = certs().caFile;
  auto conn = bgt::ConnectWs(sink.url(), o);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  (*conn)->Start(nullptr, nullptr);
  std::string msg(size, 'm');
  size_t batch = std::max<size_t>(1, (4u << 20) / size);
  uint64_t sent = 0;
  bgt::WsConn& c = **conn;
  std::atomic<bool> failed{false};
  auto sendBatch = [&] {
    for (size_t i = 0; i < batch; i++) {
      if (!c.Send(msg, true).ok()) failed = true;
    }
  };
  for (auto _ : state) {
    if (fromLoop) {
      bgt::EventLoop::shared().post(sendBatch);
    } else {
      sendBatch();
    }
    sent += batch * size;
    if (!sink.bytes.waitFor(sent)) state.SkipWithError("server fell behind");
  }
  if (failed) state.SkipWithError("send failed");
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  (*conn)->Close(1000, "");
}

void BM_WsSend(benchmark::State& state) { wsThroughput(state, false, false); }
void BM_WssSend(benchmark::State& state) { wsThroughput(state, true, false); }
void BM_WsSendOnLoop(benchmark::State& state) { wsThroughput(state, false, true); }
void BM_WssSendOnLoop(benchmark::State& state) { wsThroughput(state, true, true); }

// The baseline: the same bytes written to a TCP socket, in writes of the
// message size, read and counted by a thread on the other end.
void BM_TcpBaseline(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  auto l = bgt::TcpListener::listen("127.0.0.1", "0");
  Counter counter;
  std::thread reader([&] {
    auto c = (*l)->accept();
    if (!c.ok()) return;
    std::string buf(1 << 16, '\0');
    for (;;) {
      auto got = (*c)->read(buf.data(), buf.size());
      if (!got.ok() || *got == 0) return;
      counter.add(*got);
    }
  });
  auto conn = bgt::dialTcp("127.0.0.1", std::to_string((*l)->port()), bgt::kNoDeadline);
  std::string msg(size, 'm');
  size_t batch = std::max<size_t>(1, (4u << 20) / size);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; i++) {
      if (!(*conn)->write(msg).ok()) state.SkipWithError("write failed");
    }
    sent += batch * size;
    if (!counter.waitFor(sent)) state.SkipWithError("reader fell behind");
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  (*conn)->shutdown();
  reader.join();
}

BENCHMARK(BM_TcpBaseline)->Arg(65536)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsSend)->Arg(65536)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WssSend)->Arg(65536)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsSendOnLoop)->Arg(65536)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WssSendOnLoop)->Arg(65536)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
