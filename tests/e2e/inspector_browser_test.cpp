// The inspector's page in a real browser: the client runs with --inspect
// against the development service and a scripted local server, visitors'
// requests come through the tunnel, and headless Chromium (driven over its
// DevTools pipe) looks at the page as a user would: rows that appear without
// a reload, the details of a click, replays, the keyboard, the filters. Each
// test also fails on any console error, uncaught exception or content the
// page's Content-Security-Policy blocked.
//
// With BGT_SCREENSHOT=<file.png> set, the first test also saves a picture of
// the page for the documentation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e/cdp_util.h"
#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"

namespace bgt::e2e {
namespace {

using test::httpRequest;
using test::HttpRequest;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// A JavaScript string literal of `s`.
std::string js(const std::string& s) { return json(s).dump(); }

std::string reply(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The local server: JSON under /api/, 404 under /missing, 500 under /boom, an
// HTML page under /html, text otherwise.
void answer(LocalConn& conn, const SeenRequest& r) {
  const std::string& t = r.target;
  if (t.rfind("/api/", 0) == 0) {
    conn.send(reply(r.method == "POST" ? "201 Created" : "200 OK", "application/json",
                    R"({"created":true,"order":{"id":1041,"items":["sku-1042"],"total":37.5}})"));
  } else if (t.rfind("/missing", 0) == 0) {
    conn.send(reply("404 Not Found", "text/plain", "no such page\n"));
  } else if (t.rfind("/boom", 0) == 0) {
    conn.send(reply("500 Internal Server Error", "text/plain", "it broke\n"));
  } else if (t.rfind("/html", 0) == 0) {
    conn.send(reply("200 OK", "text/html",
                    R"(<h1>hi</h1><img src="x" onerror="window.bgtPwned = 'response'">)"));
  } else {
    conn.send(reply("200 OK", "text/plain", "hello from " + t + "\n"));
  }
}

// An expression: the <tr> of the newest row whose path is `path`, or
// undefined.
std::string rowOf(const std::string& path) {
  return "Array.from(document.querySelectorAll('#rows tr')).find((tr) => "
         "tr.querySelector('.path').textContent === " +
         js(path) + ")";
}

class InspectorPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string chromium = chromiumPath();
    if (chromium.empty()) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "/usr/bin/chromium is missing; scripts/setup.sh installs it";
      }
      GTEST_SKIP() << "/usr/bin/chromium is not installed (scripts/setup.sh installs it); "
                      "the inspector's browser tests need it";
    }
    ASSERT_TRUE(svc_.ok());
    server_ = std::make_unique<LocalServer>(answer);
    ASSERT_TRUE(server_->ok());
    client_ = ClientProc::forApi(svc_.api(), server_->port(), {"--inspect=127.0.0.1:0"});
    // "  Tunnel online: http://tn-….tunnels.localhost:PORT -> http://localhost:PORT"
    std::optional<std::string> online = client_->waitOutLine("  Tunnel online: ");
    ASSERT_TRUE(online) << client_->transcript();
    const std::string from = "Tunnel online: ";
    size_t begin = online->find(from) + from.size();
    url_ = online->substr(begin, online->find(" -> ") - begin);
    std::optional<std::string> inspect = client_->waitOutLine("  Inspect: http://127.0.0.1:");
    ASSERT_TRUE(inspect) << client_->transcript();
    inspect_ = inspect->substr(std::string("  Inspect: ").size());

    browser_ = std::make_unique<Browser>(chromium);
    ASSERT_TRUE(browser_->ok());
    tab_ = std::make_unique<Tab>(*browser_, kWidth, kHeight);
    ASSERT_TRUE(tab_->ok());
    ASSERT_TRUE(tab_->open(inspect_ + "/"));
    // From here on, every new record reaches the page as a live event.
    ASSERT_TRUE(tab_->waitFor("document.getElementById('live').textContent === 'live'")) << page();
    ASSERT_TRUE(tab_->waitFor("document.getElementById('state').textContent === 'online'"))
        << page();
  }

  // A visitor's request through the tunnel; fails the test unless the local
  // server's answer came back.
  void visitorSends(const std::string& method, const std::string& path,
                    const std::string& body = "", std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = url_ + path;
    r.body = body;
    r.headers = std::move(headers);
    r.headers.push_back("Expect:");
    r.connectTo = {"::127.0.0.1:" + url_.substr(url_.rfind(':') + 1)};
    HttpAnswer a = httpRequest(r);
    ASSERT_EQ(a.error, "") << method << " " << path;
    ASSERT_NE(a.status, 0);
  }

  // Waits until the page lists `path` as answered (not pending); its
  // record id, or 0 (and a test failure).
  int waitAnswered(const std::string& path) {
    if (!tab_->waitFor(rowOf(path) + " && !" + rowOf(path) + ".querySelector('.pending')")) {
      ADD_FAILURE() << "no answered row for " << path << "\n" << page();
      return 0;
    }
    return std::stoi(tab_->text(rowOf(path) + ".dataset.id"));
  }

  // Clicks the row of record `id` and waits until its details show.
  void open(int id, const std::string& path) {
    ASSERT_TRUE(tab_->click("#rows tr[data-id=\"" + std::to_string(id) + "\"]")) << page();
    ASSERT_TRUE(waitDetail(std::to_string(id))) << page();
    EXPECT_EQ(tab_->text("document.querySelector('#detail .d-path').textContent"), path);
  }

  // Waits until the details shown are those of record `id` (a JavaScript
  // expression), loaded and ready for clicks.
  bool waitDetail(const std::string& id) {
    return tab_->waitFor("document.getElementById('detail').dataset.id === String(" + id +
                         ") && !document.getElementById('detail').classList.contains('loading')");
  }

  // The paths listed, top to bottom.
  std::vector<std::string> listed() {
    Browser::Reply r = tab_->eval(
        "Array.from(document.querySelectorAll('#rows .path')).map((e) => e.textContent)");
    if (!r.ok() || !r.result.is_array()) return {};
    return r.result.get<std::vector<std::string>>();
  }

  // What the page shows, for failure messages.
  std::string page() {
    Browser::Reply r = tab_->eval("document.body.innerText");
    return "page text:\n" + (r.ok() ? r.result.dump() : r.error);
  }

  // The requests the local server read for `target`.
  std::vector<SeenRequest> seenAt(const std::string& target) {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server_->seen()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  void expectNoProblems() { EXPECT_EQ(tab_->problems(), std::vector<std::string>{}); }

  DevService svc_;
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<ClientProc> client_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<Tab> tab_;
  std::string url_;      // the tunnel's public address
  std::string inspect_;  // "http://127.0.0.1:PORT"
};

TEST_F(InspectorPage, RowsAppearLiveAndReplayRepeatsTheRequest) {
  EXPECT_EQ(tab_->text("document.getElementById('public-url').href"), url_ + "/");
  EXPECT_EQ(tab_->text("document.getElementById('local').textContent"),
            "http://localhost:" + std::to_string(server_->port()));
  ASSERT_TRUE(tab_->eval("window.bgtSamePage = true").ok());

  visitorSends("GET", "/");
  visitorSends("GET", "/missing/page");
  visitorSends("GET", "/boom");
  const std::string path = "/api/orders?src=page";
  const std::string body = R"({"item":"sku-1042","qty":3,"note":"gift"})";
  visitorSends("POST", path, body, {"Content-Type: application/json"});
  int id = waitAnswered(path);
  ASSERT_NE(id, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{path, "/boom", "/missing/page", "/"}));
  struct Colour {
    std::string path, cls;
  };
  for (const Colour& c : {Colour{path, "s2xx"}, Colour{"/boom", "s5xx"},
                          Colour{"/missing/page", "s4xx"}, Colour{"/", "s2xx"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(tab_->waitFor(rowOf(c.path) + ".querySelector('.status." + c.cls + "')"));
  }
  // The rows came as live events: the page never reloaded.
  EXPECT_EQ(tab_->eval("window.bgtSamePage === true").result, true);

  open(id, path);
  // Both bodies are JSON, shown indented.
  std::string detail = tab_->text("document.getElementById('detail').innerText");
  EXPECT_NE(detail.find("\"item\": \"sku-1042\",\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"created\": true,\n"), std::string::npos) << detail;

  ASSERT_TRUE(tab_->click("#replay"));
  const std::string replayRow =
      "Array.from(document.querySelectorAll('#rows tr')).find((tr) => "
      "tr.querySelector('.tag-replay') && tr.querySelector('.tag-replay').textContent === "
      "'↻ replay of #" +
      std::to_string(id) + "' && tr.querySelector('.status.s2xx'))";
  ASSERT_TRUE(tab_->waitFor(replayRow)) << page();
  // The replay is selected and its details say what it repeats.
  ASSERT_TRUE(tab_->waitFor(replayRow + ".classList.contains('selected')")) << page();
  EXPECT_TRUE(tab_->waitFor("document.getElementById('detail').innerText.includes('replay of #" +
                            std::to_string(id) + "')"));

  std::vector<SeenRequest> seen = seenAt(path);
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenRequest& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(tab_->eval("window.bgtSamePage === true").result, true);
  expectNoProblems();

  if (const char* file = std::getenv("BGT_SCREENSHOT")) {
    visitorSends("GET", "/static/app.css");
    visitorSends("POST", "/login", "user=ada&remember=on",
                 {"Content-Type: application/x-www-form-urlencoded"});
    waitAnswered("/login");
    // The note about the replay goes before the click, which must not move
    // the rows under the mouse.
    ASSERT_TRUE(tab_->eval("document.getElementById('message').hidden = true").ok());
    open(id, path);
    std::optional<std::string> png = tab_->screenshot();
    ASSERT_TRUE(png);
    std::ofstream(file, std::ios::binary) << *png;
  }
}

TEST_F(InspectorPage, EditAndReplaySendsTheEdits) {
  const std::string path = "/api/orders?src=form";
  visitorSends("POST", path, R"({"qty":1})",
               {"Content-Type: application/json", "Authorization: Bearer visitor-secret"});
  int id = waitAnswered(path);
  ASSERT_NE(id, 0);
  open(id, path);
  // The secret is masked on the page.
  EXPECT_TRUE(tab_->waitFor("document.getElementById('detail').innerText.includes('[masked]')"));

  ASSERT_TRUE(tab_->click("#edit-replay"));
  ASSERT_TRUE(tab_->waitFor("document.querySelector('form.editor')"));
  // The form starts as the request was; the edits replace what it shows.
  Browser::Reply edited = tab_->eval(R"JS((() => {
    const f = document.querySelector('form.editor');
    const [method, path] = f.querySelectorAll('input');
    const [headers, body] = f.querySelectorAll('textarea');
    const before = [method.value, path.value, headers.value, body.value];
    method.value = 'PUT';
    path.value = '/api/orders/7';
    headers.value += '\nX-Edited: yes';
    body.value = '{"qty":2,"note":"edited"}';  // a length of its own
    return before;
  })())JS");
  ASSERT_TRUE(edited.ok()) << edited.error;
  EXPECT_EQ(edited.result[0], "POST");
  EXPECT_EQ(edited.result[1], path);
  EXPECT_NE(edited.result[2].get<std::string>().find("Authorization: [masked]"), std::string::npos)
      << edited.result[2];
  EXPECT_EQ(edited.result[3], R"({"qty":1})");
  ASSERT_TRUE(tab_->click("form.editor button[type=submit]"));

  // The form closes and the new record, a replay of the old one, is selected.
  ASSERT_TRUE(tab_->waitFor("!document.querySelector('form.editor')")) << page();
  ASSERT_TRUE(
      tab_->waitFor("document.querySelector('#detail .d-path').textContent === "
                    "'/api/orders/7' && document.querySelector('#rows tr.selected .path') "
                    "&& document.querySelector('#rows tr.selected .path').textContent === "
                    "'/api/orders/7'"))
      << page();
  EXPECT_TRUE(
      tab_->waitFor("document.querySelector('#rows tr.selected .tag-replay').textContent === "
                    "'↻ replay of #" +
                    std::to_string(id) + "'"));

  std::vector<SeenRequest> seen = seenAt("/api/orders/7");
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_EQ(r.method, "PUT");
  const std::string newBody = R"({"qty":2,"note":"edited"})";
  EXPECT_EQ(r.body, newBody);
  EXPECT_EQ(r.values("X-Edited"), std::vector<std::string>{"yes"});
  // "[masked]" left as it was stands for the stored value.
  EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer visitor-secret"});
  EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{std::to_string(newBody.size())});
  expectNoProblems();
}

TEST_F(InspectorPage, RefusedReplayShowsTheReason) {
  // A body past what the inspector keeps (64 KiB by default) cannot be
  // replayed as it was.
  VisitPlan plan;
  plan.method = "POST";
  plan.path = "/upload";
  plan.uploadSize = 70000;
  plan.uploadSeed = 3;
  Visit v = visit(url_, plan);
  ASSERT_EQ(v.status, 200) << v.error;
  int id = waitAnswered("/upload");
  ASSERT_NE(id, 0);
  open(id, "/upload");
  EXPECT_NE(tab_->text("document.getElementById('detail').innerText")
                .find("truncated (captured 65536 of 70000 bytes)"),
            std::string::npos)
      << page();

  ASSERT_TRUE(tab_->click("#replay"));
  ASSERT_TRUE(tab_->waitFor("!document.getElementById('message').hidden")) << page();
  std::string message = tab_->text("document.getElementById('message-text').textContent");
  EXPECT_NE(message.find("Cannot replay #" + std::to_string(id) + ": "), std::string::npos)
      << message;
  EXPECT_NE(message.find("65536"), std::string::npos) << message;
  EXPECT_EQ(seenAt("/upload").size(), 1u);
  EXPECT_EQ(listed(), std::vector<std::string>{"/upload"});

  // The browser notes the refused call itself; nothing else may go wrong.
  std::vector<std::string> problems;
  for (const std::string& p : tab_->problems()) {
    if (p.find("status of 409") == std::string::npos) problems.push_back(p);
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
}

TEST_F(InspectorPage, VisitorTextIsShownAsTextOnly) {
  const std::string header = R"(<img src="x" onerror="window.bgtPwned = 'header'">)";
  const std::string body = R"(<script>window.bgtPwned = 'body'</script><b>bold</b>)";
  visitorSends("POST", "/html", body, {"Content-Type: text/html", "X-Note: " + header});
  int id = waitAnswered("/html");
  ASSERT_NE(id, 0);
  open(id, "/html");

  // The markup is there as text, and none of it became elements.
  std::string detail = tab_->text("document.getElementById('detail').innerText");
  for (const std::string& text :
       {header, body, std::string(R"(<img src="x" onerror="window.bgtPwned = 'response'">)")}) {
    EXPECT_NE(detail.find(text), std::string::npos) << text << "\n" << detail;
  }
  EXPECT_EQ(tab_->eval("document.querySelectorAll('#detail img, #detail script, #detail b, "
                       "#detail h1').length")
                .result,
            0);
  EXPECT_EQ(tab_->eval("typeof window.bgtPwned").result, "undefined");
  expectNoProblems();
}

TEST_F(InspectorPage, FiltersAndSearchFollowLiveRequests) {
  visitorSends("GET", "/a");
  visitorSends("GET", "/missing/1");
  visitorSends("POST", "/c", "the needle is in here");
  ASSERT_NE(waitAnswered("/c"), 0);

  // Status class: only 4xx rows, and live rows only when they match.
  ASSERT_TRUE(tab_->eval("(() => { const s = document.getElementById('filter-status');"
                         " s.value = '4xx'; s.dispatchEvent(new Event('change')); })()")
                  .ok());
  ASSERT_TRUE(tab_->waitFor("document.querySelectorAll('#rows tr').length === 1")) << page();
  EXPECT_EQ(listed(), std::vector<std::string>{"/missing/1"});
  visitorSends("GET", "/b");
  visitorSends("GET", "/missing/2");
  // Events come in order: once /missing/2 is listed, /b was seen and left out.
  ASSERT_NE(waitAnswered("/missing/2"), 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"/missing/2", "/missing/1"}));

  // Text search, which the server runs over paths and bodies.
  ASSERT_TRUE(tab_->eval("(() => { const s = document.getElementById('filter-status');"
                         " s.value = ''; s.dispatchEvent(new Event('change')); })()")
                  .ok());
  ASSERT_TRUE(tab_->waitFor("document.querySelectorAll('#rows tr').length === 5")) << page();
  tab_->press("/");
  EXPECT_EQ(tab_->text("document.activeElement.id"), "search");
  tab_->type("needle");
  ASSERT_TRUE(tab_->waitFor("document.querySelectorAll('#rows tr').length === 1")) << page();
  EXPECT_EQ(listed(), std::vector<std::string>{"/c"});
  visitorSends("POST", "/f", "no match");
  visitorSends("POST", "/e", "another needle");
  ASSERT_NE(waitAnswered("/e"), 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"/e", "/c"}));
  expectNoProblems();
}

TEST_F(InspectorPage, KeyboardMovesOpensAndReplays) {
  for (const char* p : {"/k1", "/k2", "/k3"}) visitorSends("GET", p);
  ASSERT_NE(waitAnswered("/k1"), 0);
  ASSERT_NE(waitAnswered("/k3"), 0);

  struct Step {
    const char* key;
    const char* shown;  // the path the details show after it
  };
  const Step steps[] = {
      {"j", "/k3"},                                              // nothing selected: the top row
      {"j", "/k2"}, {"ArrowDown", "/k1"}, {"ArrowDown", "/k1"},  // the last row stays
      {"k", "/k2"}, {"ArrowUp", "/k3"},   {"ArrowUp", "/k3"},    // the first row stays
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " -> " + s.shown);
    tab_->press(s.key);
    EXPECT_TRUE(tab_->waitFor(
        "document.querySelector('#rows tr.selected .path').textContent === " + js(s.shown) +
        " && document.querySelector('#detail .d-path') && "
        "document.querySelector('#detail .d-path').textContent === " +
        js(s.shown)))
        << page();
  }

  // r replays the selected record, and the replay becomes the selection.
  // It is waited for until answered: the local server has then read it, and
  // the details no longer change under the edit form below.
  const std::string k3 = tab_->text(rowOf("/k3") + ".dataset.id");
  tab_->press("r");
  ASSERT_TRUE(
      tab_->waitFor("document.querySelector('#rows tr.selected .tag-replay') && "
                    "document.querySelector('#rows tr.selected .tag-replay').textContent "
                    "=== '↻ replay of #" +
                    k3 + "' && document.querySelector('#rows tr.selected .status.s2xx')"))
      << page();
  EXPECT_EQ(seenAt("/k3").size(), 2u);

  // Escape closes the edit form, even from inside it.
  ASSERT_TRUE(waitDetail("document.querySelector('#rows tr.selected').dataset.id")) << page();
  ASSERT_TRUE(tab_->click("#edit-replay"));
  ASSERT_TRUE(tab_->waitFor("document.querySelector('form.editor')"));
  EXPECT_EQ(tab_->text("document.activeElement.tagName"), "INPUT");
  tab_->press("Escape");
  EXPECT_TRUE(tab_->waitFor("!document.querySelector('form.editor')"));

  // Keys typed into the search box are text, not commands; Escape leaves it.
  const std::string selected = tab_->text("document.querySelector('#rows tr.selected').dataset.id");
  tab_->press("/");
  tab_->press("k");
  EXPECT_EQ(tab_->text("document.getElementById('search').value"), "k");
  EXPECT_EQ(tab_->text("document.querySelector('#rows tr.selected').dataset.id"), selected);
  tab_->press("Escape");
  EXPECT_EQ(tab_->text("document.activeElement.tagName"), "BODY");
  expectNoProblems();
}

TEST_F(InspectorPage, ClearEmptiesThePageAndTheStore) {
  visitorSends("GET", "/one");
  int id = waitAnswered("/one");
  ASSERT_NE(id, 0);
  open(id, "/one");
  ASSERT_TRUE(tab_->click("#clear"));
  ASSERT_TRUE(tab_->waitFor("document.querySelectorAll('#rows tr').length === 0")) << page();
  EXPECT_TRUE(tab_->waitFor("!document.querySelector('#detail .d-path')"));
  HttpRequest list;
  list.url = inspect_ + "/api/requests";
  json j = httpRequest(list).jsonBody();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["total"], 0);
  // Requests after the clear are listed again.
  visitorSends("GET", "/two");
  ASSERT_NE(waitAnswered("/two"), 0);
  EXPECT_EQ(listed(), std::vector<std::string>{"/two"});
  expectNoProblems();
}

}  // namespace
}  // namespace bgt::e2e
