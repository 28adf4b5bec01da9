// The HTTP/1.1 response reader, on Boost.Beast's parser (the server side's
// parser lives in http_server.cpp). The parser reads heads and chunked bodies;
// length and close-delimited bodies are read without it, straight into the
// caller's buffer.
#include "net/http1.h"

// g++ with sanitizers reports a boost::optional inside Beast's parser as maybe
// uninitialised; it is not, and the warning comes from the inlined header code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "base/ascii.h"

namespace bgt {

namespace http = boost::beast::http;

namespace {

using Parser = http::response_parser<http::buffer_body>;

Error malformed(const boost::system::error_code& ec) {
  return Error("malformed HTTP response: " + ec.message());
}

// True when `data` holds a line end (CR LF) that ends behind its first `seen`
// bytes. The chunked parser takes a chunk line or the trailer only whole, and
// must not be handed the same incomplete bytes again with less than a new
// line behind them: its last-chunk state fails an assertion on such input.
bool lineEndBehind(std::string_view data, size_t seen) {
  if (seen == 0) return !data.empty();
  return data.find("\r\n", seen - 1) != std::string_view::npos;
}

// True when `data` holds the end of a head (an empty line) or a line feed
// without its carriage return, which the parser refuses. `scanned`: how much
// of `data` earlier calls looked at; updated.
bool headReady(std::string_view data, size_t& scanned) {
  size_t from = scanned;
  scanned = data.size();
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return true;
    if (i >= 3 && data.substr(i - 3, 4) == "\r\n\r\n") return true;
    if (i == 1) return true;  // an empty first line
  }
  return false;
}

// True when every CR in `head` is followed by an LF and every LF follows a CR.
bool onlyCrlfLineEnds(std::string_view head) {
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  return true;
}

// The head without its Content-Length lines when it also has a
// Transfer-Encoding line: the transfer coding frames the body, and a length
// beside it is dropped rather than refused. Nothing when the head keeps its
// lines as they are, which includes a head with a bare CR or LF: dropping
// the line that holds one would hide a head the parser refuses.
std::optional<std::string> withoutLengthBesideCoding(std::string_view head) {
  if (!onlyCrlfLineEnds(head)) return std::nullopt;
  bool coding = false;
  bool length = false;
  auto nameIs = [](std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           ascii::iequals(line.substr(0, name.size()), name);
  };
  size_t first = head.find("\r\n");
  for (size_t at = first + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    coding = coding || nameIs(line, "transfer-encoding");
    length = length || nameIs(line, "content-length");
    at = end + 2;
  }
  if (!coding || !length) return std::nullopt;
  std::string out(head.substr(0, first + 2));
  for (size_t at = first + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end + 2 - at);
    if (!nameIs(line, "content-length")) out.append(line);
    at = end + 2;
  }
  return out;
}

// True when the Transfer-Encoding value `value` names no coding but chunked
// (in any letter case; empty list elements are allowed, as in "chunked, ").
bool onlyChunked(std::string_view value) {
  bool any = false;
  for (;;) {
    size_t comma = value.find(',');
    std::string_view coding = ascii::trimAsciiSpace(value.substr(0, comma));
    if (!coding.empty()) {
      if (!ascii::iequals(coding, "chunked")) return false;
      any = true;
    }
    if (comma == std::string_view::npos) return any;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

struct HttpResponseParser::Impl {
  Impl(bool head, size_t max) : headRequest(head), maxHead(max) {}

  const bool headRequest;
  const size_t maxHead;
  std::optional<Parser> parser;
  int interim = 0;      // interim answers dropped so far
  size_t scanned = 0;   // head bytes already searched for the end of the head
  bool fresh = true;    // the parser has taken nothing of this head yet
  BodyFraming framing = BodyFraming::None;
  uint64_t left = 0;  // Length: bytes still to read
  size_t seen = 0;    // Chunked: an incomplete line the parser left last time; 0: none
  bool headRead = false;
  bool done = false;
  // Chunked: a fault found behind bytes that were returned first; every
  // later call fails with it.
  std::optional<Error> failed;

  void newParser() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHead, UINT32_MAX)));
    parser->body_limit(boost::none);
    parser->eager(false);
    if (headRequest) parser->skip(true);
    scanned = 0;
    fresh = true;
  }

  // Feeds one head to the parser. The parser is handed the head only whole
  // (or once a bare line feed shows that it will refuse it): given pieces of
  // a long first line, it looks for the end of the head past where it is,
  // and misses it. Returns the bytes consumed; `complete` once the head is.
  Result<size_t> feedOneHead(std::string_view data, bool& complete) {
    size_t total = 0;
    complete = false;
    for (;;) {
      if (!headReady(data, scanned)) return total;
      boost::system::error_code ec;
      size_t end = data.find("\r\n\r\n");
      if (fresh && end != std::string_view::npos) {
        std::string_view whole = data.substr(0, end + 4);
        if (std::optional<std::string> fixed = withoutLengthBesideCoding(whole)) {
          parser->put(boost::asio::buffer(fixed->data(), fixed->size()), ec);
          if (!parser->is_header_done()) return malformed(ec);
          complete = true;
          return total + whole.size();
        }
      }
      size_t used = parser->put(boost::asio::buffer(data.data(), data.size()), ec);
      total += used;
      if (parser->is_header_done()) {
        complete = true;
        return total;
      }
      if (ec && ec != http::error::need_more) return malformed(ec);
      if (used == 0) return total;  // it needs more than there is
      // The parser moved on (past the first line): look at what is left
      // from its start.
      fresh = false;
      scanned = 0;
      data.remove_prefix(used);
    }
  }
};

HttpResponseParser::HttpResponseParser(bool headRequest, size_t maxHead)
    : impl_(std::make_unique<Impl>(headRequest, maxHead)), maxHead_(maxHead) {
  impl_->newParser();
}

HttpResponseParser::~HttpResponseParser() = default;

Result<size_t> HttpResponseParser::feedHead(std::string_view data,
                                            std::optional<HttpResponseHead>& out) {
  Impl& m = *impl_;
  size_t total = 0;
  for (;;) {
    bool complete = false;
    Result<size_t> used = m.feedOneHead(data, complete);
    if (!used.ok()) return used.error();
    total += *used;
    data.remove_prefix(*used);
    if (!complete) return total;
    int status = static_cast<int>(m.parser->get().result_int());
    // Three digits, as the parser checks, but no status class below 1xx.
    if (status < 100) return Error("malformed HTTP response: bad status");
    if (status >= 100 && status < 200 && status != 101) {
      // Interim answers are skipped, but not without end: a server that
      // sends nothing else would hold the exchange for ever.
      if (++m.interim > kMaxInterimAnswers) {
        return Error("malformed HTTP response: too many interim (1xx) answers");
      }
      m.newParser();
      continue;
    }
    break;
  }
  const auto& msg = m.parser->get();
  // Only chunked framing is undone here; a body in any other transfer coding
  // (gzip, say) would go on without the header that names its coding.
  for (const auto& field : msg) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (!onlyChunked(field.value())) {
      return Error("malformed HTTP response: transfer coding other than chunked");
    }
  }
  m.headRead = true;
  HttpResponseHead head;
  head.Status = static_cast<int>(msg.result_int());
  head.Reason = std::string(msg.reason());
  for (const auto& field : msg) {
    head.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  head.KeepAlive = m.parser->keep_alive();
  if (m.parser->is_done()) {
    // No body: HEAD, 1xx, 204, 304, or "Content-Length: 0".
    head.Framing = BodyFraming::None;
  } else if (m.parser->chunked()) {
    head.Framing = BodyFraming::Chunked;
    m.parser->eager(true);
  } else if (auto len = m.parser->content_length()) {
    head.Framing = BodyFraming::Length;
    head.ContentLength = *len;
    m.left = *len;
  } else {
    head.Framing = BodyFraming::Close;
    head.KeepAlive = false;
  }
  m.framing = head.Framing;
  m.done = head.Framing == BodyFraming::None;
  out = std::move(head);
  return total;
}

Result<HttpResponseParser::Decoded> HttpResponseParser::feedChunked(std::string_view data,
                                                                    char* dst, size_t n) {
  Impl& m = *impl_;
  if (m.failed) return *m.failed;
  Decoded d;
  if (m.done) return d;
  while (lineEndBehind(data, m.seen)) {
    m.parser->get().body().data = dst;
    m.parser->get().body().size = n;
    boost::system::error_code ec;
    size_t used = m.parser->put(boost::asio::buffer(data.data(), data.size()), ec);
    size_t produced = n - m.parser->get().body().size;
    d.consumed += used;
    d.produced += produced;
    data.remove_prefix(used);
    dst += produced;
    n -= produced;
    // Only a line that the parser waits for whole holds back what is left;
    // body bytes left behind a full `dst` are taken by the next call as they
    // are, without waiting for more.
    m.seen = ec == http::error::need_more ? data.size() : 0;
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      // The chunks in front of the fault were whole: they are part of the
      // body all the same.
      m.failed = malformed(ec);
      if (d.produced > 0) return d;
      return *m.failed;
    }
    if (m.parser->is_done()) m.done = true;
    if (d.produced > 0 || m.done || n == 0 || used == 0) return d;
  }
  return d;
}

BodyFraming HttpResponseParser::framing() const { return impl_->framing; }
uint64_t HttpResponseParser::left() const { return impl_->left; }
void HttpResponseParser::took(size_t n) {
  impl_->left -= n;
  if (impl_->left == 0) impl_->done = true;
}
bool HttpResponseParser::done() const { return impl_->done; }
void HttpResponseParser::markDone() { impl_->done = true; }

struct HttpResponseReader::Impl {
  Impl(BufReader& reader, bool head, size_t max) : r(reader), p(head, max) {}
  BufReader& r;
  HttpResponseParser p;
  bool headRead = false;
};

HttpResponseReader::HttpResponseReader(BufReader& r, bool headRequest, size_t maxHead)
    : impl_(std::make_unique<Impl>(r, headRequest, maxHead)) {}

HttpResponseReader::~HttpResponseReader() = default;

Result<HttpResponseHead> HttpResponseReader::readHead() {
  Impl& m = *impl_;
  std::optional<HttpResponseHead> head;
  for (;;) {
    Result<size_t> used = m.p.feedHead(m.r.buffered(), head);
    if (!used.ok()) return used.error();
    m.r.consume(*used);
    if (head) break;
    if (m.p.headTooLong(m.r.buffered())) {
      return Error("malformed HTTP response: header limit exceeded");
    }
    Result<size_t> got = m.r.fill();
    if (!got.ok()) return got.error();
    if (*got == 0) return unexpectedEof();
  }
  m.headRead = true;
  return std::move(*head);
}

Result<size_t> HttpResponseReader::readBody(char* dst, size_t n) {
  Impl& m = *impl_;
  if (!m.headRead || m.p.done() || n == 0) return size_t{0};
  n = std::min(n, kMaxBodyPiece);
  switch (m.p.framing()) {
    case BodyFraming::None:
      return size_t{0};
    case BodyFraming::Length: {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, m.p.left()));
      Result<size_t> got = m.r.read(dst, want);
      if (!got.ok()) return got.error();
      if (*got == 0) return unexpectedEof();
      m.p.took(*got);
      return *got;
    }
    case BodyFraming::Close: {
      Result<size_t> got = m.r.read(dst, n);
      if (!got.ok()) return got.error();
      if (*got == 0) m.p.markDone();
      return *got;
    }
    case BodyFraming::Chunked:
      for (;;) {
        Result<HttpResponseParser::Decoded> d = m.p.feedChunked(m.r.buffered(), dst, n);
        if (!d.ok()) return d.error();
        m.r.consume(d->consumed);
        if (d->produced > 0 || m.p.done()) return d->produced;
        if (d->consumed > 0) continue;
        Result<size_t> got = m.r.fill();
        if (!got.ok()) return got.error();
        if (*got == 0) return unexpectedEof();
      }
  }
  return size_t{0};
}

bool HttpResponseReader::bodyDone() const { return impl_->p.done(); }

}  // namespace bgt
