// The tunnel REST API over a scripted HTTP client: what each answer to the
// create and list requests leads to, the retry lines and their delays, the
// fatal messages and codes, the request shapes and stopping; and the reading
// of list answers and the texts of refused ones.

#include "api/api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/format.h"
#include "support/fixed_random.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// Starts with "bgt_" like the keys that the ErrorField cases expect to be redacted; one of those
// cases spells out this same key.
constexpr const char* kKey = "bgt_fake_key_0123456789";
constexpr const char* kAPI = "http://api.test";
// The User-Agent of REST requests, as written out: the build's client tag is
// the one part that a build setting chooses.
const std::string kUserAgent = std::string("burrowgate-") + build::kClientTag + "/0.1.0";

using test::FixedRandom;

// Answers requests from a script, in order, and keeps the requests.
class ScriptedHttp : public HttpClient {
 public:
  // With `answer` empty, `Do` returns a refused connection. `during` may be empty too, and `Do`
  // tests it before calling.
  struct Step {
    std::optional<HttpResponse> answer;  // none: the request gets no answer
    std::function<void()> during;        // runs while the request is under way
  };

  void answer(int status, std::string body) { steps_.push_back({HttpResponse{status, body}, {}}); }
  void noAnswer() { steps_.push_back({std::nullopt, {}}); }
  void add(Step s) { steps_.push_back(std::move(s)); }

  // Stores the request before looking at the script, so requests that get no answer, or that were
  // not scripted, also show up in `requests`.
  Result<HttpResponse> Do(const HttpRequest& req) override {
    requests.push_back(req);
    // A request beyond the script fails the test but still returns an error, since gtest's fatal
    // assertions cannot be used in a function that returns a value. The code under test then goes
    // on as after a failed request.
    if (next_ >= steps_.size()) {
      ADD_FAILURE() << "unscripted request " << req.Method << " " << req.URL;
      return Error("unscripted").wrap(req.Method, ErrorKind::Request);
    }
    // `s` refers into `steps_`, so a `during` callback must not add steps: growth of the vector
    // could leave the reference dangling.
    const Step& s = steps_[next_++];
    // Runs after the request is recorded and before its answer is returned, which lets a test
    // change state, such as `stopping`, in mid-request.
    if (s.during) s.during();
    if (!s.answer) {
      // Builds two layers: the cause "connection refused" of kind Refused, inside an outer error
      // that names the method and URL. RequestShapes and the retry lines expect the inner text
      // alone.
      return Error("connection refused", ErrorKind::Refused)
          .wrap(fmt("%s %q", req.Method, req.URL), ErrorKind::Request);
    }
    return *s.answer;
  }

  std::vector<HttpRequest> requests;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// A TunnelAPI over the scripted client with recording hooks. By default the
// run stops at the first retry wait, so a case that retries ends there.
struct Harness {
  // The value reaches the delay calculation through FixedRandom. At 0 the first delay is 500 ms;
  // at 0.468 it is 734 ms.
  explicit Harness(double random = 0) : random(random) {}

  // The hooks hold `this`, so the harness has to outlive the returned object. Tests change `opts`
  // before this call.
  TunnelAPI api() {
    TunnelAPI::Hooks hooks;
    hooks.isStopping = [this] { return stopping; };
    // No real waiting: the delay is recorded, and the stop flag is raised once enough waits have
    // been seen. The loop under test notices it after the hook returns.
    hooks.sleep = [this](int64_t ms) {
      sleeps.push_back(ms);
      if (static_cast<int>(sleeps.size()) >= stopAfterSleeps) stopping = true;
    };
    return TunnelAPI(
        opts, http, random, [this](std::string_view l) { lines.emplace_back(l); }, hooks);
  }

  // No output may name the key.
  void expectNoKey() const {
    for (const std::string& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  }

  // Built by a lambda that is called at once, so that the two fields are set by name and the
  // others keep their defaults.
  TunnelAPIOptions opts = [] {
    TunnelAPIOptions o;
    o.Origin = kAPI;
    o.Key = kKey;
    return o;
  }();
  ScriptedHttp http;
  FixedRandom random;
  std::vector<std::string> lines;
  std::vector<int64_t> sleeps;
  bool stopping = false;
  // With 1, a failed request is followed by one line and one wait and then the loop ends. Tests
  // that need several attempts raise it, up to 100 where the script is meant to finish first.
  int stopAfterSleeps = 1;
};

// What a call came back with: a tunnel, a fatal error, or neither.
struct Outcome {
  // When the run was stopped, the tunnel is empty, `fatal` is "" and `code` is 0, so tests for
  // stopping check the tunnel and `fatal` together.
  std::optional<TunnelInfo> tunnel;
  std::string fatal;
  int code = 0;
};

// Flattens the nested result for the checks. An error of a kind other than Fatal fails the test
// here, because passing failures are to be retried inside the loop and not handed to the caller.
Outcome outcomeOf(const Result<std::optional<TunnelInfo>>& r) {
  Outcome o;
  if (!r.ok()) {
    EXPECT_TRUE(r.error().is(ErrorKind::Fatal)) << r.error().message();
    o.fatal = r.error().message();
    o.code = r.error().exitCode();
  } else {
    // The Result's value is itself an optional, which is empty when the loop was stopped.
    o.tunnel = *r;
  }
  return o;
}

// The fatal assertion guards the dereferences below. It leaves this helper only, so the calling
// test still runs its remaining checks.
void expectTunnel(const std::optional<TunnelInfo>& got, const TunnelInfo& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, want.ID);
  EXPECT_EQ(got->URL, want.URL);
  EXPECT_EQ(got->ConnectURL, want.ConnectURL);
  EXPECT_EQ(got->Kind, want.Kind);
}

const char* const kKeyRejected = "API key rejected (401). Create a new key on your account page.";
const char* const kTurnedOff =
    "Tunnels are turned off on the server right now (503). Try again later.";

// What the loop makes of an answer: a tunnel, a fatal end, or a retry with
// `retryLine` (when neither of the others is set).
struct Want {
  // At most one of `tunnel`, `fatal` and `retryLine` is filled, which is why the three builders
  // below are used instead of setting fields by hand.
  std::optional<TunnelInfo> tunnel;
  std::string fatal;
  int code = 0;
  std::string retryLine;
};
Want gives(const TunnelInfo& t) { return Want{t, "", 0, ""}; }
Want ends(const std::string& message, int code) { return Want{std::nullopt, message, code, ""}; }
Want retries(const std::string& line) { return Want{std::nullopt, "", 0, line}; }

// One answer to a request and what the loop makes of it.
struct DecisionCase {
  const char* name;
  int status;
  std::string body;
  Want want;
};

// Looks at the tunnel first, then at the fatal text, and takes what is left as a retry. A `Want`
// with neither would therefore be compared with an empty retry line and fail.
void runDecision(const Want& c, Outcome got, const Harness& h) {
  if (c.tunnel) {
    expectTunnel(got.tunnel, *c.tunnel);
    EXPECT_TRUE(h.lines.empty());
  } else if (!c.fatal.empty()) {
    EXPECT_FALSE(got.tunnel.has_value());
    EXPECT_EQ(got.fatal, c.fatal);
    EXPECT_EQ(got.code, c.code);
    EXPECT_TRUE(h.lines.empty());
  } else {
    // Retried: one line, one wait, and the stop during the wait ends the loop
    // with neither tunnel nor error.
    EXPECT_FALSE(got.tunnel.has_value());
    EXPECT_EQ(got.fatal, "");
    EXPECT_EQ(h.lines, std::vector<std::string>{c.retryLine});
    // 500 ms is the first delay with the harness's default random value of 0. The single entry
    // also shows that the loop did not go on after the stop.
    EXPECT_EQ(h.sleeps, std::vector<int64_t>{500});
  }
  // Covers the retry lines. Fatal texts are held to exact strings above, so a key in one of them
  // would already have failed.
  h.expectNoKey();
}

TEST(CreateWithRetry, DecidesByAnswer) {
  const std::string created =
      R"({"tunnel":{"id":"tn-1","url":"https://tn-1.t.example","kind":"random"},)"
      R"("connectUrl":"wss://api.test/api/tunnels/tn-1/connect"})";
  const TunnelInfo made{"tn-1", "https://tn-1.t.example", "wss://api.test/api/tunnels/tn-1/connect",
                        "random"};
  // The text in brackets is the service's error text, or "HTTP " and the status when there is
  // none. The delay is fixed at 0.5s because each case ends in its first wait.
  auto retry = [](const std::string& text) {
    return retries("burrowgate: could not create a tunnel (" + text + "); retrying in 0.5s");
  };
  // The status is judged before the body. A 201 needs a `tunnel` object and a non-empty text
  // `connectUrl`, or it is retried. 401 and 503 end the run with fixed texts, 429 ends it only if
  // the error mentions a limit in any case, and the other 4xx answers end it with the service's
  // text. The rest, including 200 and 302, is retried.
  const std::vector<DecisionCase> cases = {
      {"created", 201, created, gives(made)},
      {"reserved kind", 201,
       R"({"tunnel":{"id":"r","url":"https://r.t","kind":"reserved"},"connectUrl":"wss://c"})",
       gives(TunnelInfo{"r", "https://r.t", "wss://c", "reserved"})},
      {"kind must be exactly reserved", 201,
       R"({"tunnel":{"id":"r","url":"u","kind":"Reserved"},"connectUrl":"wss://c"})",
       gives(TunnelInfo{"r", "u", "wss://c", "random"})},
      {"member names in any case", 201,
       R"({"TUNNEL":{"Id":"x","URL":"u","KIND":"reserved"},"ConnectURL":"wss://c"})",
       gives(TunnelInfo{"x", "u", "wss://c", "reserved"})},
      {"wrong member types are left empty, the rest taken", 201,
       R"({"tunnel":{"id":7,"url":"u","kind":["reserved"]},"connectUrl":"wss://c","extra":1})",
       gives(TunnelInfo{"", "u", "wss://c", "random"})},
      {"the last of duplicate members wins", 201,
       R"({"tunnel":{"id":"a","id":"b"},"connectUrl":"wss://1","connectUrl":"wss://2"})",
       gives(TunnelInfo{"b", "", "wss://2", "random"})},
      {"201 without connectUrl", 201, R"({"tunnel":{"id":"x"}})", retry("HTTP 201")},
      {"201 without connectUrl names the error member", 201,
       R"({"tunnel":{"id":"x"},"error":"half done"})", retry("half done")},
      {"201 with an empty connectUrl", 201, R"({"tunnel":{"id":"x"},"connectUrl":""})",
       retry("HTTP 201")},
      {"201 with a connectUrl that is not text", 201, R"({"tunnel":{"id":"x"},"connectUrl":5})",
       retry("HTTP 201")},
      {"201 with a null tunnel", 201, R"({"tunnel":null,"connectUrl":"wss://c"})",
       retry("HTTP 201")},
      {"201 with a tunnel that is not an object", 201, R"({"tunnel":"x","connectUrl":"wss://c"})",
       retry("HTTP 201")},
      {"201 that is not JSON", 201, "<html>created</html>", retry("HTTP 201")},
      {"201 cut short", 201, created.substr(0, created.size() - 1), retry("HTTP 201")},
      {"200 is not a success", 200, created, retry("HTTP 200")},
      {"401", 401, R"({"error":"no"})", ends(kKeyRejected, 1)},
      {"503", 503, "", ends(kTurnedOff, 4)},
      {"429 with a limit", 429, R"({"error":"Tunnel LIMIT reached (3 of 3)."})",
       ends("Tunnel LIMIT reached (3 of 3). Manage tunnels at http://api.test/tunnels", 1)},
      {"429 without a body", 429, "", retry("HTTP 429")},
      {"429 without a limit", 429, R"({"error":"slow down"})", retry("slow down")},
      {"404 without an error member", 404, "", ends("Could not create a tunnel: HTTP 404", 1)},
      {"400 with an error text", 400, R"({"error":"bad name"})",
       ends("Could not create a tunnel: bad name", 1)},
      {"499", 499, R"({"error":42})", ends("Could not create a tunnel: 42", 1)},
      {"an empty error text", 409, R"({"error":""})",
       ends("Could not create a tunnel: HTTP 409", 1)},
      {"302", 302, "", retry("HTTP 302")},
      {"500", 500, "", retry("HTTP 500")},
      {"502 names the error member", 502, R"({"error":"upstream down"})", retry("upstream down")},
      {"504", 504, "gateway", retry("HTTP 504")},
      {"1xx", 102, "", retry("HTTP 102")},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness resets the script, the lines and the stop flag, which a retry case leaves
    // set.
    Harness h;
    // One answer is scripted, so a second request would fail the case as unscripted even before
    // the count below is checked.
    h.http.answer(c.status, c.body);
    TunnelAPI api = h.api();
    runDecision(c.want, outcomeOf(api.createWithRetry()), h);
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(h.http.requests.size(), 1u);
    EXPECT_EQ(h.http.requests[0].Method, "POST");
    EXPECT_EQ(h.http.requests[0].URL, "http://api.test/api/tunnels");
    // Without a name in the options the body is an empty JSON object, not an absent body;
    // NameAsksForAReservedTunnel shows the other form.
    EXPECT_EQ(h.http.requests[0].Body, std::optional<std::string>("{}"));
  }
}

TEST(CreateWithRetry, AnHttpsAPIAcceptsOnlyAnEncryptedControlAddress) {
  struct Case {
    const char* name;
    std::string connectURL;
    bool refused;
  };
  // The API here is https, so a control address must use wss. Letter case does not matter for the
  // scheme, and an address without a scheme is refused like a plain one.
  const std::vector<Case> cases = {
      {"wss", "wss://api.test/c", false},  {"wss in capitals", "WSS://api.test/c", false},
      {"ws", "ws://api.test/c", true},     {"http", "http://api.test/c", true},
      {"no scheme", "//api.test/c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.opts.Origin = "https://api.test";
    // The address is pasted into the JSON unescaped, which works because no case contains a quote
    // or a backslash.
    h.http.answer(201, R"({"tunnel":{"id":"tn-1","url":"u","kind":"random"},"connectUrl":")" +
                           c.connectURL + R"("})");
    // Answers the DELETE that follows a refused address. For an accepted address it stays unused,
    // and the request count of 1 confirms that.
    h.http.answer(204, "");
    TunnelAPI api = h.api();
    Outcome got = outcomeOf(api.createWithRetry());
    if (!c.refused) {
      ASSERT_TRUE(got.tunnel.has_value());
      EXPECT_EQ(got.tunnel->ConnectURL, c.connectURL);
      EXPECT_EQ(h.http.requests.size(), 1u);
      continue;
    }
    EXPECT_FALSE(got.tunnel.has_value());
    // The run ends instead of retrying, and the message names the address but not the key.
    EXPECT_EQ(got.fatal, "The service named a control address that is not encrypted (" +
                             c.connectURL +
                             "); the API key is only sent over wss when the API is https.");
    EXPECT_EQ(got.code, 1);
    // The tunnel it made is not left behind.
    ASSERT_EQ(h.http.requests.size(), 2u);
    EXPECT_EQ(h.http.requests[1].Method, "DELETE");
    EXPECT_EQ(h.http.requests[1].URL, "https://api.test/api/tunnels/tn-1");
  }
}

// The answer says "random" on purpose, yet the result is expected to be "reserved": once a name
// was asked for, the name decides the kind and not the service's `kind` member.
TEST(CreateWithRetry, NameAsksForAReservedTunnel) {
  Harness h;
  h.opts.Name = "my-app";
  h.http.answer(201,
                R"({"tunnel":{"id":"my-app","url":"u","kind":"random"},"connectUrl":"wss://c"})");
  TunnelAPI api = h.api();
  Outcome got = outcomeOf(api.createWithRetry());
  expectTunnel(got.tunnel, TunnelInfo{"my-app", "u", "wss://c", "reserved"});
  ASSERT_EQ(h.http.requests.size(), 1u);
  EXPECT_EQ(h.http.requests[0].Body, std::optional<std::string>(R"({"name":"my-app"})"));
}

TEST(CreateWithRetry, RetriesWithGrowingDelaysUntilCreated) {
  // The first delay is 500 ms times 1.468, which is 734 ms, and each later one doubles: 1468 and
  // 2936. The lines show them rounded to a tenth of a second, as 0.7s, 1.5s and 2.9s.
  Harness h(0.468);
  // Far above the three waits expected, so the loop ends by the 201 and not by the stop.
  h.stopAfterSleeps = 100;
  h.http.noAnswer();
  h.http.answer(500, "");
  h.http.answer(429, R"({"error":"busy"})");
  h.http.answer(201, R"({"tunnel":{"id":"t","url":"u","kind":"random"},"connectUrl":"wss://c"})");
  TunnelAPI api = h.api();
  Outcome got = outcomeOf(api.createWithRetry());
  expectTunnel(got.tunnel, TunnelInfo{"t", "u", "wss://c", "random"});
  EXPECT_EQ(h.sleeps, (std::vector<int64_t>{734, 1468, 2936}));
  // A request without an answer reads "cannot reach" and names the origin. One that was answered
  // reads "could not create a tunnel" with the error text or the status.
  EXPECT_EQ(h.lines,
            (std::vector<std::string>{
                "burrowgate: cannot reach http://api.test (connection refused); retrying in 0.7s",
                "burrowgate: could not create a tunnel (HTTP 500); retrying in 1.5s",
                "burrowgate: could not create a tunnel (busy); retrying in 2.9s",
            }));
  h.expectNoKey();
}

// Both calls use the same object. If the attempt count lived on between them, the second call's
// wait would be 1000 ms instead of 500.
TEST(CreateWithRetry, EachCallCountsItsAttemptsFromZero) {
  Harness h;
  h.stopAfterSleeps = 100;
  h.http.noAnswer();
  h.http.answer(201, R"({"tunnel":{"id":"a"},"connectUrl":"wss://c"})");
  h.http.noAnswer();
  h.http.answer(201, R"({"tunnel":{"id":"b"},"connectUrl":"wss://c"})");
  TunnelAPI api = h.api();
  ASSERT_TRUE(api.createWithRetry().ok());
  ASSERT_TRUE(api.createWithRetry().ok());
  EXPECT_EQ(h.sleeps, (std::vector<int64_t>{500, 500}));
}

TEST(CreateWithRetry, Stopping) {
  // Stopped before the first request: nothing is sent.
  {
    Harness h;
    // No answer is scripted, so a request sent in spite of the stop would fail the test on its
    // own.
    h.stopping = true;
    TunnelAPI api = h.api();
    Outcome got = outcomeOf(api.createWithRetry());
    EXPECT_FALSE(got.tunnel.has_value());
    EXPECT_EQ(got.fatal, "");
    EXPECT_TRUE(h.http.requests.empty());
  }
  // Stopped during a wait after no answer: the wait ends the loop.
  {
    Harness h;
    // The default `stopAfterSleeps` of 1 raises the stop in the first wait, and the single request
    // shows that the flag is checked again before the next attempt.
    h.http.noAnswer();
    TunnelAPI api = h.api();
    Outcome got = outcomeOf(api.createWithRetry());
    EXPECT_FALSE(got.tunnel.has_value());
    EXPECT_EQ(got.fatal, "");
    EXPECT_EQ(h.http.requests.size(), 1u);
  }
  // Stopped while the request is under way: its tunnel is still returned, so
  // that the run can delete it.
  {
    Harness h;
    // The stop is set before the 201 comes back, so this pins the order: a usable answer is
    // returned first, even though the loop would not start another request.
    h.http.add({HttpResponse{201, R"({"tunnel":{"id":"late"},"connectUrl":"wss://c"})"},
                [&] { h.stopping = true; }});
    TunnelAPI api = h.api();
    Outcome got = outcomeOf(api.createWithRetry());
    ASSERT_TRUE(got.tunnel.has_value());
    EXPECT_EQ(got.tunnel->ID, "late");
  }
}

TEST(FindExisting, DecidesByAnswer) {
  // The entries are raw JSON text, so a case can put in items that are not objects or leave the
  // list empty.
  auto list = [](const std::string& entries) { return R"({"tunnels":[)" + entries + "]}"; };
  const std::string abc = R"({"id":"tn-abc","url":"https://tn-abc.t","kind":"random"})";
  // List entries carry no connect address. The expected one is derived from the origin, with http
  // turned into ws, and the tunnel's id.
  const TunnelInfo found{"tn-abc", "https://tn-abc.t", "ws://api.test/api/tunnels/tn-abc/connect",
                         "random"};
  const std::string notFound =
      "Tunnel tn-abc not found (expired, deleted, or not yours). Manage tunnels at "
      "http://api.test/tunnels";
  auto retry = [](const std::string& text) {
    return retries("burrowgate: could not look up the tunnel (" + text + "); retrying in 0.5s");
  };
  // Differs from the create table in several ways: any 2xx with a list counts as success, 429 is
  // retried even if it mentions a limit, and a readable list without the id ends the run. A body
  // without a usable list is retried, since it does not show that the tunnel is gone.
  const std::vector<DecisionCase> cases = {
      {"listed", 200, list(abc), gives(found)},
      {"reserved", 200, list(R"({"id":"tn-abc","url":"u","kind":"reserved","online":true})"),
       gives(TunnelInfo{"tn-abc", "u", found.ConnectURL, "reserved"})},
      {"any 2xx", 204, list(abc), gives(found)},
      {"the first of two with the id", 200,
       list(R"({"id":"tn-abc","url":"first"},{"id":"tn-abc","url":"second"})"),
       gives(TunnelInfo{"tn-abc", "first", found.ConnectURL, "random"})},
      {"entries that are not objects are passed over", 200, list("5,null,\"tn-abc\"," + abc),
       gives(found)},
      {"member names in any case", 200, R"({"Tunnels":[{"ID":"tn-abc","Url":"u"}]})",
       gives(TunnelInfo{"tn-abc", "u", found.ConnectURL, "random"})},
      {"the match is exact", 200, list(R"({"id":"TN-ABC"},{"id":"tn-abc "})"), ends(notFound, 1)},
      {"empty list", 200, list(""), ends(notFound, 1)},
      {"no list", 200, "{}", retry("HTTP 200")},
      {"null list", 200, R"({"tunnels":null})", retry("HTTP 200")},
      {"a list that is not a list", 200, R"({"tunnels":{"id":"tn-abc"}})", retry("HTTP 200")},
      {"not JSON", 200, "tunnels", retry("HTTP 200")},
      {"401", 401, list(abc), ends(kKeyRejected, 1)},
      {"503", 503, "", ends(kTurnedOff, 4)},
      {"404", 404, "", ends("Could not look up tunnel tn-abc: HTTP 404", 1)},
      {"400 with an error text", 400, R"({"error":"bad"})",
       ends("Could not look up tunnel tn-abc: bad", 1)},
      {"429 is retried, also with a limit", 429, R"({"error":"rate limit"})", retry("rate limit")},
      {"500", 500, "", retry("HTTP 500")},
      {"302", 302, list(abc), retry("HTTP 302")},
      {"1xx", 100, "", retry("HTTP 100")},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.http.answer(c.status, c.body);
    TunnelAPI api = h.api();
    // The id is the same for the whole table; the cases vary what the service answers.
    runDecision(c.want, outcomeOf(api.findExisting("tn-abc")), h);
    ASSERT_EQ(h.http.requests.size(), 1u);
    EXPECT_EQ(h.http.requests[0].Method, "GET");
    // The look-up fetches the whole collection and searches it for the id, so the id does not
    // appear in the URL.
    EXPECT_EQ(h.http.requests[0].URL, "http://api.test/api/tunnels");
    EXPECT_FALSE(h.http.requests[0].Body.has_value());
  }
}

TEST(FindExisting, DerivesTheConnectURLFromTheOrigin) {
  struct Case {
    std::string api;
    std::string id;
    std::string want;
  };
  // The scheme changes from http to ws or from https to wss, while the port and the IPv6 brackets
  // are kept. The id is escaped as a path segment: "a/b" gives "a%2Fb", so an id cannot add a
  // segment, query or fragment.
  const std::vector<Case> cases = {
      {"http://10.0.0.5:81", "tn-abc", "ws://10.0.0.5:81/api/tunnels/tn-abc/connect"},
      {"https://api.example", "tn-abc", "wss://api.example/api/tunnels/tn-abc/connect"},
      {"http://[::1]:8080", "tn-abc", "ws://[::1]:8080/api/tunnels/tn-abc/connect"},
      {"https://api.example", "a/b?c#d e%",
       "wss://api.example/api/tunnels/a%2Fb%3Fc%23d%20e%25/connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api + " " + c.id);
    Harness h;
    h.opts.Origin = c.api;
    // Building the entry with the JSON library quotes the id properly, whatever characters a case
    // uses.
    nlohmann::json entry = {{"id", c.id}, {"url", "u"}};
    // The braces around `entry` make the one-element list that the look-up searches.
    h.http.answer(200, nlohmann::json{{"tunnels", {entry}}}.dump());
    TunnelAPI api = h.api();
    Outcome got = outcomeOf(api.findExisting(c.id));
    ASSERT_TRUE(got.tunnel.has_value());
    EXPECT_EQ(got.tunnel->ConnectURL, c.want);
    // `at` throws if no request was made, where plain indexing would be undefined behaviour.
    EXPECT_EQ(h.http.requests.at(0).URL, c.api + "/api/tunnels");
  }
}

TEST(FindExisting, RetriesWithoutAnAnswerAndStopsDuringTheWait) {
  Harness h;
  // Two waits are needed to see that the delay grows from 500 to 1000 ms although the two failures
  // differ in kind: first no answer, then a 500. The stop in the second wait prevents a third
  // request.
  h.stopAfterSleeps = 2;
  h.http.noAnswer();
  h.http.answer(500, R"({"error":"db down"})");
  TunnelAPI api = h.api();
  Outcome got = outcomeOf(api.findExisting("tn-abc"));
  EXPECT_FALSE(got.tunnel.has_value());
  EXPECT_EQ(got.fatal, "");
  EXPECT_EQ(h.sleeps, (std::vector<int64_t>{500, 1000}));
  EXPECT_EQ(h.lines,
            (std::vector<std::string>{
                "burrowgate: cannot reach http://api.test (connection refused); retrying in 0.5s",
                "burrowgate: could not look up the tunnel (db down); retrying in 1.0s",
            }));
}

TEST(TunnelAPI, RequestShapes) {
  Harness h;
  // An unusual status that must come back as an ok Result with its body: `api` hands on any answer
  // and leaves the judging to its callers.
  h.http.answer(418, "short and stout");
  h.http.noAnswer();
  TunnelAPI api = h.api();

  Result<HttpResponse> r = api.api("PATCH", "/api/x", std::string(R"({"a":1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 418);
  EXPECT_EQ(r->Body, "short and stout");

  // No answer: the cause alone, without the method and URL.
  Result<HttpResponse> failed = api.api("GET", "/api/y", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "connection refused");
  // The kind is that of the inner cause, although the scripted client wrapped it as Request, so
  // callers can tell a refused connection from other failures.
  EXPECT_TRUE(failed.error().is(ErrorKind::Refused));

  // One expected set serves both requests, the PATCH with a body and the GET without one.
  const HeaderPairs want = {
      {"Authorization", std::string("Bearer ") + kKey},
      {"Content-Type", "application/json"},
      {"User-Agent", kUserAgent},
  };
  ASSERT_EQ(h.http.requests.size(), 2u);
  const HttpRequest& sent = h.http.requests[0];
  EXPECT_EQ(sent.Method, "PATCH");
  EXPECT_EQ(sent.URL, "http://api.test/api/x");
  EXPECT_EQ(sent.Headers, want);
  EXPECT_EQ(sent.Body, std::optional<std::string>(R"({"a":1})"));
  EXPECT_EQ(sent.Timeout, 20s);
  // 4 MiB, or 4194304 bytes, as the cap on the answer's size; the delete below uses a much smaller
  // one.
  EXPECT_EQ(sent.MaxBody, 4u * 1024 * 1024);
  // Content-Type goes also on a request without a body.
  EXPECT_EQ(h.http.requests[1].Headers, want);
  EXPECT_FALSE(h.http.requests[1].Body.has_value());
}

TEST(TunnelAPI, DeleteIsQuietAndBounded) {
  Harness h;
  // The two scripted steps serve the first and the third delete: one gets no answer, the other a
  // 500. Neither may write a line or be retried.
  h.http.noAnswer();
  h.http.answer(500, "whatever");
  TunnelAPI api = h.api();
  api.deleteTunnel("a b/c");
  api.deleteTunnel("");  // no request at all: never a DELETE of the collection
  api.deleteTunnel("tn-1");
  EXPECT_TRUE(h.lines.empty());
  // Three calls but two requests: the empty id sends nothing. A retry would show up here as well.
  ASSERT_EQ(h.http.requests.size(), 2u);
  const HttpRequest& sent = h.http.requests[0];
  EXPECT_EQ(sent.Method, "DELETE");
  // The space and the slash are escaped, so the id stays one path segment and the DELETE cannot
  // hit a different path.
  EXPECT_EQ(sent.URL, "http://api.test/api/tunnels/a%20b%2Fc");
  // Unlike the requests made through `api`, a delete sends no Content-Type.
  EXPECT_EQ(sent.Headers, (HeaderPairs{{"Authorization", std::string("Bearer ") + kKey},
                                       {"User-Agent", kUserAgent}}));
  EXPECT_FALSE(sent.Body.has_value());
  // A shorter limit than the 20 seconds of `api`, with at most 64 KiB of answer read, so clean-up
  // cannot hold up the caller for long.
  EXPECT_EQ(sent.Timeout, 5s);
  EXPECT_EQ(sent.MaxBody, 65536u);
  EXPECT_EQ(h.http.requests[1].URL, "http://api.test/api/tunnels/tn-1");
}

TEST(ErrorField, Table) {
  struct Case {
    const char* body;
    std::string want;
  };
  // Text is taken as it is, numbers are printed in short form (42.0 as 42), and objects and lists
  // are written back as JSON. A null, a missing member, a top level that is not an object and
  // unreadable JSON all give "", so callers fall back to the status. 1e400 does not fit a double
  // and makes the whole body unreadable. Inside a nested object a control character stays in its
  // escaped form and needs no replacement.
  const std::vector<Case> cases = {
      {R"({"error":"quota used up"})", "quota used up"},
      {R"({"error":42})", "42"},
      {R"({"error":-1.5})", "-1.5"},
      {R"({"error":42.0})", "42"},
      {R"({"error":1e21})", "1e+21"},
      {R"({"error":""})", ""},
      {R"({"error":true})", "true"},
      {R"({"error":false})", "false"},
      {R"({"error":null})", ""},
      {R"({"error":{"code":"x","n":[1,2]}})", R"({"code":"x","n":[1,2]})"},
      {R"({"error":["a","b<&>"]})", R"(["a","b<&>"])"},
      {R"({"ERROR":"any case"})", "any case"},
      {R"({"error":"first","Error":"last"})", "last"},
      {R"({"message":"no error member"})", ""},
      {R"(["error"])", ""},
      {R"("error")", ""},
      {"", ""},
      {"not json", ""},
      {R"({"error":"cut)", ""},
      {R"({"error":1e400})", ""},
      {R"({"error":"caf\u00e9 \ud83d\ude00"})", "café 😀"},
      // Control characters from the service never reach the terminal.
      {R"({"error":"red\u001b[31m\r\nforged line\u0085\u007f\ttab"})",
       "red\uFFFD[31m\uFFFD\uFFFDforged line\uFFFD\uFFFD\uFFFDtab"},
      {R"({"error":{"x":"\u0007"}})", R"({"x":"\u0007"})"},
      // A service that echoes the key does not get it shown.
      {R"({"error":"key bgt_fake_key_0123456789 unknown"})", "key bgt_[redacted] unknown"},
      {R"({"error":{"offered":"key.bgt_x-y_z"}})", R"({"offered":"key.bgt_[redacted]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The replacement is by character, not by byte: U+0085 takes two bytes in UTF-8 but yields one
    // U+FFFD. Redaction keeps "bgt_" and swallows the hyphens and underscores after it, so
    // "bgt_x-y_z" leaves no tail.
    EXPECT_EQ(errorField(c.body), c.want);
  }
}

TEST(ErrorField, DeepNestingReadsAsNoObject) {
  // The document is valid JSON with a good error text in front, and it is still given up as a
  // whole: a body nested 100000 deep could exhaust the stack of a recursive reader.
  std::string deep =
      R"({"error":"x","more":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(errorField(deep), "");
  // Brackets inside strings do not count.
  std::string inString = R"({"error":")" + std::string(1000, '[') + R"("})";
  // 1000 brackets as text come back unchanged, so the depth check has to know when it is inside a
  // string.
  EXPECT_EQ(errorField(inString), std::string(1000, '['));
  // A moderate depth is fine.
  std::string moderate =
      R"({"error":"x","more":)" + std::string(30, '[') + std::string(30, ']') + "}";
  EXPECT_EQ(errorField(moderate), "x");
}

TEST(RefusalText, Table) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A 401 replaces the service's text with a fixed one and adds the hint. The others show the
  // error text followed by the status, or the status alone when there is no text. Control
  // characters are replaced here too, so the newline in the last case cannot start a forged line.
  const Case cases[] = {
      {401, R"({"error":"API key rejected."})",
       "API key rejected (401). Use option 5 to change it."},
      {404, R"({"error":"Tunnel x not found."})", "Tunnel x not found. (HTTP 404)"},
      {409, R"({"ERROR":"taken"})", "taken (HTTP 409)"},
      {500, "<html>oops</html>", "HTTP 500"},
      {400, R"({"error":""})", "HTTP 400"},
      {204, "", "HTTP 204"},
      {503, "{\"error\":\"line\\nbreak\\u001b[2J\"}", "line\ufffdbreak\ufffd[2J (HTTP 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The hint is passed for all cases but expected in the 401 text alone.
    EXPECT_EQ(refusalText(c.status, c.body, "Use option 5 to change it."), c.want);
  }
}

TEST(ReadTunnelList, Table) {
  struct Case {
    const char* name;
    std::string body;
    // Keeps 0 apart from -1: an account without tunnels is a good answer, an unreadable one is
    // not.
    int want;  // tunnels read, or -1 for an unreadable answer
  };
  const std::string two =
      R"({"tunnels":[{"id":"a","url":"http://a.t.localhost","kind":"reserved","online":false,)"
      R"("suspended":false},{"id":"b","url":"http://b.t.localhost","kind":"reserved",)"
      R"("online":false,"suspended":false}]})";
  // 100 levels are already too many here, and they sit in a member the reader does not otherwise
  // use, so the depth limit holds for the whole body.
  const std::string deep =
      R"({"tunnels":[{"id":"a","x":)" + std::string(100, '[') + std::string(100, ']') + "}]}";
  // A missing or null `tunnels` reads as an empty list, where `findExisting` would retry. Null
  // members and unknown ones are accepted, but one member of the wrong type makes the whole answer
  // unreadable instead of dropping that entry.
  const Case cases[] = {
      {"two", two, 2},
      {"no tunnels member", "{}", 0},
      {"null tunnels", R"({"tunnels":null})", 0},
      {"unknown members", R"({"tunnels":[{"id":"a","colour":"red"}],"more":1})", 1},
      {"null members", R"({"tunnels":[{"id":null,"expiresAt":null,"online":null}]})", 1},
      {"not JSON", "<html>", -1},
      {"cut short", two.substr(0, 30), -1},
      {"a list at the top", "[]", -1},
      {"null at the top", "null", -1},
      {"tunnels not a list", R"({"tunnels":{}})", -1},
      {"element not an object", R"({"tunnels":[1]})", -1},
      {"online as text", R"({"tunnels":[{"id":"a","online":"yes"}]})", -1},
      {"expiry as text", R"({"tunnels":[{"id":"a","expiresAt":"soon"}]})", -1},
      {"id as number", R"({"tunnels":[{"id":7}]})", -1},
      {"number out of range", R"({"tunnels":[{"id":"a","expiresAt":1e400}]})", -1},
      {"nested too deep", deep, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is empty for an unreadable body, and the next line maps that to -1.
    std::optional<std::vector<ListedTunnel>> got = readTunnelList(c.body);
    EXPECT_EQ(got ? static_cast<int>(got->size()) : -1, c.want);
  }
}

TEST(ReadTunnelList, MembersInAnyCase) {
  // The last of several spellings wins; the Kelvin sign folds to k.
  std::optional<std::vector<ListedTunnel>> got =
      readTunnelList(R"({"TUNNELS":[{"Id":"first","ID":"t1","URL":"u","\u212aind":"random",)"
                     R"("ExpiresAT":1.5e12,"ONLINE":true,"Suspended":true}]})");
  // This and the size check are fatal because the reference below would otherwise point into
  // nothing.
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const ListedTunnel& t = (*got)[0];
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.URL, "u");
  EXPECT_EQ(t.Kind, "random");
  // Exact comparison is fine: 1.5e12 is a whole number well below 2 to the 53rd, so a double holds
  // it without rounding.
  EXPECT_EQ(t.ExpiresAt, 1.5e12);
  EXPECT_TRUE(t.Online);
  EXPECT_TRUE(t.Suspended);
}

TEST(EscapePathSegmentREST, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Letters, digits, "-_.~" and "$&+:=@" pass through, and other bytes become "%" and two capital
  // hex digits. Escaping goes byte by byte, so "é", two bytes in UTF-8, gives "%C3%A9". An empty
  // segment stays empty, which is why `deleteTunnel` has to handle an empty id itself.
  const std::vector<Case> cases = {
      {"tn-abc_1.2~", "tn-abc_1.2~"},
      {"AZaz09", "AZaz09"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"?#%", "%3F%23%25"},
      {"!'()*,;", "%21%27%28%29%2A%2C%3B"},
      // A segment of only dots would be removed or climb a level as a dot
      // segment; dots among other characters are kept.
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"a..b", "a..b"},
      {"\x01\x7f", "%01%7F"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegmentREST(c.in), c.want);
  }
}

}  // namespace
}  // namespace bgt
