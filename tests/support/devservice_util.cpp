// Test helpers for the development service.

#include "support/devservice_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "devservice/ws_session.h"

namespace bgt::test {

// --- TestService -------------------------------------------------------------

struct TestService::Log {
  // Guards `lines`, which the service's log callback appends to and logLines() reads.
  std::mutex mu;
  std::vector<std::string> lines;
};

TestService::TestService(devservice::Options opts) : log_(std::make_shared<Log>()) {
  // Port 0 lets the system pick free ports, so services can run side by side. Any addresses set by
  // the caller are replaced.
  opts.api = {"127.0.0.1", 0};
  opts.pub = {"127.0.0.1", 0};
  // The default matches the host suffix that visit() builds.
  if (opts.domain.empty()) opts.domain = "tunnels.localhost";
  // The callback holds the log by shared pointer and not through `this`, so the log stays valid
  // for as long as the service keeps the callback.
  auto log = log_;
  auto s = devservice::Service::start(std::move(opts), [log](std::string_view line) {
    std::lock_guard<std::mutex> l(log->mu);
    log->lines.emplace_back(line);
  });
  if (!s) {
    ADD_FAILURE() << "service did not start: " << s.error().message();
    // A constructor cannot return a failure, and the other methods would go on to use an empty
    // svc_.
    std::abort();
  }
  svc_ = std::move(*s);
}

TestService::~TestService() { svc_->stop(); }

std::vector<std::string> TestService::logLines() {
  // The lines are copied under the lock, so the caller gets a snapshot that later logging does not
  // change.
  std::lock_guard<std::mutex> l(log_->mu);
  return log_->lines;
}

HttpAnswer TestService::rest(const std::string& method, const std::string& path,
                             const std::string& body, const std::string& key) {
  HttpRequest r;
  r.method = method;
  r.url = api() + path;
  r.body = body;
  // An empty key leaves the header out, which is how a request without credentials is made.
  if (!key.empty()) r.headers.push_back("Authorization: Bearer " + key);
  r.headers.push_back("Content-Type: application/json");
  r.headers.push_back("User-Agent: burrowgate-test/0.1.0");
  return httpRequest(r);
}

std::string TestService::createTunnel(const std::string& body, const std::string& key) {
  HttpAnswer a = rest("POST", "/api/tunnels", body, key);
  EXPECT_EQ(a.status, 201) << a.body << a.error;
  json j = a.jsonBody();
  // After a refused request the failure is already recorded. Returning an empty id here avoids an
  // exception from looking up members that are absent.
  if (!j.is_object() || !j.contains("tunnel")) return "";
  return j["tunnel"]["id"].get<std::string>();
}

HttpAnswer TestService::admin(const std::string& path, const json& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = api() + path;
  r.body = body.dump();
  HttpAnswer a = httpRequest(r);
  EXPECT_EQ(a.status, 200) << path << ": " << a.body << a.error;
  return a;
}

json TestService::status() {
  HttpRequest r;
  r.url = api() + "/admin/status";
  return httpRequest(r).jsonBody();
}

bool TestService::waitStatus(const std::function<bool(const json&)>& pred,
                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate is tried before the clock is checked, so it runs at least once even with a
    // timeout of zero.
    if (pred(status())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polling the status endpoint: there is nothing else to wait on.
    std::this_thread::sleep_for(10ms);
  }
}

json TestService::tunnelStatus(const std::string& id) {
  json st = status();
  for (const json& t : st["tunnels"]) {
    if (t["id"] == id) return t;
  }
  // A null json tells the caller that no tunnel has this id.
  return json();
}

HttpAnswer TestService::visit(const std::string& id, HttpRequest req) {
  std::string host = id + ".tunnels.localhost";
  std::string port = std::to_string(publicPort());
  // An empty URL means "/", and a path is completed with the tunnel's host and the public port.
  // Any other URL is used unchanged.
  if (req.url.empty() || req.url[0] == '/') {
    req.url = "http://" + host + ":" + port + (req.url.empty() ? "/" : req.url);
  }
  // Maps the tunnel's host and port to the loopback address on the same port, so the URL can keep
  // the tunnel's name.
  req.connectTo.push_back(host + ":" + port + ":127.0.0.1:" + port);
  return httpRequest(req);
}

// --- RawClient ---------------------------------------------------------------

RawClient::RawClient(uint16_t port, int recvBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect(), because TCP settles its window scaling during the handshake and a later
  // change could not fully take effect.
  if (recvBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    // Marks the connection as ended, so that readUntil() returns at once and does not wait on a
    // socket that never connected.
    closed_ = true;
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless; the destructor calls close() again after a test has done so.
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::readUntil(std::string_view until, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The search covers everything received so far, so text split over two reads is found, and so
    // is text that arrived during an earlier call.
    if (!until.empty() && got_.find(until) != std::string::npos) return true;
    // A closed connection also counts as success, even if the text never came. A caller that needs
    // the text must look at what was received.
    if (closed_) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll that times out or fails goes back to the top, where the deadline decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream and a receive error are both recorded as closed.
    if (n <= 0) {
      closed_ = true;
    } else {
      got_.append(buf, static_cast<size_t>(n));
    }
  }
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
  // With an empty search text, readUntil() can succeed only by the connection closing.
  return readUntil({}, timeout) && closed_;
}

// --- TestWs --------------------------------------------------------------------

using namespace devservice;

struct TestWs::Impl {
  // Declared first and so destroyed last: the session and the TLS context below are released while
  // the io_context still exists.
  net::io_context ioc;
  std::optional<ssl::context> tls;
  std::shared_ptr<WsPeer> peer;
  std::thread thread;
  // Guards `msgs` and `end`, which the handlers fill and the test thread waits for through `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> msgs;
  std::optional<WsEnd> end;

  // The handlers capture a bare `this`, so the Impl must outlive their last call. ~TestWs sees to
  // that by joining the thread before the Impl goes.
  WsHandlers handlers() {
    WsHandlers h;
    h.onMessage = [this](std::string data, bool binary) {
      std::lock_guard<std::mutex> l(mu);
      msgs.push_back(WsMessage{std::move(data), binary});
      cv.notify_all();
    };
    h.onClose = [this](int code, std::string reason) {
      std::lock_guard<std::mutex> l(mu);
      end = WsEnd{code, std::move(reason)};
      cv.notify_all();
    };
    return h;
  }

  template <class Stream>
  bool handshake(Stream stream, const Options& o, int* status, std::string* body,
                 std::string* chosen) {
    websocket::stream<Stream> ws(std::move(stream));
    std::string protos;
    for (const auto& p : o.protocols) protos += (protos.empty() ? "" : ", ") + p;
    // The header is set only when protocols were asked for; an empty one is not sent.
    ws.set_option(websocket::stream_base::decorator([protos](websocket::request_type& req) {
      if (!protos.empty()) req.set(http::field::sec_websocket_protocol, protos);
    }));
    ws.read_message_max(4 * 1024 * 1024);
    // Keeps each outgoing message in a single WebSocket frame.
    ws.auto_fragment(false);
    beast::get_lowest_layer(ws).expires_after(10s);
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, o.host, o.target, ec);
    // Status and body are filled before the error is looked at, because a refused upgrade is an
    // error too and the test wants the server's answer.
    if (status) *status = res.result_int();
    if (body) *body = res.body();
    if (ec) return false;
    if (chosen) *chosen = std::string(res[http::field::sec_websocket_protocol]);
    beast::get_lowest_layer(ws).expires_never();
    // Nothing runs the io_context until connect() starts its thread, so no handler it dispatches
    // can come before `peer` is set.
    auto s = std::make_shared<WsSession<Stream>>(std::move(ws));
    s->run(handlers());
    peer = s;
    return true;
  }
};

TestWs::TestWs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TestWs> TestWs::connect(const Options& o, int* status, std::string* body,
                                        std::string* chosen) {
  auto impl = std::make_unique<Impl>();
  // The strand keeps the handlers of this connection from running at the same time.
  tcp::socket sock(net::make_strand(impl->ioc));
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port), ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return nullptr;
  }
  bool ok;
  if (!o.caFile.empty()) {
    impl->tls.emplace(ssl::context::tls_client);
    impl->tls->load_verify_file(o.caFile);
    impl->tls->set_verify_mode(ssl::verify_peer);
    TlsStream s(beast::tcp_stream(std::move(sock)), *impl->tls);
    // Drops the port, as a certificate names only the host: "a.example:8443" gives "a.example".
    // Without a colon the whole string is kept.
    std::string name = o.host.substr(0, o.host.rfind(':'));
    // The server name goes out in the first TLS message, so it has to be set before the handshake.
    SSL_set_tlsext_host_name(s.native_handle(), name.c_str());
    s.set_verify_callback(ssl::host_name_verification(name));
    s.handshake(ssl::stream_base::client, ec);
    if (ec) {
      ADD_FAILURE() << "TLS handshake: " << ec.message();
      return nullptr;
    }
    ok = impl->handshake(std::move(s), o, status, body, chosen);
  } else {
    ok = impl->handshake(PlainStream(std::move(sock)), o, status, body, chosen);
  }
  // Unlike a failed connect or TLS handshake, a refused upgrade is not recorded as a test failure,
  // since a test may expect it.
  if (!ok) return nullptr;
  // The Impl stays at the same heap address when its unique_ptr moves into the TestWs, so this
  // pointer remains valid for the thread.
  Impl* p = impl.get();
  p->thread = std::thread([p] { p->ioc.run(); });
  return std::unique_ptr<TestWs>(new TestWs(std::move(impl)));
}

TestWs::~TestWs() {
  // Teardown order matters: cut the connection, give onClose up to five seconds to report the end,
  // then stop the loop and join. The lock is released before the join, because a handler still
  // running may need it.
  impl_->peer->cut();
  {
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->cv.wait_for(l, 5s, [&] { return impl_->end.has_value(); });
  }
  impl_->ioc.stop();
  impl_->thread.join();
}

void TestWs::send(std::string data, bool binary) { impl_->peer->send(std::move(data), binary); }

void TestWs::close(int code, const std::string& reason) { impl_->peer->close(code, reason); }

std::optional<WsMessage> TestWs::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(impl_->mu);
  // Messages that arrived before the end are still handed out after it. nullopt means a timeout or
  // an ended connection with an empty queue.
  impl_->cv.wait_for(l, timeout, [&] { return !impl_->msgs.empty() || impl_->end; });
  if (impl_->msgs.empty()) return std::nullopt;
  WsMessage m = std::move(impl_->msgs.front());
  impl_->msgs.pop_front();
  return m;
}

std::optional<WsEnd> TestWs::waitEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return impl_->end.has_value(); });
  // The end is copied and not consumed, so later calls return it again.
  return impl_->end;
}

// --- ScriptedClient ------------------------------------------------------------

std::unique_ptr<ScriptedClient> ScriptedClient::connect(TestService& s, const std::string& id,
                                                        const std::string& key) {
  TestWs::Options o;
  o.port = s.svc().apiPort();
  o.host = "127.0.0.1:" + std::to_string(o.port);
  o.target = "/api/tunnels/" + id + "/connect";
  // The key and the client version travel as extra entries in the list of offered subprotocols.
  o.protocols = {"bgt-tunnel.v1", "key." + key, "ver.0.1.0"};
  int status = 0;
  std::string body;
  auto ws = TestWs::connect(o, &status, &body);
  if (!ws) {
    ADD_FAILURE() << "control handshake refused: " << status << " " << body;
    return nullptr;
  }
  auto c = std::make_unique<ScriptedClient>();
  c->ws_ = std::move(ws);
  return c;
}

std::unique_ptr<ScriptedClient> ScriptedClient::online(TestService& s, const std::string& id) {
  auto c = connect(s, id);
  if (!c) return nullptr;
  c->hello();
  auto f = c->nextFrame();
  // Ready has to be the first frame after Hello; any other frame, or none in time, fails the test.
  if (!f || f->Type != kReady) {
    ADD_FAILURE() << "no Ready";
    return nullptr;
  }
  return c;
}

void ScriptedClient::hello() { send(encodeHello("burrowgate-test", "0.1.0")); }

std::optional<Frame> ScriptedClient::nextFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew on each pass, so skipped text messages do not extend the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = ws_->next(left);
    if (!m) return std::nullopt;
    if (!m->binary) continue;
    // Keeps the bytes of the latest binary message in the client until the next one replaces them.
    raw_ = std::move(m->data);
    auto f = decodeFrame(raw_);
    if (!f) {
      ADD_FAILURE() << "service sent a bad frame: " << f.error().message();
      // The caller sees the same nullopt as for a timeout; the recorded failure tells the two
      // apart.
      return std::nullopt;
    }
    return *f;
  }
}

}  // namespace bgt::test
