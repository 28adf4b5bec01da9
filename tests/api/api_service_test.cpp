// The tunnel REST API over the real HTTP client against the development
// service in-process: a create, look-up and delete round trip, and the
// service's injected answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "base/build_config.h"
#include "net/tcp.h"
#include "support/devservice_util.h"
#include "support/fixed_random.h"
#include "support/refused_port.h"

namespace bgt {
namespace {

// The User-Agent of REST requests, as written out: the build's client tag is
// the one part that a build setting chooses.
const std::string kUserAgent = std::string("burrowgate-") + build::kClientTag + "/0.1.0";

using test::FixedRandom;

// A TunnelAPI on the real client against `s`, recording its lines and waits;
// the run stops at the wait number `stopAfterSleeps`.
struct Harness {
  // Sets just the origin and the key. A test that wants a name or another key changes `opts`
  // before it calls `api()`, as ReservedName and WrongKeyIsFatal do.
  explicit Harness(const std::string& api) {
    opts.Origin = api;
    opts.Key = test::kKey;
  }

  // The hooks and the line sink capture `this`, so the harness must outlive the TunnelAPI returned
  // here and must stay at the same address meanwhile.
  TunnelAPI api() {
    TunnelAPI::Hooks hooks;
    hooks.isStopping = [this] { return stopping; };
    // Records the delay and returns at once, so the retry tests run without really waiting.
    hooks.sleep = [this](int64_t ms) {
      sleeps.push_back(ms);
      // The wait is recorded before the count is compared. With `stopAfterSleeps` at 2, the second
      // wait is still in `sleeps`, and the stop is seen after it returns.
      if (static_cast<int>(sleeps.size()) >= stopAfterSleeps) stopping = true;
    };
    // The sink gets a view, so the text is copied into an owned string that stays valid after the
    // call.
    return TunnelAPI(
        opts, *http, random, [this](std::string_view l) { lines.emplace_back(l); }, hooks);
  }

  TunnelAPIOptions opts;
  std::unique_ptr<HttpClient> http = HttpClient::curl();
  FixedRandom random;
  std::vector<std::string> lines;
  std::vector<int64_t> sleeps;
  bool stopping = false;
  // High enough that the cases here with two failures get through, yet a service that kept failing
  // would end the loop after ten waits instead of hanging the test.
  int stopAfterSleeps = 10;
};

TEST(APIService, CreateFindDeleteRoundTrip) {
  test::TestService s;
  Harness h(s.api());
  TunnelAPI api = h.api();

  auto created = api.createWithRetry();
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_TRUE(created->has_value());
  // The first dereference opens the Result and the second the optional; the two assertions above
  // make both valid.
  const TunnelInfo t = **created;
  EXPECT_EQ(t.Kind, "random");
  EXPECT_EQ(t.ConnectURL, "ws" + s.api().substr(4) + "/api/tunnels/" + t.ID + "/connect");
  EXPECT_EQ(s.status()["lastUserAgent"], kUserAgent);

  auto found = api.findExisting(t.ID);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, t.ID);
  EXPECT_EQ((*found)->URL, t.URL);
  EXPECT_EQ((*found)->ConnectURL, t.ConnectURL);
  EXPECT_EQ((*found)->Kind, "random");

  // The delete gives the caller no result to check, so the look-up that follows is what shows it
  // took effect.
  api.deleteTunnel(t.ID);
  auto gone = api.findExisting(t.ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Tunnel " + t.ID +
                                        " not found (expired, deleted, or not yours). Manage "
                                        "tunnels at " +
                                        s.api() + "/tunnels");
  EXPECT_EQ(gone.error().exitCode(), 1);
  // Checked last so that it covers the whole round trip: none of the calls above wrote a retry
  // line.
  EXPECT_TRUE(h.lines.empty());
}

TEST(APIService, ReservedName) {
  test::TestService s;
  Harness h(s.api());
  h.opts.Name = "my-app";
  TunnelAPI api = h.api();
  auto created = api.createWithRetry();
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->ID, "my-app");
  EXPECT_EQ((*created)->Kind, "reserved");
}

TEST(APIService, WrongKeyIsFatal) {
  devservice::Options o;
  o.keys = {test::kKey};
  test::TestService s(o);
  Harness h(s.api());
  // Differs from the one key in the service's options, so the real service gives the 401 here
  // rather than an injected answer.
  h.opts.Key = "bgt_not_a_key_the_service_knows";
  TunnelAPI api = h.api();
  auto created = api.createWithRetry();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            "API key rejected (401). Create a new key on your account page.");
  // The refused key must not be echoed in the message, which may end up on a terminal or in a log.
  EXPECT_EQ(created.error().message().find(h.opts.Key), std::string::npos);
}

TEST(APIService, InjectedCreateAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // How many creates get the injected answer before the service answers normally again. With 2,
    // the retry lines show 0.5s and 1.0s and the third request succeeds.
    int count;
    std::string fatal;  // empty: retried `count` times with `lines`, then created
    int code;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"503",
       503,
       "",
       1,
       "Tunnels are turned off on the server right now (503). Try again later.",
       4,
       {}},
      {"401",
       401,
       R"({"error":"who?"})",
       1,
       "API key rejected (401). Create a new key on your account page.",
       1,
       {}},
      {"429 with a limit",
       429,
       R"({"error":"Tunnel limit reached."})",
       1,
       "Tunnel limit reached. Manage tunnels at {API}/tunnels",
       1,
       {}},
      {"400", 400, R"({"error":"bad"})", 1, "Could not create a tunnel: bad", 1, {}},
      {"two passing failures",
       500,
       R"({"error":"boom"})",
       2,
       "",
       0,
       {"burrowgate: could not create a tunnel (boom); retrying in 0.5s",
        "burrowgate: could not create a tunnel (boom); retrying in 1.0s"}},
      {"an answer that is not JSON",
       502,
       "<html>bad gateway</html>",
       1,
       "",
       0,
       {"burrowgate: could not create a tunnel (HTTP 502); retrying in 0.5s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps injected answers and created tunnels from reaching the
    // next one.
    test::TestService s;
    test::HttpAnswer injected =
        s.admin("/admin/next/create", {{"status", c.status}, {"body", c.body}, {"count", c.count}});
    // If the injection failed, the create would meet normal answers and the case would test
    // something else, so it ends here with the admin answer as the reason.
    ASSERT_EQ(injected.status, 200) << injected.body;
    Harness h(s.api());
    TunnelAPI api = h.api();
    auto created = api.createWithRetry();
    if (!c.fatal.empty()) {
      ASSERT_FALSE(created.ok());
      std::string want = c.fatal;
      // The service's address is known only at run time, so the table holds a placeholder. 5 is
      // the length of "{API}"; texts without it stay as they are.
      if (auto at = want.find("{API}"); at != std::string::npos) want.replace(at, 5, s.api());
      EXPECT_EQ(created.error().message(), want);
      EXPECT_EQ(created.error().exitCode(), c.code);
      EXPECT_TRUE(h.lines.empty());
      continue;
    }
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_TRUE(created->has_value());
    EXPECT_FALSE((*created)->ID.empty());
    EXPECT_EQ(h.lines, c.lines);
  }
}

TEST(APIService, InjectedListAnswers) {
  test::TestService s;
  ASSERT_EQ(s.admin("/admin/next/list", {{"status", 404}, {"body", R"({"error":"gone")"}}).status,
            200);
  Harness h(s.api());
  TunnelAPI api = h.api();
  auto found = api.findExisting("tn-x");
  ASSERT_FALSE(found.ok());
  // A cut JSON body has no "error" member.
  EXPECT_EQ(found.error().message(), "Could not look up tunnel tn-x: HTTP 404");
}

TEST(APIService, UnreachableServiceIsRetriedUntilStopped) {
  test::RefusedPort refused;
  const std::string origin = "http://127.0.0.1:" + refused.str();
  Harness h(origin);
  // The first wait is 0.5s and the second 1.0s; the stop is set during the second, so no third
  // attempt adds a line.
  h.stopAfterSleeps = 2;
  TunnelAPI api = h.api();
  auto created = api.createWithRetry();
  // Being stopped is not an error: the Result is ok and holds an empty optional, which callers
  // must tell apart from a created tunnel.
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->has_value());
  EXPECT_EQ(h.lines,
            (std::vector<std::string>{
                "burrowgate: cannot reach " + origin + " (connection refused); retrying in 0.5s",
                "burrowgate: cannot reach " + origin + " (connection refused); retrying in 1.0s",
            }));
}

}  // namespace
}  // namespace bgt
