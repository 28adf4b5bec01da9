// Forwarded visitor WebSockets end to end: a visitor opens a WebSocket on the
// development service's public address, the real client opens one of its own
// to a local server on loopback and relays messages and closes both ways.
// Visitors are the project's own WebSocket client, or a raw socket where a
// well-behaved client would not do what the test needs; local servers are
// Beast's (an implementation independent of ours) or scripted byte for byte.
// The tests assert what each end receives and the client's log lines.

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/format.h"
#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "net/tcp.h"
#include "protocol/frame.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"
#include "support/ws_util.h"
#include "ws/handshake.h"

namespace bgt::e2e {
namespace {

using test::BeastServerOptions;
using test::BeastWsServer;
using test::Collector;
using test::PeerWs;
using test::RawConn;
using test::RawServer;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

// The client's resident memory must stay below this while one side floods
// and the other does not read: its queues are bounded at a few MiB, and
// without those bounds it grows by hundreds of MiB within a second.
constexpr int64_t kRssBound = 200 * MiB;

// U+FFFD, which replaces each byte of a text message that is not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// `n` bytes of valid UTF-8 text with characters of every length.
std::string textOf(size_t n) {
  static const std::string unit = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  std::string s;
  s.reserve(n);
  while (s.size() + unit.size() <= n) s += unit;
  s.append(n - s.size(), 'x');
  return s;
}

std::string hexOf(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The payload of a close frame.
std::string closePayload(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return p;
}

// One unmasked binary frame of `payload`, as a server sends it.
std::string serverFrame(std::string_view payload) {
  std::string out;
  out.push_back('\x82');
  out.push_back(127);
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(payload.size() >> (8 * i)));
  out.append(payload);
  return out;
}

// How the local server's WebSocket sessions ended, in the order they ended.
//
// Thread safety: safe.
class LocalEnds {
 public:
  struct End {
    int code = 0;  // the client's close code; 0 when none came
    std::string reason;
    std::string offered;  // the subprotocols the client offered
  };
  void add(End e) {
    std::lock_guard<std::mutex> lock(mu_);
    ends_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The first `n` ends, or nothing when fewer came within `timeout`.
  std::optional<std::vector<End>> wait(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return ends_.size() >= n; })) return std::nullopt;
    return std::vector<End>(ends_.begin(), ends_.begin() + static_cast<ptrdiff_t>(n));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<End> ends_;
};

// A Beast session that echoes every message until the connection ends.
std::function<void(PeerWs&)> echoing(LocalEnds& ends) {
  return [&ends](PeerWs& ws) {
    for (;;) {
      PeerWs::Message m = ws.read();
      if (!m.ok || !ws.write(m.data, m.binary)) break;
    }
    ends.add({ws.closeCode(), ws.closeReason(), ws.offeredProtocols()});
  };
}

// An upgrade request as a visitor's browser sends it.
std::string upgradeRequest(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Answers a local HTTP request that is not an upgrade.
void answerHello(LocalConn& conn) {
  conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  conn.close();
}

bool isUpgrade(const SeenRequest& req) {
  std::vector<std::string> up = req.values("Upgrade");
  return !up.empty() && strcasecmp(up[0].c_str(), "websocket") == 0;
}

// Switches a local connection to WebSocket.
void accept101(LocalConn& conn, const SeenRequest& req) {
  std::vector<std::string> key = req.values("Sec-WebSocket-Key");
  conn.send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key.empty() ? "" : key[0]) + "\r\n\r\n");
}

class ForwardWs : public ::testing::Test {
 protected:
  // Starts the client for the local `port` on a fresh service and waits
  // until the tunnel is online and announced.
  void startClient(int port, const std::vector<std::string>& extra = {}) {
    client_.reset();
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    std::map<std::string, std::optional<std::string>> env = memoryBoundEnv();
    std::vector<std::string> args = {"http", std::to_string(port), "--api", svc_->api()};
    args.insert(args.end(), extra.begin(), extra.end());
    client_ = std::make_unique<ClientProc>(args, env);
    auto st =
        svc_->waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    ASSERT_TRUE(st) << client_->transcript();
    json tunnel = *DevService::readyTunnel(*st);
    url_ = tunnel["url"];
    tunnelId_ = tunnel["id"];
    host_ = url_.substr(url_.find("://") + 3);
    ASSERT_TRUE(client_->waitOutLine("Tunnel online: ")) << client_->transcript();
  }

  // A visitor's WebSocket to `path` through the tunnel, not started.
  Result<std::unique_ptr<WsConn>> connectVisitor(const std::string& path,
                                                 std::vector<std::string> protocols = {}) {
    ConnectOptions o;
    o.Host = host_;
    o.Protocols = std::move(protocols);
    o.Timeout = 10s;
    return ConnectWs(fmt("ws://127.0.0.1:%d%s", svc_->publicPort(), path), o);
  }

  // A visitor's WebSocket to `path`, started with `got`'s handlers; null (and
  // the test failed) when it could not be opened.
  std::unique_ptr<WsConn> openVisitor(const std::string& path, Collector& got) {
    Result<std::unique_ptr<WsConn>> conn = connectVisitor(path);
    if (!conn.ok()) {
      ADD_FAILURE() << "visitor " << path << ": " << conn.error().message() << "\n"
                    << client_->transcript();
      return nullptr;
    }
    (*conn)->Start(got.onMessage(), got.onClose());
    return std::move(*conn);
  }

  // The client's log line for the WebSocket `path` with `event`.
  std::optional<std::string> wsLog(const std::string& path, const std::string& event,
                                   size_t from = 0) {
    std::string tail = " WS " + path + " " + event;
    return client_->waitOutLine([tail](const std::string& l) { return l.ends_with(tail); }, 10s,
                                from);
  }
  size_t wsLogCount(const std::string& path, const std::string& event) {
    std::string tail = " WS " + path + " " + event;
    size_t n = 0;
    for (const std::string& l : client_->outLines()) n += l.ends_with(tail) ? 1 : 0;
    return n;
  }

  // The service's stream id of the next visitor WebSocket that opens after
  // `logFrom` lines of the service's log; 0 (and the test failed) when none.
  uint32_t openedSid(size_t logFrom) {
    std::optional<std::string> line = svc_->log().wait(
        [](const std::string& l) {
          return l.find(": websocket stream ") != std::string::npos && l.ends_with(" open");
        },
        10s, logFrom);
    if (!line) {
      ADD_FAILURE() << "the service logged no open websocket stream";
      return 0;
    }
    size_t at = line->find(": websocket stream ") + 19;
    return static_cast<uint32_t>(std::stoul(line->substr(at)));
  }

  // Sends `frame` to the client as if the service had sent it.
  void inject(const std::string& frame) {
    svc_->admin("tunnels/" + tunnelId_ + "/send", json{{"hex", hexOf(frame)}, {"text", false}});
  }

  std::unique_ptr<DevService> svc_;
  std::unique_ptr<ClientProc> client_;
  std::string url_, tunnelId_;
  std::string host_;  // the tunnel's host and port, as the visitor's Host line names them
};

TEST_F(ForwardWs, MessagesOfEverySizeAreEchoedWhole) {
  LocalEnds ends;
  BeastWsServer local(echoing(ends));
  startClient(local.port());
  Collector got;
  std::unique_ptr<WsConn> visitor = openVisitor("/echo", got);
  ASSERT_TRUE(visitor);
  EXPECT_TRUE(wsLog("/echo", "101")) << client_->transcript();

  // The frame length forms change at 126 and 65536 bytes; 1 MiB is the
  // largest message the tunnel carries.
  const int64_t sizes[] = {0, 125, 126, 65535, 65536, MiB};
  size_t n = 0;
  for (bool binary : {false, true}) {
    for (int64_t size : sizes) {
      SCOPED_TRACE(fmt("%s message of %d bytes", binary ? "binary" : "text", size));
      std::string msg = binary
                            ? patternBytes(static_cast<uint64_t>(size), static_cast<size_t>(size))
                            : textOf(static_cast<size_t>(size));
      ASSERT_TRUE(visitor->Send(msg, binary).ok());
      ASSERT_TRUE(got.waitMessages(++n)) << client_->transcript();
      Collector::Msg echo = got.messages()[n - 1];
      EXPECT_EQ(echo.binary, binary);
      EXPECT_EQ(echo.data.size(), msg.size());
      EXPECT_TRUE(echo.data == msg);
    }
  }

  visitor->Close(1000, "done");
  ASSERT_TRUE(got.waitClosed());
  auto end = ends.wait(1);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)[0].code, 1000);
  EXPECT_EQ((*end)[0].reason, "done");
  EXPECT_TRUE(wsLog("/echo", "closed 1000")) << client_->transcript();
}

// A local server that speaks https gets its visitors' WebSockets over wss,
// its certificate checked against the CA given.
TEST_F(ForwardWs, LocalServerOverWss) {
  test::TestCa ca;
  test::PemPair pair = ca.issueServer({"localhost"}, {"127.0.0.1"});
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  LocalEnds ends;
  BeastServerOptions options;
  options.tls = true;
  options.certPem = pair.cert;
  options.keyPem = pair.key;
  BeastWsServer local(echoing(ends), options);
  startClient(local.port(), {"--upstream", "https", "--upstream-ca", caFile});
  Collector got;
  std::unique_ptr<WsConn> visitor = openVisitor("/secure", got);
  ASSERT_TRUE(visitor) << client_->transcript();
  ASSERT_TRUE(visitor->Send("over tls", false).ok());
  ASSERT_TRUE(got.waitMessages(1)) << client_->transcript();
  EXPECT_EQ(got.messages()[0].data, "over tls");
  visitor->Close(1000, "done");
  ASSERT_TRUE(got.waitClosed());
  auto end = ends.wait(1);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)[0].code, 1000);
  client_.reset();  // before the local server, whose sessions end with it
}

TEST_F(ForwardWs, TheInspectorCountsMessagesAndTheClose) {
  LocalEnds ends;
  BeastWsServer local(echoing(ends));
  startClient(local.port(), {"--inspect=127.0.0.1:0"});
  std::optional<std::string> line = client_->waitOutLine("  Inspect: ");
  ASSERT_TRUE(line) << client_->transcript();
  const std::string inspector = line->substr(std::string("  Inspect: ").size());
  Collector got;
  std::unique_ptr<WsConn> visitor = openVisitor("/counted?x=1", got);
  ASSERT_TRUE(visitor);
  for (const std::string& msg : {std::string("a"), std::string("bcd"), std::string(70000, 'e')}) {
    ASSERT_TRUE(visitor->Send(msg, false).ok());
  }
  ASSERT_TRUE(got.waitMessages(3)) << client_->transcript();
  visitor->Close(1000, "done");
  ASSERT_TRUE(got.waitClosed());
  ASSERT_TRUE(wsLog("/counted?x=1", "closed 1000")) << client_->transcript();

  test::HttpRequest list;
  list.url = inspector + "/api/requests";
  json records = test::httpRequest(list).jsonBody();
  ASSERT_TRUE(records.is_object()) << records.dump();
  ASSERT_EQ(records["requests"].size(), 1u) << records.dump();
  const json& summary = records["requests"][0];
  EXPECT_EQ(summary["kind"], "ws");
  EXPECT_EQ(summary["path"], "/counted?x=1");
  EXPECT_EQ(summary["status"], 101);
  EXPECT_EQ(summary["outcome"], "closed");
  test::HttpRequest one;
  one.url = inspector + "/api/requests/" + std::to_string(summary["id"].get<int>());
  json ws = test::httpRequest(one).jsonBody()["ws"];
  EXPECT_EQ(ws["messagesIn"], 3);
  EXPECT_EQ(ws["messagesOut"], 3);
  EXPECT_EQ(ws["bytesIn"], 70004);
  EXPECT_EQ(ws["bytesOut"], 70004);
  EXPECT_EQ(ws["closeCode"], 1000);
  EXPECT_EQ(ws["closeReason"], "done");
  EXPECT_EQ(ws["closedBy"], "visitor");
}

TEST_F(ForwardWs, LocalMessageOverOneMiBCloses1009) {
  LocalEnds ends;
  BeastWsServer local([&ends](PeerWs& ws) {
    // The visitor's first message starts it: exactly 1 MiB passes, one byte
    // more ends the connection.
    if (ws.read().ok) {
      ws.write(patternBytes(1, MiB), true);
      ws.write(patternBytes(2, MiB + 1), true);
    }
    while (ws.read().ok) {
    }
    ends.add({ws.closeCode(), ws.closeReason(), ""});
  });
  startClient(local.port());
  Collector got;
  std::unique_ptr<WsConn> visitor = openVisitor("/big", got);
  ASSERT_TRUE(visitor);
  ASSERT_TRUE(visitor->Send("go", false).ok());

  ASSERT_TRUE(got.waitClosed()) << client_->transcript();
  std::vector<Collector::Msg> msgs = got.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].data == patternBytes(1, MiB));
  EXPECT_EQ(got.code(), 1009);
  EXPECT_EQ(got.reason(), "message too big");
  auto end = ends.wait(1);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)[0].code, 1009);
  EXPECT_TRUE(wsLog("/big", "closed 1009")) << client_->transcript();
}

TEST_F(ForwardWs, SubprotocolOfTheLocalServerReachesTheVisitor) {
  struct Case {
    const char* name;
    std::string chosen;  // empty: the local server chooses none
  };
  const Case cases[] = {{"one chosen", "chat.v2"}, {"none chosen", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalEnds ends;
    BeastServerOptions options;
    options.protocol = c.chosen;
    BeastWsServer local(echoing(ends), options);
    startClient(local.port());

    Result<std::unique_ptr<WsConn>> visitor = connectVisitor("/proto", {"chat.v1", "chat.v2"});
    ASSERT_TRUE(visitor.ok()) << visitor.error().message() << "\n" << client_->transcript();
    if (c.chosen.empty()) {
      EXPECT_FALSE((*visitor)->Protocol().has_value());
    } else {
      EXPECT_EQ((*visitor)->Protocol().value_or("(none)"), c.chosen);
    }
    Collector got;
    (*visitor)->Start(got.onMessage(), got.onClose());
    (*visitor)->Close(1000, "");
    ASSERT_TRUE(got.waitClosed());
    auto end = ends.wait(1);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)[0].offered, "chat.v1, chat.v2");
    client_.reset();  // before the local server, whose sessions end with it
  }
}

TEST_F(ForwardWs, LocalServerThatCannotBeOpened) {
  struct Case {
    const char* name;
    bool listening;  // a local server that refuses the upgrade, or none at all
    std::string event;
  };
  const Case cases[] = {{"refused with 403", true, "failed (HTTP 403)"},
                        {"nothing listening", false, "failed (ECONNREFUSED)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawServer> local;
    test::RefusedPort nothing;
    int port = nothing.port();
    if (c.listening) {
      local.emplace();
      local->serveRequest([](RawConn& conn) {
        if (conn.readRequest().empty()) return;
        conn.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
        conn.waitEof(10s);
      });
      port = local->port();
    }
    startClient(port);

    Result<std::unique_ptr<WsConn>> visitor = connectVisitor("/refused");
    ASSERT_FALSE(visitor.ok());
    const Error* refused = findKind(visitor.error(), ErrorKind::Handshake);
    ASSERT_NE(refused, nullptr) << visitor.error().message();
    EXPECT_EQ(refused->status(), 502);
    EXPECT_TRUE(wsLog("/refused", c.event)) << client_->transcript();
    client_.reset();
  }
}

TEST_F(ForwardWs, CloseOfTheLocalServerReachesTheVisitor) {
  struct Case {
    const char* name;
    int code;  // of the local close frame; 0: a frame without code; -1: no frame
    std::string reason;
    int wantCode;  // at the visitor
    std::string wantReason;
    std::string event;
  };
  const Case cases[] = {
      {"normal", 1000, "bye", 1000, "bye", "closed 1000"},
      {"application code", 4001, "app says no", 4001, "app says no", "closed 4001"},
      {"frame without code", 0, "", 1000, "", "closed 1005"},
      {"connection broken", -1, "", 1000, "", "closed 1006"},
  };
  RawServer local;
  startClient(local.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local.serveRequest([c](RawConn& conn) {
      if (conn.readRequest().empty()) return;
      conn.accept();
      // The visitor's first message: the stream is open at both ends.
      if (!conn.readFrame().ok) return;
      if (c.code < 0) {
        conn.shutdown();
        return;
      }
      conn.writeFrame(0x88, c.code == 0 ? "" : closePayload(c.code, c.reason));
      conn.readFrame();  // the client's answer
      conn.shutdown();
    });
    std::string path = "/close-" + std::to_string(c.code);
    Collector got;
    std::unique_ptr<WsConn> visitor = openVisitor(path, got);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Send("hi", false).ok());
    ASSERT_TRUE(got.waitClosed()) << client_->transcript();
    EXPECT_EQ(got.code(), c.wantCode);
    EXPECT_EQ(got.reason(), c.wantReason);
    EXPECT_TRUE(wsLog(path, c.event)) << client_->transcript();
    local.join();
  }
}

TEST_F(ForwardWs, CloseFromTheServiceReachesTheLocalServer) {
  struct Case {
    const char* name;
    int code;            // the close code the service sends
    bool byVisitor;      // the visitor closes; otherwise WsClose is injected
    int wantCode;        // at the local server
    std::string event;   // the log line's event; empty when none is logged
    bool reset = false;  // the service resets the stream instead (Rst)
  };
  const Case cases[] = {
      {"visitor closes with an application code", 4001, true, 4001, "closed 4001"},
      {"WsClose 1000", 1000, false, 1000, "closed 1000"},
      {"WsClose 1005", 1005, false, 1000, "closed 1005"},
      {"WsClose 1006", 1006, false, 1000, "closed 1006"},
      {"WsClose 2999, outside the usable codes", 2999, false, 1000, "closed 2999"},
      {"Rst", 502, false, 1011, "", true},
  };
  LocalEnds ends;
  BeastWsServer local(echoing(ends));
  startClient(local.port());
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/svc-close-" + std::to_string(c.code);
    size_t logFrom = svc_->log().count();
    Collector got;
    std::unique_ptr<WsConn> visitor = openVisitor(path, got);
    ASSERT_TRUE(visitor);
    uint32_t sid = openedSid(logFrom);
    if (c.byVisitor) {
      visitor->Close(c.code, "visitor left");
    } else if (c.reset) {
      inject(encodeRst(sid, c.code, "visitor too slow"));
    } else {
      inject(encodeWsClose(sid, c.code, "service says"));
    }
    auto end = ends.wait(++n);
    ASSERT_TRUE(end) << client_->transcript();
    EXPECT_EQ((*end)[n - 1].code, c.wantCode);
    EXPECT_EQ((*end)[n - 1].reason,
              c.byVisitor ? "visitor left" : (c.reset ? "tunnel reset" : "service says"));
    if (!c.event.empty()) {
      EXPECT_TRUE(wsLog(path, c.event)) << client_->transcript();
    }
    visitor->Close(1000, "");
    EXPECT_TRUE(got.waitClosed());
  }
}

TEST_F(ForwardWs, InvalidUtf8InTextIsRepairedBothWays) {
  test::Notice localGot;
  test::RawFrame fromService;
  RawServer local;
  local.serveRequest([&](RawConn& conn) {
    if (conn.readRequest().empty()) return;
    conn.accept();
    conn.writeFrame(0x81, "ok\xFF\xFE!");
    fromService = conn.readFrame();
    localGot.set();
    test::RawFrame close = conn.readFrame();
    if (close.ok) conn.writeFrame(0x88, close.payload);
    conn.shutdown();
  });
  startClient(local.port());
  size_t logFrom = svc_->log().count();
  Collector got;
  std::unique_ptr<WsConn> visitor = openVisitor("/utf8", got);
  ASSERT_TRUE(visitor);

  ASSERT_TRUE(got.waitMessages(1)) << client_->transcript();
  EXPECT_FALSE(got.messages()[0].binary);
  EXPECT_EQ(got.messages()[0].data, "ok" + kReplacement + kReplacement + "!");

  // A well-behaved visitor cannot send invalid text, so the frame comes from
  // the service's side directly.
  Result<std::string> frame = encodeWsData(openedSid(logFrom),
                                           "a\xFF"
                                           "b\xC3",
                                           false);
  ASSERT_TRUE(frame.ok());
  inject(*frame);
  ASSERT_TRUE(localGot.wait());
  ASSERT_TRUE(fromService.ok);
  EXPECT_EQ(fromService.opcode, 1);
  EXPECT_EQ(fromService.payload, "a" + kReplacement + "b" + kReplacement);
  visitor->Close(1000, "");
}

TEST_F(ForwardWs, ClosedWhileTheLocalServerIsStillAnswering) {
  test::Notice requestSeen, answer, closeSeen;
  test::RawFrame close;
  RawServer local;
  local.serveRequest([&](RawConn& conn) {
    if (conn.readRequest().empty()) return;
    requestSeen.set();
    if (!answer.wait()) return;
    conn.accept();
    close = conn.readFrame();
    closeSeen.set();
    conn.writeFrame(0x88, closePayload(1001, ""));
    conn.shutdown();
  });
  startClient(local.port());

  // The visitor's upgrade stays unanswered until the local server answers,
  // which only a raw socket lets the test hold open.
  auto tcp = dialTcp("127.0.0.1", std::to_string(svc_->publicPort()), deadlineIn(5s));
  ASSERT_TRUE(tcp.ok());
  RawConn visitor(std::move(*tcp));
  visitor.write(upgradeRequest("/slow", host_));
  ASSERT_TRUE(requestSeen.wait());

  // The first stream of a fresh control connection.
  constexpr uint32_t kSid = 1;
  inject(encodeWsClose(kSid, 4001, "visitor gone"));
  EXPECT_TRUE(wsLog("/slow", "closed 4001")) << client_->transcript();
  answer.set();
  ASSERT_TRUE(closeSeen.wait()) << client_->transcript();
  ASSERT_TRUE(close.ok);
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, closePayload(1001, "tunnel closed"));

  // A second WebSocket afterwards shows that the tunnel goes on. (Served
  // only now: scripts waiting together would race for the connections.)
  local.serveRequest([](RawConn& conn) {
    if (conn.readRequest().empty()) return;
    conn.accept();
    conn.readFrame();
    conn.writeFrame(0x88, closePayload(1000, ""));
    conn.shutdown();
  });
  Collector got;
  std::unique_ptr<WsConn> after = openVisitor("/after", got);
  ASSERT_TRUE(after);
  ASSERT_TRUE(wsLog("/after", "101"));
  ASSERT_TRUE(after->Send("x", false).ok());
  EXPECT_TRUE(got.waitClosed());
  // The late connection was neither accepted nor logged a second time.
  EXPECT_EQ(wsLogCount("/slow", "101"), 0u) << client_->transcript();
  EXPECT_EQ(wsLogCount("/slow", "closed 4001"), 1u) << client_->transcript();
}

TEST_F(ForwardWs, TearDownClosesLocalConnectionsTunnelOffline) {
  struct Case {
    const char* name;
    bool interrupt;  // Ctrl-C; otherwise the service cuts the control connection
  };
  const Case cases[] = {{"control connection cut", false}, {"Ctrl-C", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalEnds ends;
    BeastWsServer local(echoing(ends));
    startClient(local.port());
    constexpr int kOpen = 3;
    std::vector<std::unique_ptr<Collector>> got;
    std::vector<std::unique_ptr<WsConn>> visitors;
    for (int i = 0; i < kOpen; i++) {
      got.push_back(std::make_unique<Collector>());
      visitors.push_back(openVisitor("/td" + std::to_string(i), *got.back()));
      ASSERT_TRUE(visitors.back());
      // The echo shows the local session is up.
      ASSERT_TRUE(visitors.back()->Send("up", false).ok());
      ASSERT_TRUE(got.back()->waitMessages(1));
    }

    if (c.interrupt) {
      ASSERT_TRUE(client_->signal(SIGINT));
    } else {
      svc_->admin("tunnels/" + tunnelId_ + "/cut");
    }
    auto end = ends.wait(kOpen);
    ASSERT_TRUE(end) << client_->transcript();
    for (const LocalEnds::End& e : *end) {
      EXPECT_EQ(e.code, 1001);
      EXPECT_EQ(e.reason, "tunnel offline");
    }
    if (c.interrupt) {
      EXPECT_EQ(client_->wait(), 0) << client_->transcript();
    }
    visitors.clear();
    client_.reset();
  }
}

TEST_F(ForwardWs, TwoHundredWebSocketsAtOnce) {
  LocalEnds ends;
  BeastWsServer local(echoing(ends));
  startClient(local.port());
  constexpr int kCount = 200;
  std::vector<std::unique_ptr<Collector>> got;
  for (int i = 0; i < kCount; i++) got.push_back(std::make_unique<Collector>());
  std::vector<std::unique_ptr<WsConn>> visitors(kCount);

  // All open together, from a few threads, before any of them sends.
  std::vector<std::thread> openers;
  std::atomic<int> failed{0};
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; t++) {
    openers.emplace_back([&, t] {
      for (int i = t; i < kCount; i += kThreads) {
        Result<std::unique_ptr<WsConn>> v = connectVisitor("/many/" + std::to_string(i));
        if (!v.ok()) {
          failed++;
          continue;
        }
        (*v)->Start(got[i]->onMessage(), got[i]->onClose());
        visitors[i] = std::move(*v);
      }
    });
  }
  for (std::thread& t : openers) t.join();
  ASSERT_EQ(failed.load(), 0) << client_->transcript();

  auto message = [](int i) {
    return "visitor " + std::to_string(i) + " " + patternBytes(static_cast<uint64_t>(i), 1000);
  };
  for (int i = 0; i < kCount; i++) ASSERT_TRUE(visitors[i]->Send(message(i), true).ok());
  for (int i = 0; i < kCount; i++) {
    ASSERT_TRUE(got[i]->waitMessages(1)) << "visitor " << i;
    std::vector<Collector::Msg> m = got[i]->messages();
    ASSERT_EQ(m.size(), 1u) << "visitor " << i;
    EXPECT_TRUE(m[0].data == message(i)) << "visitor " << i << " got another's message";
  }
  for (auto& v : visitors) v->Close(1000, "");
  ASSERT_TRUE(ends.wait(kCount, 20s)) << client_->transcript();
  EXPECT_EQ(wsLogCount("/many/0", "101"), 1u);
}

// Polls the client's resident memory while waiting for `done`; false when
// it went over the bound first (and sets `abort`) or `done` did not come.
bool residentStaysBounded(int pid, Event& done, std::atomic<bool>& abort, int64_t& peak,
                          std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int64_t rss = residentBytes(pid);
    peak = std::max(peak, rss);
    if (rss > kRssBound) {
      abort = true;
      return false;
    }
    if (done.wait(50ms)) return true;
  }
  abort = true;
  return false;
}

TEST_F(ForwardWs, LocalFloodWaitsForTheControlConnection) {
  Event open, go, stalled, ended;
  std::atomic<bool> abort{false};
  std::atomic<int64_t> stalledAt{0};
  LocalServer local([&](LocalConn& conn, const SeenRequest& req) {
    if (!isUpgrade(req)) return answerHello(conn);
    accept101(conn, req);
    open.set();
    if (go.wait(10s)) {
      conn.watchStall(300ms, [&](int64_t n) {
        stalledAt = n;
        stalled.set();
      });
      const std::string frame = serverFrame(patternBytes(7, 64 * KiB));
      // A client without a bound takes everything; the cap only keeps the
      // machine safe when it fails.
      while (!abort && conn.sent() < 4096 * MiB && conn.send(frame)) {
      }
    }
    ended.set();
    conn.reset();
  });
  ASSERT_TRUE(local.ok());
  startClient(local.port());

  // A visitor that never reads.
  auto tcp = dialTcp("127.0.0.1", std::to_string(svc_->publicPort()), deadlineIn(5s));
  ASSERT_TRUE(tcp.ok());
  RawConn visitor(std::move(*tcp));
  visitor.write(upgradeRequest("/flood", host_));
  ASSERT_NE(visitor.readRequest().find(" 101 "), std::string::npos);
  ASSERT_TRUE(open.wait(10s));

  // With the service frozen, nothing drains the control connection: the
  // client must stop reading the local server rather than queue the flood.
  ASSERT_TRUE(svc_->pause());
  go.set();
  int64_t peak = 0;
  bool bounded = residentStaysBounded(client_->pid(), stalled, abort, peak, 20s);
  ASSERT_TRUE(svc_->resume());
  ASSERT_TRUE(bounded) << "peak " << peak / MiB << " MiB, local server wrote " << stalledAt / MiB
                       << " MiB\n"
                       << client_->transcript();
  SCOPED_TRACE(fmt("the local server stalled after %d MiB", stalledAt / MiB));

  // Drained again, the service ends the stream of the visitor that does not
  // read; the tunnel goes on. Under AddressSanitizer the service first works
  // through the backlog at a fraction of its speed.
#ifdef BGT_E2E_ASAN
  constexpr auto kDrainWait = 60s;
#else
  constexpr auto kDrainWait = 20s;
#endif
  EXPECT_TRUE(residentStaysBounded(client_->pid(), ended, abort, peak, kDrainWait))
      << "peak " << peak / MiB << " MiB\n"
      << client_->transcript();
  VisitPlan after;
  after.path = "/after";
  Visit v = visit(url_, after);
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "hello");
  EXPECT_FALSE(client_->wait(0ms).has_value()) << client_->transcript();
}

TEST_F(ForwardWs, VisitorFloodEndsTheStreamOfALocalServerThatDoesNotRead) {
  Event open, release;
  LocalServer local([&](LocalConn& conn, const SeenRequest& req) {
    if (!isUpgrade(req)) return answerHello(conn);
    accept101(conn, req);
    open.set();
    release.wait(30s);  // reads nothing meanwhile
    conn.reset();
  });
  ASSERT_TRUE(local.ok());
  startClient(local.port());
  Collector got;
  std::unique_ptr<WsConn> visitor = openVisitor("/drain", got);
  ASSERT_TRUE(visitor);
  ASSERT_TRUE(open.wait(10s));

  const std::string msg = patternBytes(9, 64 * KiB);
  int64_t sent = 0, peak = 0;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (got.closes() == 0 && std::chrono::steady_clock::now() < until) {
    if (!visitor->Send(msg, true).ok()) break;
    sent += static_cast<int64_t>(msg.size());
    // The visitor keeps its own queue short, so what grows is downstream.
    (void)test::waitQueuedBelow(*visitor, static_cast<size_t>(MiB), 100ms);
    if (sent % (4 * MiB) == 0) {
      peak = std::max(peak, residentBytes(client_->pid()));
      ASSERT_LT(peak, kRssBound) << "after " << sent / MiB << " MiB\n" << client_->transcript();
    }
  }
  ASSERT_TRUE(got.waitClosed()) << "sent " << sent / MiB << " MiB\n" << client_->transcript();
  EXPECT_EQ(got.code(), 1008);
  EXPECT_TRUE(wsLog("/drain", "closed 1008")) << client_->transcript();
  EXPECT_LT(residentBytes(client_->pid()), kRssBound);

  // Other streams go on while the local server still does not read.
  VisitPlan after;
  after.path = "/after";
  Visit v = visit(url_, after);
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "hello");
  release.set();
  EXPECT_FALSE(client_->wait(0ms).has_value()) << client_->transcript();
}

}  // namespace
}  // namespace bgt::e2e
