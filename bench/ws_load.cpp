// The WebSocket side of the end-to-end benchmark (bench/e2e.sh): a local echo
// server built on the project's own WebSocket connection in the server role,
// and the load that visitors put on it directly or through a tunnel.
//
//   ws_load echo <port-file>
//       Echoes every message of every WebSocket on a free loopback port,
//       written to <port-file> once listening. A plain GET (no upgrade) is
//       answered with the number of WebSockets open at that moment.
//   ws_load rtt <port> <host> <round trips>
//       One WebSocket to 127.0.0.1:<port> with <host> as its Host line;
//       prints the median and the 99th percentile of a 64-byte echo round
//       trip, in microseconds.
//   ws_load idle <port> <host> <count> <client pid> <echo port> [<service pid>]
//       Opens <count> WebSockets (each echoes once), holds them idle, closes
//       them; prints the resident memory of <client pid> in bytes before,
//       while they are open and after they closed. Given <service pid>, it
//       also prints that process's thread count with one visitor WebSocket
//       open and with all <count> open.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "net/async_stream.h"
#include "net/buf_reader.h"
#include "net/tcp.h"
#include "ws/handshake.h"
#include "ws/ws_conn.h"

namespace bgt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int fail(const std::string& why) {
  std::fprintf(stderr, "ws_load: %s\n", why.c_str());
  return 1;
}

// --- echo server -------------------------------------------------------------

std::atomic<int> liveSessions{0};

// The value of header `name` (given in lower case) in a request head.
std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  size_t end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  v.erase(0, v.find_first_not_of(' '));
  v.erase(v.find_last_not_of(' ') + 1);
  return v;
}

void serveOne(std::unique_ptr<TcpConn> tcp) {
  tcp->setDeadline(deadlineIn(10s));
  TcpConn* stream = tcp.get();
  auto reader = std::make_unique<BufReader>(*stream);
  std::string head;
  while (reader->buffered().find("\r\n\r\n") == std::string_view::npos) {
    Result<size_t> got = reader->fill();
    if (!got.ok() || *got == 0) return;
  }
  std::string_view buf = reader->buffered();
  size_t end = buf.find("\r\n\r\n") + 4;
  head.assign(buf.substr(0, end));
  reader->consume(end);
  std::string key = headerValue(head, "sec-websocket-key");
  if (key.empty()) {
    std::string body = std::to_string(liveSessions.load());
    (void)stream->write(fmt("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                            body.size(), body));
    stream->close();
    return;
  }
  if (!stream
           ->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   acceptKey(key) + "\r\n\r\n")
           .ok()) {
    return;
  }
  stream->setDeadline(kNoDeadline);
  // Bytes behind the request head are the first frames.
  std::string first(reader->buffered());
  reader.reset();
  auto async = AsyncStream::adopt(EventLoop::shared(), std::move(tcp));
  if (!async.ok()) return;
  liveSessions++;
  auto conn = std::make_shared<WsConn>(std::move(*async), std::move(first), /*client=*/false, 0,
                                       std::nullopt);
  // The close handler holds the connection until it has ended.
  auto keep = std::make_shared<std::shared_ptr<WsConn>>(conn);
  std::weak_ptr<WsConn> weak = conn;
  conn->Start(
      [weak](std::string data, bool binary) {
        if (auto c = weak.lock()) (void)c->Send(data, binary);
      },
      [keep](int, std::string) {
        liveSessions--;
        keep->reset();
      });
}

int runEcho(const std::string& portFile) {
  auto l = TcpListener::listen("127.0.0.1", "0");
  if (!l.ok()) return fail(l.error().message());
  {
    std::ofstream out(portFile + ".tmp");
    out << (*l)->port() << "\n";
  }
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  for (;;) {
    auto c = (*l)->accept();
    if (!c.ok()) return fail(c.error().message());
    std::thread([tcp = std::move(*c)]() mutable { serveOne(std::move(tcp)); }).detach();
  }
}

// --- visitors ----------------------------------------------------------------

// Waits for echoes on one connection.
//
// Thread safety: safe.
class Echoes {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mu_);
    n_++;
    cv_.notify_all();
  }
  void closed() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until `n` echoes came; false after `limit` or once closed.
  bool wait(uint64_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n || closed_; }) && n_ >= n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t n_ = 0;
  bool closed_ = false;
};

struct Visitor {
  Echoes echoes;
  std::unique_ptr<WsConn> conn;
};

// Opens a visitor's WebSocket to 127.0.0.1:`port` and starts it.
Result<std::unique_ptr<Visitor>> openVisitor(int port, const std::string& host,
                                             const std::string& path) {
  ConnectOptions o;
  o.Host = host;
  o.Timeout = 10s;
  auto v = std::make_unique<Visitor>();
  Result<std::unique_ptr<WsConn>> c = ConnectWs(fmt("ws://127.0.0.1:%d%s", port, path), o);
  if (!c.ok()) return c.error();
  v->conn = std::move(*c);
  Visitor* raw = v.get();
  v->conn->Start([raw](std::string, bool) { raw->echoes.add(); },
                 [raw](int, std::string) { raw->echoes.closed(); });
  return v;
}

int runRtt(int port, const std::string& host, int count) {
  auto v = openVisitor(port, host, "/rtt");
  if (!v.ok()) return fail(v.error().message());
  const std::string msg(64, 'x');
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  constexpr int kWarmUp = 200;
  for (int i = 0; i < kWarmUp + count; i++) {
    auto t0 = Clock::now();
    if (!(*v)->conn->Send(msg, true).ok()) return fail("send failed");
    if (!(*v)->echoes.wait(static_cast<uint64_t>(i) + 1)) return fail("no echo within 10 s");
    auto t1 = Clock::now();
    if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  (*v)->conn->Close(1000, "");
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}

// A numeric field of /proc/<pid>/status (e.g. "VmRSS:", "Threads:"); -1 when
// it is missing.
int64_t statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

int64_t residentBytes(int pid) {
  int64_t kib = statusField(pid, "VmRSS:");
  return kib < 0 ? -1 : kib * 1024;
}

// The echo server's count of open WebSockets; -1 when it does not answer.
int liveAt(int echoPort) {
  auto c = dialTcp("127.0.0.1", std::to_string(echoPort), deadlineIn(5s));
  if (!c.ok()) return -1;
  (*c)->setDeadline(deadlineIn(5s));
  if (!(*c)->write("GET /count HTTP/1.1\r\nHost: x\r\n\r\n").ok()) return -1;
  std::string answer;
  char buf[512];
  for (;;) {
    Result<size_t> got = (*c)->read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    answer.append(buf, *got);
  }
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 4);
}

// Waits until the echo server has `n` WebSockets open; false after `limit`.
bool waitLive(int echoPort, int n, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (liveAt(echoPort) != n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The resident memory once it stopped changing by more than 1% over 200 ms
// (freed stacks and buffers go back a little after the connections end).
int64_t settledResident(int pid) {
  int64_t last = residentBytes(pid);
  for (int i = 0; i < 25; i++) {
    std::this_thread::sleep_for(200ms);
    int64_t now = residentBytes(pid);
    if (std::llabs(now - last) * 100 <= last) return now;
    last = now;
  }
  return last;
}

// Opens `count` visitors from a few threads, each echoing once.
bool openMany(int port, const std::string& host, int count,
              std::vector<std::unique_ptr<Visitor>>& out) {
  out.resize(static_cast<size_t>(count));
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count && ok; i += kThreads) {
        auto v = openVisitor(port, host, "/idle/" + std::to_string(i));
        if (!v.ok() || !(*v)->conn->Send("hello", false).ok() || !(*v)->echoes.wait(1)) {
          std::fprintf(stderr, "ws_load: visitor %d: %s\n", i,
                       v.ok() ? "no echo" : v.error().message().c_str());
          ok = false;
          return;
        }
        out[static_cast<size_t>(i)] = std::move(*v);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return ok;
}

void closeAll(std::vector<std::unique_ptr<Visitor>>& vs) {
  for (auto& v : vs) {
    if (v) v->conn->Close(1000, "");
  }
  for (auto& v : vs) {
    if (v) v->echoes.wait(UINT64_MAX, 5s);  // until closed
  }
  vs.clear();
}

int runIdle(int port, const std::string& host, int count, int pid, int echoPort,
            int servicePid) {
  std::vector<std::unique_ptr<Visitor>> vs;
  // The service's threads with a single visitor, the yardstick for the count
  // with all of them open: a service that gives each visitor a thread of its
  // own grows by about one per visitor.
  int64_t serviceThreadsOne = -1;
  if (servicePid > 0) {
    if (!openMany(port, host, 1, vs)) return fail("opening one WebSocket failed");
    if (!waitLive(echoPort, 1, 30s)) return fail("the echo server did not see it");
    serviceThreadsOne = statusField(servicePid, "Threads:");
    closeAll(vs);
    if (!waitLive(echoPort, 0, 30s)) return fail("the single WebSocket did not close");
  }
  // A first round warms the client up (its thread pool, allocator arenas),
  // so that what is measured is what each WebSocket costs.
  if (!openMany(port, host, std::min(count, 50), vs)) return fail("warm-up failed");
  closeAll(vs);
  if (!waitLive(echoPort, 0, 30s)) return fail("warm-up WebSockets did not close");
  int64_t before = settledResident(pid);
  if (!openMany(port, host, count, vs)) return fail("opening the WebSockets failed");
  if (!waitLive(echoPort, count, 30s)) return fail("the echo server did not see them all");
  int64_t open = settledResident(pid);
  int64_t serviceThreadsAll = servicePid > 0 ? statusField(servicePid, "Threads:") : -1;
  closeAll(vs);
  if (!waitLive(echoPort, 0, 60s)) return fail("the WebSockets did not close");
  int64_t after = settledResident(pid);
  std::printf("%lld %lld %lld", static_cast<long long>(before), static_cast<long long>(open),
              static_cast<long long>(after));
  if (servicePid > 0) {
    std::printf(" %lld %lld", static_cast<long long>(serviceThreadsOne),
                static_cast<long long>(serviceThreadsAll));
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace bgt

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 2 && a[0] == "echo") return bgt::runEcho(a[1]);
    if (a.size() == 4 && a[0] == "rtt") return bgt::runRtt(std::stoi(a[1]), a[2], std::stoi(a[3]));
    if ((a.size() == 6 || a.size() == 7) && a[0] == "idle") {
      return bgt::runIdle(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stoi(a[4]), std::stoi(a[5]),
                          a.size() == 7 ? std::stoi(a[6]) : 0);
    }
  } catch (const std::exception& e) {
    return bgt::fail(e.what());
  }
  std::fprintf(stderr,
               "usage: ws_load echo <port-file> | rtt <port> <host> <n> |"
               " idle <port> <host> <count> <client pid> <echo port> [<service pid>]\n");
  return 2;
}
