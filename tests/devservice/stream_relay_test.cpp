// The streams' states without sockets: the client's frames on an HTTP stream
// with the credit both ways, the HTTP response as the visitor gets it, and the
// WebSocket stream between its two ends.

#include "devservice/stream_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace bgt::devservice {
namespace {

// Feeds three state machines by hand and checks what they hand back: the per-stream HTTP queue
// with its windows, the relay that turns its events into response bytes, and the WebSocket relay.
// Each section has a small input struct, builder functions for it, a table of cases, and a loop
// that plays a case's inputs in order and gathers the outputs. Frames carry this one stream id, so
// the relays' frames can be compared byte for byte with freshly encoded ones. The HTTP relay is
// fed events directly and does not depend on the queue tested before it.
constexpr uint32_t kSid = 7;

// --- HttpStreamState ----------------------------------------------------------

// One input of an HTTP stream's state: a frame of the client (its Data kept in
// `data`), the visitor taking response body, or the control connection ending.
struct StreamIn {
  // Decides which fields count: FrameIn uses f and data, Consume uses n, Gone uses none of them.
  enum Kind { FrameIn, Consume, Gone } kind = FrameIn;
  Frame f;
  // The builders leave f.Data unset. The tests assign it from here just before feeding the frame,
  // once the input has reached its final place in memory.
  std::string data;
  int64_t n = 0;
};

// Base of the other frame builders. The payload goes into data, not into f.Data, so a caller that
// feeds f alone sends an empty payload.
StreamIn frameOf(uint8_t type, std::string data = {}) {
  StreamIn in;
  in.f.Type = type;
  in.f.Sid = kSid;
  in.data = std::move(data);
  return in;
}
// A grant travels in f.Bytes and has no payload. The parameter is 32 bits wide, so UINT32_MAX is
// the largest single grant a case can make.
StreamIn credit(uint32_t bytes) {
  StreamIn in = frameOf(kCredit);
  in.f.Bytes = bytes;
  return in;
}
// The one fixed header lets EventsCarryWhatTheClientSent check that headers survive the queue.
StreamIn resHead(int status) {
  StreamIn in = frameOf(kResHead);
  in.f.S = status;
  in.f.H = {{"X-A", "1"}};
  return in;
}
// Window accounting depends on the length alone, but the fill is known so that content can be
// checked too: resBody(4) is "bbbb".
StreamIn resBody(size_t n) { return frameOf(kResBody, std::string(n, 'b')); }
// The reason of a reset travels as the frame's payload, unlike a WebSocket close, whose reason is
// set in f.Reason further down.
StreamIn rst(int code, std::string reason) {
  StreamIn in = frameOf(kRst, std::move(reason));
  in.f.Code = code;
  return in;
}
// Not a frame: n is passed to consumed(), which stands for the visitor having taken that many body
// bytes.
StreamIn consume(int64_t n) {
  StreamIn in;
  in.kind = StreamIn::Consume;
  in.n = n;
  return in;
}
StreamIn gone() {
  StreamIn in;
  in.kind = StreamIn::Gone;
  return in;
}

// All inputs of a case are fed before the queue is read, so the expected events are those still
// queued at the end. The expected effect is the one returned by the last onFrame or onGone.
TEST(HttpStreamState, FramesBecomeEventsUnderTheWindows) {
  // Starting size of the request window. Response body does not change that window, so most cases
  // expect this value back.
  constexpr int64_t kWin = kInitialStreamWindow;
  using T = HttpEvent::Type;
  // 300 grants of 2^32 - 1 add up to about 1.29e12, more than 2^40 (about 1.10e12), so the sum
  // must run into the cap before the list ends.
  std::vector<StreamIn> manyCredits(300, credit(UINT32_MAX));
  struct Case {
    const char* name;
    std::vector<StreamIn> in;
    // What take() yields after the last input. A violation clears earlier entries, so it stands
    // alone here.
    std::vector<T> events;
    // The request direction's window, which credit from the client widens. The response direction
    // has its own accounting, seen here through violated.
    int64_t window = kWin;
    bool violated = false;
    HttpStreamState::Effect last;  // of the last input
  };
  // The response window is exact. 10 bytes followed by window - 10 + 1 make window + 1, one too
  // many, and the queued Head and Body give way to a single Violation. A full window, 100 bytes
  // consumed and 100 more fit precisely. Once violated, further body changes nothing, so its
  // effect is neither a wake nor an abort.
  const Case cases[] = {
      {"credit widens the request window", {credit(1000)}, {}, kWin + 1000, false, {true, false}},
      {"credit stops growing at 2^40", manyCredits, {}, int64_t{1} << 40, false, {true, false}},
      {"the answer is queued in order",
       {resHead(200), resBody(3), frameOf(kResEnd)},
       {T::Head, T::Body, T::End},
       kWin,
       false,
       {true, false}},
      {"a body up to the window is fine",
       {resBody(kInitialStreamWindow)},
       {T::Body},
       kWin,
       false,
       {true, false}},
      {"one byte beyond the window is a violation that drops what was queued",
       {resHead(200), resBody(10), resBody(kInitialStreamWindow - 10 + 1)},
       {T::Violation},
       kWin,
       true,
       {true, true}},
      {"what the visitor took may be sent again",
       {resBody(kInitialStreamWindow), consume(100), resBody(100)},
       {T::Body, T::Body},
       kWin,
       false,
       {true, false}},
      {"body after a violation is ignored",
       {resBody(kInitialStreamWindow + 1), resBody(1)},
       {T::Violation},
       kWin,
       true,
       {false, false}},
      {"a reset is queued and aborts the visitor",
       {resHead(200), rst(502, "boom")},
       {T::Head, T::Rst},
       kWin,
       false,
       {true, true}},
      {"the control connection ending aborts the visitor",
       {gone()},
       {T::Gone},
       kWin,
       false,
       {true, true}},
      {"WebSocket frames on an HTTP stream do nothing",
       {frameOf(kWsData, "x"), frameOf(kWsAccept)},
       {},
       kWin,
       false,
       {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStreamState st;
    HttpStreamState::Effect e;
    // Copied by value because the cases are const and the frame's payload still has to be filled
    // in.
    for (StreamIn in : c.in) {
      // Must come after the copy, so that the frame refers to the payload of this copy rather than
      // to that of the table entry.
      in.f.Data = in.data;
      switch (in.kind) {
        case StreamIn::FrameIn:
          e = st.onFrame(in.f);
          break;
        case StreamIn::Consume:
          // Yields no effect to record, so e keeps the one from the frame before it.
          st.consumed(in.n);
          break;
        case StreamIn::Gone:
          e = st.onGone();
          break;
      }
    }
    EXPECT_EQ(e.wake, c.last.wake);
    EXPECT_EQ(e.abortVisitor, c.last.abortVisitor);
    EXPECT_EQ(st.window(), c.window);
    EXPECT_EQ(st.violated(), c.violated);
    // Drained last, after the windows were checked, so the list shows what survived later inputs
    // such as a violation.
    std::vector<T> got;
    while (std::optional<HttpEvent> ev = st.take()) got.push_back(ev->type);
    EXPECT_EQ(got, c.events);
  }
}

// The table above compares event types alone; here the status, headers and bytes inside the events
// are followed through the queue.
TEST(HttpStreamState, EventsCarryWhatTheClientSent) {
  HttpStreamState st;
  StreamIn head = resHead(201), body = resBody(4), reset = rst(499, "gone");
  // Goes through pointers so that the payload is set on the named inputs themselves, which stay
  // alive until the events have been read.
  for (StreamIn* in : {&head, &body, &reset}) {
    in->f.Data = in->data;
    st.onFrame(in->f);
  }
  std::optional<HttpEvent> e = st.take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 201);
  EXPECT_EQ(e->headers, (HeaderPairs{{"X-A", "1"}}));
  e = st.take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "bbbb");
  e = st.take();
  ASSERT_TRUE(e);
  // A reset reuses the fields of other events: its code arrives as status and its reason as data.
  EXPECT_EQ(e->status, 499);
  EXPECT_EQ(e->data, "gone");
  // Three frames made three events, and an empty queue answers with no value.
  EXPECT_FALSE(st.take());
}

// Shows that the two counters mirror each other: what spend() takes from the window is in flight
// until credit moves it back.
TEST(HttpStreamState, RequestBodySpendsTheWindowUntilCredit) {
  HttpStreamState st;
  // Stands for sending a whole window of request body, which leaves nothing to send with.
  st.spend(kInitialStreamWindow);
  EXPECT_EQ(st.window(), 0);
  EXPECT_EQ(st.inflight(), kInitialStreamWindow);
  StreamIn c = credit(4096);
  st.onFrame(c.f);
  // The 4096 bytes move from in flight back to the window, so both together still make one initial
  // window.
  EXPECT_EQ(st.window(), 4096);
  EXPECT_EQ(st.inflight(), kInitialStreamWindow - 4096);
}

// --- HttpRelay ----------------------------------------------------------------

using Then = HttpRelay::Step::Then;

// One input of the relay: an event (or no event in time, or the visitor
// failing during the request body), with the outcome of the writes it causes.
struct RelayIn {
  // For NoAnswer and RequestBodyFailed the relay has a method of its own, and ev is not read.
  enum Kind { Event, NoAnswer, RequestBodyFailed } kind = Event;
  HttpEvent ev{HttpEvent::End, 0, {}, {}};
  // Reported to onWritten after each write this input leads to.
  bool writeOk = true;
  // Passed along with writeOk, to tell a write that failed because of a window violation from one
  // that failed because the visitor left.
  bool violated = false;
};

// General builder for events. The status matters for a Head and a Rst, the data for a Body and a
// Rst.
RelayIn ev(HttpEvent::Type t, int status = 0, HeaderPairs h = {}, std::string data = {}) {
  RelayIn in;
  in.ev = HttpEvent{t, status, std::move(h), std::move(data)};
  return in;
}
RelayIn head(int status, HeaderPairs h = {}) { return ev(HttpEvent::Head, status, std::move(h)); }
RelayIn body(std::string data) { return ev(HttpEvent::Body, 0, {}, std::move(data)); }
RelayIn end() { return ev(HttpEvent::End); }
// Turns an ordinary input into one whose writes fail, as in failing(body("hello")). The event
// itself stays the same.
RelayIn failing(RelayIn in, bool violated = false) {
  in.writeOk = false;
  in.violated = violated;
  return in;
}
// For the kinds that carry no event; the default one stays in place unread.
RelayIn special(RelayIn::Kind k) {
  RelayIn in;
  in.kind = k;
  return in;
}

// Plays a case the way a connection would: feed an input, perform the write the relay asks for,
// report its outcome, and go on until no write is wanted. Then the bytes, frames, error page, fate
// of the connection and log text are compared together.
TEST(HttpRelay, ResponsesReachTheVisitorAndTheStreamEndsRightly) {
  // Matches "hello" exactly, while "abc" falls two bytes short of it and so forces the connection
  // to close.
  const HeaderPairs len5 = {{"Content-Length", "5"}};
  // Page text shared by the cases where the client breaks the order or form of a response before a
  // head went out.
  const std::string bad = "the tunnel client sent a bad response\n";
  struct Case {
    const char* name;
    std::vector<RelayIn> in;
    // Includes bytes whose write was then reported as failed, since they are collected before the
    // outcome is told.
    std::string visitor;              // every byte written to the visitor
    std::vector<std::string> client;  // every frame for the client
    // Status and text of an error page, kept apart from the visitor's bytes. The cases expect one
    // only where no response head has been written, because after that the status can no longer
    // change.
    std::optional<std::pair<int, std::string>> page;
    // What the final step says about the visitor's connection: reuse it or close it.
    Then then;
    std::string outcome;
    // The visitor asked with HEAD: the head is written as usual, and the client's body is dropped
    // but still credited.
    bool headOnly = false;
    // False for an HTTP/1.0 visitor, which cannot read chunks; a body without a length then ends
    // with the connection.
    bool http11 = true;
    // Part of the visitor's request body is still unread on the connection, so a next request
    // could not be found there and keep-alive is ruled out.
    bool bodyUnread = false;
  };
  // Credit follows what the client sent, not what the visitor got: with a declared length of 3,
  // "hello" is written as "hel" but 5 bytes are credited, or the client's window would shrink for
  // good. Before the head an error becomes a page, and after it the connection can only be closed.
  // A client that reset the stream itself gets no Rst back.
  const Case cases[] = {
      {"a declared length keeps the connection",
       {head(200, len5), body("hello"), end()},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {encodeCredit(kSid, 5)},
       std::nullopt,
       Then::KeepAlive,
       "200"},
      {"no length: chunked for HTTP/1.1",
       {head(200), body("abc"), end()},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {encodeCredit(kSid, 3)},
       std::nullopt,
       Then::KeepAlive,
       "200"},
      {"no length: the connection's end for HTTP/1.0",
       {head(200), body("abc"), end()},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
       {encodeCredit(kSid, 3)},
       std::nullopt,
       Then::Close,
       "200",
       false,
       false},
      {"the body is cut at its declared length and all of it credited",
       {head(200, {{"Content-Length", "3"}}), body("hello"), end()},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhel",
       {encodeCredit(kSid, 5)},
       std::nullopt,
       Then::KeepAlive,
       "200"},
      {"a body shorter than declared closes",
       {head(200, len5), body("abc"), end()},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
       {encodeCredit(kSid, 3)},
       std::nullopt,
       Then::Close,
       "200"},
      {"HEAD: the length is told, no body is written",
       {head(200, len5), body("hello"), end()},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       {encodeCredit(kSid, 5)},
       std::nullopt,
       Then::KeepAlive,
       "200",
       true},
      {"204 has no body and no chunking",
       {head(204), end()},
       "HTTP/1.1 204 No Content\r\n\r\n",
       {},
       std::nullopt,
       Then::KeepAlive,
       "204"},
      {"framing and unsafe fields of the client are dropped",
       {head(200, {{"Connection", "x"},
                   {"Transfer-Encoding", "chunked"},
                   {"Bad Name", "v"},
                   {"X-Evil", "a\r\nSet-Cookie: b"},
                   {"X-Ok", "fine"}}),
        end()},
       "HTTP/1.1 200 OK\r\nX-Ok: fine\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {},
       std::nullopt,
       Then::KeepAlive,
       "200"},
      {"unread request body closes the connection",
       {head(200, len5), body("hello"), end()},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       {encodeCredit(kSid, 5)},
       std::nullopt,
       Then::Close,
       "200",
       false,
       true,
       true},
      {"body before the head",
       {body("x")},
       "",
       {encodeRst(kSid, 502, "body before head")},
       std::make_pair(502, bad),
       Then::Close,
       "no answer"},
      {"end before the head",
       {end()},
       "",
       {encodeRst(kSid, 502, "end before head")},
       std::make_pair(502, bad),
       Then::Close,
       "no answer"},
      {"an interim status as the head",
       {head(101)},
       "",
       {encodeRst(kSid, 502, "bad response head")},
       std::make_pair(502, bad),
       Then::Close,
       "no answer"},
      {"a second head after the first went out",
       {head(200), head(200)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {encodeRst(kSid, 502, "bad response head")},
       std::nullopt,
       Then::Close,
       "200"},
      {"reset before the head",
       {ev(HttpEvent::Rst, 502, {}, "x")},
       "",
       {},
       std::make_pair(502, std::string("the tunnel client reset the request\n")),
       Then::Close,
       "no answer: reset by the client (502)"},
      {"reset after the head",
       {head(200), ev(HttpEvent::Rst, 502)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {},
       std::nullopt,
       Then::Close,
       "200, reset by the client"},
      {"tunnel gone before the head",
       {ev(HttpEvent::Gone)},
       "",
       {},
       std::make_pair(502, std::string("tunnel offline\n")),
       Then::Close,
       "no answer: tunnel went offline (502)"},
      {"no answer in time",
       {special(RelayIn::NoAnswer)},
       "",
       {encodeRst(kSid, 504, "no answer")},
       std::make_pair(504, std::string("the tunnel client did not answer\n")),
       Then::Close,
       "no answer"},
      {"window violation after the head",
       {head(200), ev(HttpEvent::Violation)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {encodeRst(kSid, 400, "response body beyond the granted window")},
       std::nullopt,
       Then::Close,
       "200, response body beyond the granted window"},
      {"window violation before the head",
       {ev(HttpEvent::Violation)},
       "",
       {encodeRst(kSid, 400, "response body beyond the granted window")},
       std::make_pair(502, std::string("the tunnel client sent too much\n")),
       Then::Close,
       "no answer, response body beyond the granted window"},
      {"a failed body write resets and credits nothing",
       {head(200, len5), failing(body("hello"))},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {encodeRst(kSid, 499, "visitor went away")},
       std::nullopt,
       Then::Close,
       "200, visitor went away"},
      {"a failed write under a violation is the violation",
       {failing(head(200), true)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {encodeRst(kSid, 400, "response body beyond the granted window")},
       std::nullopt,
       Then::Close,
       "200, response body beyond the granted window"},
      {"a failed last chunk closes without a reset",
       {head(200), failing(end())},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {},
       std::nullopt,
       Then::Close,
       "200"},
      {"visitor leaving mid-body resets",
       {head(200, len5), body("abc"), ev(HttpEvent::VisitorGone)},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
       {encodeCredit(kSid, 3), encodeRst(kSid, 499, "visitor went away")},
       std::nullopt,
       Then::Close,
       "200, visitor went away"},
      {"visitor leaving with the whole answer needs no reset",
       {head(200, len5), body("hello"), ev(HttpEvent::VisitorGone)},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {encodeCredit(kSid, 5)},
       std::nullopt,
       Then::Close,
       "200, visitor left after the answer"},
      {"visitor leaving during the request body",
       {special(RelayIn::RequestBodyFailed)},
       "",
       {encodeRst(kSid, 499, "visitor went away")},
       std::nullopt,
       Then::Close,
       "visitor went away during the request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One flag fills both of the last two arguments, so an HTTP/1.1 visitor and an HTTP/1.0 one
    // differ in both at once.
    HttpRelay relay(kSid, c.headOnly, c.http11, c.http11);
    // Told before the first event, because the head must already announce "Connection: close".
    if (c.bodyUnread) relay.bodyLeftUnread();
    std::string visitor;
    std::vector<std::string> client;
    std::optional<std::pair<int, std::string>> page;
    // Sums the relay's own figures for credit and resets, to be held against the encoded frames at
    // the end.
    int64_t granted = 0;
    int resets = 0;
    Then then = Then::NextEvent;
    size_t used = 0;
    for (const RelayIn& in : c.in) {
      // An input after the relay has ended the exchange would test nothing real, so every input
      // but the last must leave it waiting for the next event.
      ASSERT_EQ(then, Then::NextEvent) << "ended before input " << used;
      ++used;
      HttpRelay::Step s;
      switch (in.kind) {
        case RelayIn::Event:
          s = relay.onEvent(in.ev, false);
          break;
        case RelayIn::NoAnswer:
          s = relay.onNoAnswer();
          break;
        case RelayIn::RequestBodyFailed:
          s = relay.onRequestBodyFailed();
          break;
      }
      // One input may take several steps. Body is written first and credited in the step that
      // onWritten returns, which is how a failed write can lead to a reset and no credit.
      for (;;) {
        client.insert(client.end(), s.toClient.begin(), s.toClient.end());
        granted += s.granted;
        resets += s.resets;
        // A visitor can be sent one page at most, so a second one is an error even if it is the
        // same.
        if (s.page) {
          EXPECT_FALSE(page) << "a second page";
          page = s.page;
        }
        if (!s.write) break;
        visitor += s.toVisitor;
        s = relay.onWritten(in.writeOk, in.violated);
      }
      // Read from the last step alone, once no write is left to report.
      then = s.then;
    }
    EXPECT_EQ(visitor, c.visitor);
    EXPECT_EQ(client, c.client);
    EXPECT_EQ(page, c.page);
    EXPECT_EQ(then, c.then);
    EXPECT_EQ(relay.outcome(), c.outcome);
    // Credit frames go out exactly for what is given back to the window, and
    // every Rst is counted.
    int64_t credited = 0;
    int rsts = 0;
    // Decodes the frames again instead of trusting the expected strings, so the counts given in
    // the steps are tied to what really goes out.
    for (const std::string& f : client) {
      Result<Frame> d = decodeFrame(f);
      ASSERT_TRUE(d);
      if (d->Type == kCredit) credited += d->Bytes;
      if (d->Type == kRst) ++rsts;
    }
    // For "hello" cut to three bytes both sides are 5. A difference would let the service's window
    // drift away from the client's.
    EXPECT_EQ(granted, credited);
    EXPECT_EQ(resets, rsts);
  }
}

// --- WsRelay ------------------------------------------------------------------

constexpr size_t kQueueLimit = 8;

// One input of a WebSocket stream: a frame of the client, the control
// connection ending, the visitor's WebSocket opening, its send queue, or its
// close.
struct WsIn {
  // Selects the relay method to call and with it the fields that matter: FrameIn reads f and data,
  // Backlog reads queued, VisitorClosed reads f.Code and f.Reason.
  enum Kind { FrameIn, Gone, Attach, Backlog, VisitorClosed } kind = FrameIn;
  Frame f;
  std::string data;
  // Size of the visitor's send queue as reported to the relay, compared there with kQueueLimit.
  size_t queued = 0;
};

WsIn wsFrame(uint8_t type) {
  WsIn in;
  in.f.Type = type;
  in.f.Sid = kSid;
  return in;
}
// No protocol means the client accepted without choosing a subprotocol.
WsIn accept(std::optional<std::string> protocol = std::nullopt) {
  WsIn in = wsFrame(kWsAccept);
  in.f.Protocol = std::move(protocol);
  return in;
}
// The payload is kept beside the frame and joined to it in the test's loop, as for HTTP inputs.
WsIn data(std::string d, bool binary = false) {
  WsIn in = wsFrame(kWsData);
  in.data = std::move(d);
  in.f.Binary = binary;
  return in;
}
WsIn wsClose(int code, std::string reason) {
  WsIn in = wsFrame(kWsClose);
  in.f.Code = code;
  in.f.Reason = std::move(reason);
  return in;
}
// Has neither code nor reason, so the close the visitor sees, 1011 "tunnel reset", comes from the
// relay itself.
WsIn wsRst() { return wsFrame(kRst); }
WsIn wsOther(WsIn::Kind k, size_t queued = 0) {
  WsIn in;
  in.kind = k;
  in.queued = queued;
  return in;
}
// Borrows the frame's Code and Reason to hold the visitor's close; no frame of the client is
// involved.
WsIn visitorClosed(int code, std::string reason) {
  WsIn in = wsOther(WsIn::VisitorClosed);
  in.f.Code = code;
  in.f.Reason = std::move(reason);
  return in;
}

// Attach stands for the visitor's handshake being finished. Inputs placed before it test what the
// relay keeps for later, and inputs after it what passes straight through.
TEST(WsRelay, TransitionsBetweenTheTwoEnds) {
  using A = WsRelay::Answer;
  using Close = std::pair<int, std::string>;
  const WsIn attach = wsOther(WsIn::Attach);
  // The one reset these cases expect from the relay, which is why its copies can be counted at the
  // end.
  const std::string tooSlow = encodeRst(kSid, 502, "visitor too slow");
  // 126 bytes; byte 123 is the middle of a character.
  const std::string longReason = std::string(122, 'r') + "\xC3\xA9\xC3\xA9";
  struct Case {
    const char* name;
    std::vector<WsIn> in;
    // State of the upgrade after all inputs; a reset or loss after the accept leaves it at
    // Accepted.
    A answer;
    std::vector<std::string> toVisitor;  // text messages; binary ones start with "b:"
    std::optional<Close> close;          // of the visitor's WebSocket
    std::vector<std::string> client;
    bool answered = false;  // some step woke the upgrade's waiter
  };
  // "12345" and "6789" make 9 waiting bytes against a limit of 8, so the stream is reset, yet both
  // messages still precede the 1008 close. A close reason has room for 123 bytes; byte 123 would
  // split the first two-byte character, hence the cut at 122. Text that is not UTF-8 becomes
  // U+FFFD, while the same byte in a binary message is left alone. Codes 1005 and 1006 must not be
  // sent in a close frame and go out as 1000.
  const Case cases[] = {
      {"accept wakes the waiter", {accept()}, A::Accepted, {}, std::nullopt, {}, true},
      {"reset while waiting refuses", {wsRst()}, A::Refused, {}, std::nullopt, {}, true},
      {"tunnel gone while waiting", {wsOther(WsIn::Gone)}, A::Gone, {}, std::nullopt, {}, true},
      {"messages wait for the visitor and keep their order; text is repaired",
       {accept(), data("a"), data("\xff", true), data("\xff"), attach, data("z")},
       A::Accepted,
       {"a", "b:\xff", "\xEF\xBF\xBD", "z"},
       std::nullopt,
       {},
       true},
      {"messages before the accept are dropped",
       {data("early"), accept(), attach},
       A::Accepted,
       {},
       std::nullopt,
       {},
       true},
      {"the client's close waits for the visitor",
       {accept(), wsClose(1000, "bye"), attach},
       A::Accepted,
       {},
       Close{1000, "bye"},
       {},
       true},
      {"a close code that cannot be sent becomes 1000",
       {accept(), attach, wsClose(1005, "")},
       A::Accepted,
       {},
       Close{1000, ""},
       {},
       true},
      {"a long close reason is cut on a character boundary",
       {accept(), attach, wsClose(4000, longReason)},
       A::Accepted,
       {},
       Close{4000, std::string(122, 'r')},
       {},
       true},
      {"messages after the close are dropped",
       {accept(), attach, wsClose(1000, "x"), data("late")},
       A::Accepted,
       {},
       Close{1000, "x"},
       {},
       true},
      {"reset after the accept closes with 1011",
       {accept(), attach, wsRst()},
       A::Accepted,
       {},
       Close{1011, "tunnel reset"},
       {},
       true},
      {"tunnel gone after the accept closes with 1001",
       {accept(), attach, wsOther(WsIn::Gone)},
       A::Accepted,
       {},
       Close{1001, "tunnel offline"},
       {},
       true},
      {"too much waiting for the visitor resets the stream",
       {accept(), data("12345"), data("6789"), attach},
       A::Accepted,
       {"12345", "6789"},
       Close{1008, "visitor too slow"},
       {tooSlow},
       true},
      {"a visitor falling behind resets the stream",
       {accept(), attach, data("x"), wsOther(WsIn::Backlog, kQueueLimit + 1)},
       A::Accepted,
       {"x"},
       Close{1008, "visitor too slow"},
       {tooSlow},
       true},
      {"a backlog within the limit is fine",
       {accept(), attach, wsOther(WsIn::Backlog, kQueueLimit)},
       A::Accepted,
       {},
       std::nullopt,
       {},
       true},
      {"the visitor's close is told to the client once",
       {accept(), attach, visitorClosed(1001, "away"), wsClose(1000, "late"),
        visitorClosed(1000, "again")},
       A::Accepted,
       {},
       std::nullopt,
       {encodeWsClose(kSid, 1001, "away")},
       true},
      {"the visitor's 1006 goes out as 1000",
       {accept(), attach, visitorClosed(1006, "")},
       A::Accepted,
       {},
       std::nullopt,
       {encodeWsClose(kSid, 1000, "")},
       true},
      {"no close to the client after the client's own",
       {accept(), attach, wsClose(1000, "done"), visitorClosed(1000, "done")},
       A::Accepted,
       {},
       Close{1000, "done"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsRelay relay(kSid, kQueueLimit);
    std::vector<std::string> toVisitor, client;
    std::optional<Close> close;
    bool answered = false;
    int resets = 0;
    for (WsIn in : c.in) {
      // Set on the copy, whose payload lives until the relay has handled the frame.
      in.f.Data = in.data;
      WsRelay::Step s;
      switch (in.kind) {
        case WsIn::FrameIn:
          s = relay.onFrame(in.f);
          break;
        case WsIn::Gone:
          s = relay.onGone();
          break;
        case WsIn::Attach:
          s = relay.onAttached();
          break;
        case WsIn::Backlog:
          s = relay.onVisitorBacklog(in.queued);
          break;
        case WsIn::VisitorClosed:
          s = relay.onVisitorClosed(in.f.Code, in.f.Reason);
          break;
      }
      // Gathered over all steps, since the waiter is woken in one step and later ones report
      // nothing.
      answered = answered || s.answered;
      for (const WsRelay::Message& m : s.toVisitor) {
        // The prefix keeps the kind of message in the comparison, so binary data delivered as text
        // would show.
        toVisitor.push_back(m.binary ? "b:" + m.data : m.data);
      }
      // A WebSocket is closed once; a later reset or loss of the tunnel must not produce another
      // close.
      if (s.closeVisitor) {
        EXPECT_FALSE(close) << "the visitor is closed twice";
        close = s.closeVisitor;
      }
      client.insert(client.end(), s.toClient.begin(), s.toClient.end());
      resets += s.resets;
    }
    EXPECT_EQ(relay.answer(), c.answer);
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(toVisitor, c.toVisitor);
    EXPECT_EQ(close, c.close);
    EXPECT_EQ(client, c.client);
    // Ties the relay's reset count to the frames sent: one in the two slow-visitor cases, none in
    // the others.
    EXPECT_EQ(resets, static_cast<int>(std::count(client.begin(), client.end(), tooSlow)));
  }
}

// The choice is fixed by the first accept, because the visitor's handshake is answered with it.
TEST(WsRelay, AcceptKeepsTheChosenSubprotocol) {
  WsRelay relay(kSid, kQueueLimit);
  WsIn in = accept("chat");
  relay.onFrame(in.f);
  EXPECT_EQ(relay.protocol(), "chat");
  // A second accept changes nothing.
  WsIn again = accept("other");
  // Reporting an answer again would wake a waiter that has already been served.
  EXPECT_FALSE(relay.onFrame(again.f).answered);
  EXPECT_EQ(relay.protocol(), "chat");
}

}  // namespace
}  // namespace bgt::devservice
