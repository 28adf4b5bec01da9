// The tunnel REST API of the development service: create, list, delete, the
// key checks, the per-key limit and the injected answers.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/devservice_util.h"

namespace bgt::test {
namespace {

// A create request without a name gives a random tunnel. Its two addresses lie on different
// listeners: visitors use the public port, with the id as part of the host name, while the client
// connects over WebSocket on the API port, with the id in the path.
TEST(Rest, CreatesRandomTunnelWithURLsOnTheLoopbackListeners) {
  TestService s;
  HttpAnswer a = s.rest("POST", "/api/tunnels", "{}");
  ASSERT_EQ(a.status, 201) << a.body;
  json j = a.jsonBody();
  std::string id = j["tunnel"]["id"];
  // FullMatch() covers the whole id, so exactly ten lower-case letters or digits must follow
  // "tn-".
  EXPECT_TRUE(RE2::FullMatch(id, "tn-[a-z0-9]{10}")) << id;
  EXPECT_EQ(j["tunnel"]["kind"], "random");
  EXPECT_EQ(j["tunnel"]["url"],
            "http://" + id + ".tunnels.localhost:" + std::to_string(s.publicPort()));
  EXPECT_EQ(j["connectUrl"], "ws://127.0.0.1:" + std::to_string(s.svc().apiPort()) +
                                 "/api/tunnels/" + id + "/connect");
  // A random tunnel carries an expiry time; a reserved one has null here, as the next test checks.
  EXPECT_TRUE(j["tunnel"]["expiresAt"].is_number());
  EXPECT_EQ(s.status()["lastUserAgent"], "burrowgate-test/0.1.0");
}

// Asking for a name makes that name the tunnel's id and ties it to the key that asked first. A
// repeat by the same key is answered like the first request, with 201, and adds no tunnel; a
// different key gets 409.
TEST(Rest, ReservedNameBelongsToTheFirstKey) {
  TestService s;
  HttpAnswer first = s.rest("POST", "/api/tunnels", R"({"name":"demo"})");
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(first.jsonBody()["tunnel"]["id"], "demo");
  EXPECT_EQ(first.jsonBody()["tunnel"]["kind"], "reserved");
  EXPECT_TRUE(first.jsonBody()["tunnel"]["expiresAt"].is_null());

  // The same key gets the same tunnel back, without using up its limit.
  HttpAnswer again = s.rest("POST", "/api/tunnels", R"({"name":"demo"})");
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(again.jsonBody()["tunnel"]["id"], "demo");
  EXPECT_EQ(s.status()["tunnels"].size(), 1u);

  HttpAnswer other = s.rest("POST", "/api/tunnels", R"({"name":"demo"})", kOtherKey);
  EXPECT_EQ(other.status, 409);
  EXPECT_NE(other.jsonBody()["error"].get<std::string>().find("taken"), std::string::npos);
}

// Three tunnels exist but two belong to the listing key, so the third must not show up.
TEST(Rest, ListShowsOnlyTheKeysTunnelsWithTheirState) {
  TestService s;
  std::string mine = s.createTunnel();
  s.createTunnel(R"({"name":"named"})");
  s.createTunnel("{}", kOtherKey);
  HttpAnswer a = s.rest("GET", "/api/tunnels");
  ASSERT_EQ(a.status, 200);
  json list = a.jsonBody()["tunnels"];
  ASSERT_EQ(list.size(), 2u);
  for (const json& t : list) {
    SCOPED_TRACE(t.dump());
    for (const char* m : {"id", "url", "kind", "expiresAt", "online", "suspended"}) {
      EXPECT_TRUE(t.contains(m)) << m;
    }
    EXPECT_EQ(t["online"], false);
    EXPECT_EQ(t["suspended"], false);
  }
  // One of the two tunnels gets a client, so the second listing has to tell them apart.
  auto c = ScriptedClient::online(s, mine);
  ASSERT_TRUE(c);
  // The parsed body is kept in a variable because the loop refers into it; a temporary could be
  // gone before the first pass.
  json after = s.rest("GET", "/api/tunnels").jsonBody();
  for (const json& t : after["tunnels"]) {
    EXPECT_EQ(t["online"], t["id"] == mine);
  }
}

// Another key's tunnel is answered with 404, the same as one that is already deleted, so the
// answer does not reveal that it exists.
TEST(Rest, DeleteOnlyTheKeysOwnTunnel) {
  TestService s;
  std::string mine = s.createTunnel();
  std::string theirs = s.createTunnel("{}", kOtherKey);
  EXPECT_EQ(s.rest("DELETE", "/api/tunnels/" + theirs).status, 404);
  EXPECT_EQ(s.rest("DELETE", "/api/tunnels/" + mine).status, 200);
  EXPECT_EQ(s.rest("DELETE", "/api/tunnels/" + mine).status, 404);
  EXPECT_EQ(s.rest("GET", "/api/tunnels").jsonBody()["tunnels"].size(), 0u);
  // The other key's list still holds its tunnel, which shows that the refused delete removed
  // nothing.
  EXPECT_EQ(s.rest("GET", "/api/tunnels", "", kOtherKey).jsonBody()["tunnels"].size(), 1u);
}

TEST(Rest, ErrorAnswers) {
  devservice::Options o;
  // Naming the accepted keys turns kOtherKey, which the other tests use freely, into an unknown
  // one.
  o.keys = {kKey};
  // The tunnel created below uses up this limit, so a valid create gets 429. The creates with a
  // bad body or name still expect 400, which means the body is checked before the limit.
  o.maxTunnels = 1;
  TestService s(o);
  s.createTunnel();
  struct Case {
    std::string name, method, path, body, key;
    int status;
    std::string errorHas;
  };
  const Case cases[] = {
      {"no key", "POST", "/api/tunnels", "{}", "", 401, "Missing API key"},
      {"unknown key", "GET", "/api/tunnels", "", kOtherKey, 401, "rejected"},
      {"malformed key", "GET", "/api/tunnels", "", "bgt_short", 401, "rejected"},
      {"limit", "POST", "/api/tunnels", "{}", kKey, 429, "limit"},
      {"not an object", "POST", "/api/tunnels", "[1]", kKey, 400, "JSON object"},
      {"bad json", "POST", "/api/tunnels", "{", kKey, 400, "JSON object"},
      {"deep json", "POST", "/api/tunnels", std::string(100000, '[') + std::string(100000, ']'),
       kKey, 400, "JSON object"},
      {"bad name", "POST", "/api/tunnels", R"({"name":"-x"})", kKey, 400, "name"},
      {"name not a string", "POST", "/api/tunnels", R"({"name":5})", kKey, 400, "name"},
      {"wrong method", "PUT", "/api/tunnels", "", kKey, 405, "GET or POST"},
      {"unknown path", "GET", "/api/nothing", "", kKey, 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = s.rest(c.method, c.path, c.body, c.key);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An object without "error" gives an empty string here, which then fails the search below and
    // not the parsing.
    std::string err = a.jsonBody().value("error", "");
    EXPECT_NE(err.find(c.errorHas), std::string::npos) << err;
  }
}

// Each operation has its own injected answer, which lasts for its count, or for one request when
// none is given. It is sent before the key is checked and in place of the operation itself.
TEST(Rest, InjectedAnswersReplaceTheNextOnes) {
  TestService s;
  s.admin("/admin/next/create", {{"status", 503}, {"body", R"({"error":"off"})"}, {"count", 2}});
  s.admin("/admin/next/list", {{"status", 200}, {"body", "not json"}});
  s.admin("/admin/next/delete", {{"status", 204}, {"body", ""}});
  for (int i = 0; i < 2; ++i) {
    HttpAnswer a = s.rest("POST", "/api/tunnels", "{}", "");  // even without a key
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, R"({"error":"off"})");
  }
  // The two creates above used up the count of 2, so this third one really makes a tunnel.
  std::string id = s.createTunnel();
  HttpAnswer list = s.rest("GET", "/api/tunnels");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "not json");
  EXPECT_EQ(s.rest("DELETE", "/api/tunnels/" + id).status, 204);
  // One-shot: the real answers are back, and the injected delete deleted nothing.
  EXPECT_EQ(s.rest("GET", "/api/tunnels").jsonBody()["tunnels"].size(), 1u);
  // A 200 here shows the tunnel was still there to delete after the injected 204.
  EXPECT_EQ(s.rest("DELETE", "/api/tunnels/" + id).status, 200);
}

TEST(Rest, AdminRejectsBadArguments) {
  TestService s;
  HttpRequest r;
  r.method = "POST";
  struct Case {
    std::string path, body;
    // 400 stands for a known path with an unusable value, such as status 42 or the interim status
    // 101. 404 stands for a path that names no known operation or tunnel, even when the body is
    // valid, as with status 500 for "nothing".
    int status;
  };
  const Case cases[] = {
      {"/admin/next/create", R"({"status":42})", 400},
      {"/admin/next/create", R"({"status":101})", 400},
      {"/admin/next/nothing", R"({"status":500})", 404},
      {"/admin/config", R"({"ready":"maybe"})", 400},
      {"/admin/tunnels/tn-none/close", "{}", 404},
      {"/admin/unknown", "{}", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // One request object serves all rows: the method stays POST, while the URL and body are
    // replaced on each pass.
    r.url = s.api() + c.path;
    r.body = c.body;
    EXPECT_EQ(httpRequest(r).status, c.status);
  }
}

}  // namespace
}  // namespace bgt::test
