// The control connection of the development service: the upgrade checks,
// Hello and Ready, keepalives, the verdicts it sends (Goaway and close codes)
// and the faults the admin API injects.

#include <gtest/gtest.h>

#include <thread>

#include "base/utf8.h"
#include "support/devservice_util.h"

namespace bgt::test {
namespace {

// Builds the options for one control upgrade on the API port. The id goes into the path and the
// protocols into the offer exactly as given, so a test can leave out the subprotocol or the key,
// name a tunnel that does not exist, or pass an id with percent escapes.
TestWs::Options controlOptions(TestService& s, const std::string& id,
                               std::vector<std::string> protocols) {
  TestWs::Options o;
  o.port = s.svc().apiPort();
  o.host = "127.0.0.1:" + std::to_string(o.port);
  o.target = "/api/tunnels/" + id + "/connect";
  o.protocols = std::move(protocols);
  return o;
}

// The Goaway and then the close that end a connection.
void expectGoawayAndClose(ScriptedClient& c, const std::string& reason, int code,
                          const std::string& closeReason) {
  // The frame is read before the wait for the end, so the Goaway has to be the next frame the
  // client gets: callers must have taken Ready and anything else off the connection first. A
  // failed ASSERT here returns from this helper only, and the calling test runs on.
  auto f = c.nextFrame();
  ASSERT_TRUE(f) << "no Goaway";
  EXPECT_EQ(f->Type, kGoaway);
  EXPECT_EQ(f->Reason, reason);
  auto end = c.ws().waitEnd();
  ASSERT_TRUE(end) << "not closed";
  EXPECT_EQ(end->code, code);
  EXPECT_EQ(end->reason, closeReason);
}

TEST(Control, HandshakeChecks) {
  TestService s;
  std::string id = s.createTunnel();
  // Created under a different key. The test expects the same 404 as for an id that does not exist,
  // so the answer does not tell the two apart.
  std::string theirs = s.createTunnel("{}", kOtherKey);
  std::string expired = s.createTunnel();
  std::string suspended = s.createTunnel();
  s.admin("/admin/tunnels/" + expired + "/expire");
  s.admin("/admin/tunnels/" + suspended + "/suspend");
  // The key travels as one more offered subprotocol, with the prefix "key.", next to the real
  // protocol name.
  const std::string key = std::string("key.") + kKey;
  struct Case {
    std::string name, id;
    std::vector<std::string> protocols;
    int status;
    std::string bodyHas;
  };
  // Each case spoils one thing and leaves the rest valid: "no protocol" still offers a good key,
  // so its 426 can only come from the missing bgt-tunnel.v1.
  const Case cases[] = {
      {"no protocol", id, {key}, 426, "bgt-tunnel.v1"},
      {"no key", id, {"bgt-tunnel.v1"}, 401, "key"},
      {"unknown key format", id, {"bgt-tunnel.v1", "key.nope"}, 401, "key"},
      {"unknown tunnel", "tn-nothing0000", {"bgt-tunnel.v1", key}, 404, "not found"},
      {"another key's tunnel", theirs, {"bgt-tunnel.v1", key}, 404, "not found"},
      {"expired", expired, {"bgt-tunnel.v1", key}, 410, "expired"},
      {"suspended", suspended, {"bgt-tunnel.v1", key}, 410, "suspended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    std::string body;
    auto ws = TestWs::connect(controlOptions(s, c.id, c.protocols), &status, &body);
    EXPECT_FALSE(ws);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(body.find(c.bodyHas), std::string::npos) << body;
  }
  // The tunnel from the first cases accepts a complete offer, so their refusals were due to the
  // offer. Of the three entries offered, only the protocol name comes back as chosen; the key is
  // not echoed.
  std::string chosen;
  auto ok = TestWs::connect(controlOptions(s, id, {"bgt-tunnel.v1", key, "ver.0.1.0"}), nullptr,
                            nullptr, &chosen);
  EXPECT_TRUE(ok);
  EXPECT_EQ(chosen, "bgt-tunnel.v1");
}

TEST(Control, InjectedHandshakeRefusalIsOneShot) {
  TestService s;
  std::string id = s.createTunnel();
  s.admin("/admin/next/handshake", {{"status", 503}, {"body", "maintenance\n"}});
  int status = 0;
  std::string body;
  auto opts = controlOptions(s, id, {"bgt-tunnel.v1", std::string("key.") + kKey});
  EXPECT_FALSE(TestWs::connect(opts, &status, &body));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, "maintenance\n");
  // The same options succeed now: the first attempt used up the injected refusal.
  EXPECT_TRUE(TestWs::connect(opts));
}

TEST(Control, HelloGetsReadyAndKeepalivesGetAnswers) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::connect(s, id);
  ASSERT_TRUE(c);
  c->hello();
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReady);
  EXPECT_EQ(f->Sid, 0u);
  EXPECT_EQ(f->TunnelID, id);
  EXPECT_EQ(f->URL, "http://" + id + ".tunnels.localhost:" + std::to_string(s.publicPort()));
  EXPECT_EQ(f->MinClient, "0.1.0");
  ASSERT_TRUE(f->Limits);
  EXPECT_TRUE(f->Limits->is_object());

  // The length is explicit because the message starts with a zero byte: built from the literal
  // alone, the string would be empty. One zero byte and the seven letters of "bg-ping" make 8. It
  // goes out as a text message, and the answer must be text too, which tells it from binary
  // frames.
  c->ws().send(std::string("\0bg-ping", 8), false);
  auto m = c->ws().next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);

  json t = s.tunnelStatus(id);
  EXPECT_EQ(t["online"], true);
  EXPECT_EQ(t["ready"], true);
  EXPECT_EQ(t["connection"]["client"], "burrowgate-test");
  EXPECT_EQ(t["connection"]["version"], "0.1.0");
  EXPECT_EQ(t["connection"]["subprotocolVersion"], "0.1.0");
}

TEST(Control, MalformedFramesCloseWith1002) {
  struct Case {
    std::string name;
    std::string message;
    // Whether the connection has its Hello behind it before the message goes out. A second Hello
    // is wrong only after a first, and a stream frame is too early only without one.
    bool afterHello;
  };
  // The explicit lengths keep the zero bytes in the literals. The bad Hello, for example, is the
  // type byte 0x01, four zero bytes and a lone brace, six bytes in all, which is no complete JSON.
  const Case cases[] = {
      {"too short", std::string("\x01\0\0", 3), false},
      {"unknown type", std::string("\x7f\0\0\0\x01", 5), true},
      {"hello with bad json", std::string("\x01\0\0\0\0{", 6), false},
      {"frame before hello", encodeResEnd(1), false},
      {"second hello", encodeHello("x", "1"), true},
      {"credit of the wrong size", std::string("\x40\0\0\0\x01\0\0", 7), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new service for each case, so that the error counter checked at the end is exactly 1 and
    // not a running sum.
    TestService s;
    std::string id = s.createTunnel();
    auto c = tc.afterHello ? ScriptedClient::online(s, id) : ScriptedClient::connect(s, id);
    ASSERT_TRUE(c);
    c->send(tc.message);
    auto end = c->ws().waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1002);
    // rfind from position 0 tests for a prefix; details may follow it in the reason.
    EXPECT_EQ(end->reason.rfind("protocol error", 0), 0u) << end->reason;
    EXPECT_EQ(s.status()["counters"]["protocolErrors"], 1);
  }
}

TEST(Control, SecondConnectionReplacesTheFirst) {
  TestService s;
  std::string id = s.createTunnel();
  auto first = ScriptedClient::online(s, id);
  ASSERT_TRUE(first);
  auto second = ScriptedClient::online(s, id);
  ASSERT_TRUE(second);
  expectGoawayAndClose(*first, "replaced", 4000, "replaced");
  // The count includes the replaced connection, whose end the client has already seen. The
  // predicate ignores the status it is handed and asks for this tunnel's own.
  ASSERT_TRUE(s.waitStatus([&](const json&) { return s.tunnelStatus(id)["connections"] == 2; }));
  // The end of the old connection must not mark the tunnel offline while the new one holds it.
  EXPECT_EQ(s.tunnelStatus(id)["online"], true);
  // The newer connection goes on working.
  second->ws().send(std::string("\0bg-ping", 8), false);
  EXPECT_TRUE(second->ws().next());
}

TEST(Control, VerdictsOfTheService) {
  struct Case {
    std::string name;
    std::function<void(TestService&, const std::string&)> act;
    std::string goaway;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"deleted",
       [](TestService& s, const std::string& id) {
         EXPECT_EQ(s.rest("DELETE", "/api/tunnels/" + id).status, 200);
       },
       "deleted", 1000, "tunnel deleted"},
      {"expired",
       [](TestService& s, const std::string& id) { s.admin("/admin/tunnels/" + id + "/expire"); },
       "expired", 1000, "tunnel expired"},
      {"suspended",
       [](TestService& s, const std::string& id) { s.admin("/admin/tunnels/" + id + "/suspend"); },
       "suspended", 1008, "tunnel suspended"},
      {"goaway with close",
       [](TestService& s, const std::string& id) {
         // With a code in the request, the Goaway is followed by a close with that code and
         // closeReason. AdminCloseCutAndGoaway sends one without a code, and there the connection
         // stays open.
         s.admin("/admin/tunnels/" + id + "/goaway",
                 {{"reason", "quota"}, {"code", 1008}, {"closeReason", "quota"}});
       },
       "quota", 1008, "quota"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestService s;
    std::string id = s.createTunnel();
    auto c = ScriptedClient::online(s, id);
    ASSERT_TRUE(c);
    tc.act(s, id);
    expectGoawayAndClose(*c, tc.goaway, tc.code, tc.reason);
  }
}

TEST(Control, RandomTunnelExpiresOnItsOwn) {
  devservice::Options o;
  // Long enough for the client to be online first on a loaded machine and
  // under the sanitizers.
  o.randomTTL = std::chrono::milliseconds(1500);
  TestService s(o);
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  expectGoawayAndClose(*c, "expired", 1000, "tunnel expired");
  // And it cannot come back.
  int status = 0;
  std::string body;
  EXPECT_FALSE(TestWs::connect(controlOptions(s, id, {"bgt-tunnel.v1", std::string("key.") + kKey}),
                               &status, &body));
  // 410 and not 404: the service still knows the id of the expired tunnel.
  EXPECT_EQ(status, 410);
  EXPECT_EQ(s.rest("POST", "/api/tunnels", R"({"name":"kept"})").status, 201);
}

TEST(Control, AdminCloseCutAndGoaway) {
  TestService s;
  std::string id = s.createTunnel();
  {
    auto c = ScriptedClient::online(s, id);
    ASSERT_TRUE(c);
    s.admin("/admin/tunnels/" + id + "/close", {{"code", 4000}, {"reason", "replaced"}});
    auto end = c->ws().waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 4000);
    EXPECT_EQ(end->reason, "replaced");
  }
  {
    auto c = ScriptedClient::online(s, id);
    ASSERT_TRUE(c);
    s.admin("/admin/tunnels/" + id + "/cut");
    auto end = c->ws().waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1006);  // no close frame
  }
  {
    auto c = ScriptedClient::online(s, id);
    ASSERT_TRUE(c);
    s.admin("/admin/tunnels/" + id + "/goaway", {{"reason", "disabled"}});
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Type, kGoaway);
    EXPECT_EQ(f->Reason, "disabled");
    // A bare Goaway leaves the connection open.
    c->ws().send(std::string("\0bg-ping", 8), false);
    EXPECT_TRUE(c->ws().next());
  }
}

TEST(Control, SilentConnectionAnswersNothing) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  s.admin("/admin/tunnels/" + id + "/silent");
  c->ws().send(std::string("\0bg-ping", 8), false);
  // Waits until the service has counted the ping while silent. Without this, silence could be
  // switched off again below before the ping was handled, and a late answer would pass for a
  // missing one.
  ASSERT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["keepalives"] == 1; }));
  // Raw frames still go out: the first thing the client sees is this one,
  // not an answer to its keepalive.
  s.admin("/admin/tunnels/" + id + "/send", {{"hex", "030000000000"}});
  auto m = c->ws().next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x03\0\0\0\0\0", 6));
  s.admin("/admin/tunnels/" + id + "/silent", {{"on", false}});
  c->ws().send(std::string("\0bg-ping", 8), false);
  m = c->ws().next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
}

TEST(Control, ReadyCanBeHeldDelayedOrChanged) {
  TestService s;
  std::string id = s.createTunnel();
  s.admin("/admin/config", {{"ready", "never"}, {"minClient", "9.9"}});
  auto c = ScriptedClient::connect(s, id);
  ASSERT_TRUE(c);
  c->hello();
  c->ws().send(std::string("\0bg-ping", 8), false);
  // The keepalive answer comes, and no Ready before it.
  auto m = c->ws().next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  // The Hello alone does not make a tunnel ready; the Ready frame has to have been sent.
  EXPECT_EQ(s.tunnelStatus(id)["ready"], false);
  // Visitors find the tunnel offline until Ready went out.
  HttpRequest r;
  EXPECT_EQ(s.visit(id, r).status, 502);
  s.admin("/admin/tunnels/" + id + "/ready");
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kReady);
  EXPECT_EQ(f->MinClient, "9.9");

  s.admin("/admin/config", {{"ready", "send"}, {"readyDelayMs", 200}});
  auto d = ScriptedClient::connect(s, id);
  ASSERT_TRUE(d);
  // Taken before the Hello goes out, so the measured time covers the whole delay. Only a lower
  // bound is checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  d->hello();
  f = d->nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kReady);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // Undoes the settings made above: Ready goes out unasked again and carries the default minimum
  // version.
  s.admin("/admin/reset");
  auto e = ScriptedClient::connect(s, id);
  ASSERT_TRUE(e);
  e->hello();
  f = e->nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MinClient, "0.1.0");
}

}  // namespace
}  // namespace bgt::test

namespace bgt::test {
namespace {

TEST(Service, StopsWithLiveTraffic) {
  auto s = std::make_unique<TestService>();
  std::string id = s->createTunnel();
  auto c = ScriptedClient::online(*s, id);
  ASSERT_TRUE(c);
  // A visitor waiting for its answer and an open visitor WebSocket.
  Async<HttpAnswer> visitor([&] { return s->visit(id, HttpRequest{}); });
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  TestWs::Options o;
  o.port = s->publicPort();
  o.host = id + ".tunnels.localhost:" + std::to_string(o.port);
  o.target = "/";
  Async<std::shared_ptr<TestWs>> ws([&] { return std::shared_ptr<TestWs>(TestWs::connect(o)); });
  // Frames still due for the visitor's request may come first; they are skipped until the
  // WebSocket's open arrives.
  for (;;) {
    f = c->nextFrame();
    ASSERT_TRUE(f);
    if (f->Type == kWsOpen) break;
  }
  c->send(encodeWsAccept(f->Sid, std::nullopt));
  auto w = ws.get();
  ASSERT_TRUE(w && *w);

  // Stopped from another thread with a bounded wait, so that a stop that hangs shows up as a
  // failed assertion.
  Async<bool> stop([&] {
    s->svc().stop();
    return true;
  });
  ASSERT_TRUE(stop.get(15s)) << "stop did not return";
  auto a = visitor.get();
  ASSERT_TRUE(a);
  // Either outcome is fine: the service may get a 502 out, or the connection may end before any
  // answer.
  EXPECT_TRUE(a->status == 502 || !a->error.empty()) << a->status;
  EXPECT_TRUE((*w)->waitEnd());
  EXPECT_TRUE(c->ws().waitEnd());
}

// True when `line` is valid UTF-8 without C0 controls, DEL or C1 controls.
bool printable(std::string_view line) {
  // Validity comes first because the loop relies on it: in valid UTF-8 the byte 0xc2 is always the
  // start of a two-byte character, never the middle of another.
  if (!utf8::valid(line)) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so even
    // U+FFFD would be refused.
    auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // The C1 controls U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f: c2 9b is
    // refused, while c2 a0, a no-break space, passes.
    if (b == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xa0) {
      return false;
    }
  }
  return true;
}

// Waits for a log line that contains `part`; false after `timeout`.
bool waitLog(TestService& s, std::string_view part, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The log is searched before the deadline is checked, so even a zero timeout looks once.
    for (const std::string& line : s.logLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polling the log kept in memory: there is nothing else to wait on.
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Service, OutsideTextInTheLogIsShownPrintable) {
  // Text from visitors and clients reaches the log with every control
  // character and invalid byte shown as U+FFFD, one line per event.
  const std::string R = "\xEF\xBF\xBD";
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::connect(s, id);
  ASSERT_TRUE(c);
  // The name carries a terminal title sequence and a line break that would forge a second log
  // line. The version is split into two literals because a hex escape takes every hex digit after
  // it: "\x9b2" would be read as one escape.
  c->send(encodeHello("evil\x1b]0;owned\x07\r\n12:00:00 forged",
                      "1.0\xc2\x9b"
                      "2J\x7f"));
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReady);

  RawClient v(s.publicPort());
  // Sent as raw bytes, since the target holds a C1 control and 0xff, a byte that never occurs in
  // valid UTF-8.
  v.send(
      "GET /p\xc2\x9b"
      "31m\xff HTTP/1.1\r\nHost: " +
      id + ".tunnels.localhost\r\n" + "Connection: close\r\n\r\n");
  f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  c->send(encodeResHead(f->Sid, 204, {}));
  c->send(encodeResEnd(f->Sid));
  ASSERT_TRUE(v.waitClosed());

  int status = 0;
  // The escapes in the id decode to ESC, "[2J", CR and LF. The log is expected to show the decoded
  // id, so the controls must be replaced after decoding.
  EXPECT_FALSE(TestWs::connect(
      controlOptions(s, "%1b%5b2J%0d%0a", {"bgt-tunnel.v1", std::string("key.") + kKey}), &status));
  EXPECT_EQ(status, 404);

  // U+0085 is a control but valid UTF-8, as a close reason has to be.
  c->ws().close(4000, "bye\xc2\x85");
  ASSERT_TRUE(c->ws().waitEnd());

  struct Case {
    std::string name, want;
  };
  // One U+FFFD stands for each control character, not for each byte: BEL, CR and LF give three,
  // while the two bytes c2 9b give one.
  const Case cases[] = {
      {"hello", "tunnel " + id + ": hello from evil" + R + "]0;owned" + R + R + R +
                    "12:00:00 forged 1.0" + R + "2J" + R},
      {"request target", ": GET /p" + R + "31m" + R + " -> "},
      {"id in the connect path", "tunnel " + R + "[2J" + R + R + ": control handshake refused"},
      {"close reason", " closed (4000 bye" + R + ")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(waitLog(s, tc.want)) << "no log line with " << tc.want;
  }
  // Runs after the waits above, so the lines with the hostile text are among those checked.
  for (const std::string& line : s.logLines()) EXPECT_TRUE(printable(line)) << line;
}

}  // namespace
}  // namespace bgt::test
