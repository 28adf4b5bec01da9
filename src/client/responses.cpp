// The answer direction of forwarded HTTP requests: the local response head
// becomes ResHead, the body streams back in ResBody frames under the stream
// windows and the connection limit, and each stream ends in exactly one way
// (normal end, error page, abort, reset by the service, tear-down), with one
// log line for every end but the tear-down.
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/http_syntax.h"
#include "client/client.h"
#include "client/request_log.h"
#include "client/requests.h"

namespace bgt {

namespace {

// A response header name as it goes out: canonical when it is a token,
// unchanged otherwise.
std::string canonicalName(std::string_view name) {
  return validHeaderName(name) ? canonicalHeaderName(name) : std::string(name);
}

// Credit a service may grant is added up here; a total past this stays
// there, which is far more than any stream can use.
constexpr int64_t kMaxCredit = int64_t{1} << 50;

}  // namespace

HeaderPairs responsePairs(const HeaderPairs& headers, bool chunked) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string canon = canonicalName(name);
    if (hopByHop(canon)) continue;
    // A chunked answer's length is the chunks', not a Content-Length line's.
    if (chunked && ascii::iequals(canon, "content-length")) continue;
    pairs.emplace_back(std::move(canon), value);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

void Client::removeStream(uint32_t sid, const void* record) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  const void* current =
      std::visit([](const auto& p) -> const void* { return p.get(); }, it->second);
  // A newer stream may have taken the id; it is not this one's to remove.
  if (current == record) streams_.erase(it);
}

void Client::unblock(const httpStream& st) {
  auto it = blocked_.find(st.sid);
  if (it != blocked_.end() && it->second.get() == &st) blocked_.erase(it);
}

void Client::logHTTP(const httpStream& st, int status, std::string_view note) {
  if (opts_.Quiet) return;
  int64_t ms = wholeMillis(st.start, deps_.clock->wallNow());
  if (opts_.LogJSON) {
    deps_.Out(httpLogJSON(st.start, st.method, st.path, status, ms, st.bytes, note));
  } else {
    deps_.Out(httpLogText(st.start, st.method, st.path, status, ms, st.bytes));
  }
}

void Client::logWs(const wsStream& ws, std::string_view event) {
  if (opts_.Quiet) return;
  WallTime now = deps_.clock->wallNow();
  if (opts_.LogJSON) {
    deps_.Out(wsLogJSON(now, ws.path, event, wholeMillis(ws.start, now)));
  } else {
    deps_.Out(wsLogText(now, ws.path, event));
  }
}

void Client::pump(const std::shared_ptr<httpStream>& sp) {
  httpStream& st = *sp;
  if (st.finished) return;
  while (!st.queue.empty()) {
    std::string& first = st.queue.front();
    int64_t n = allowance(st, first.size());
    if (n <= 0) {
      st.paused = true;
      blocked_[st.sid] = sp;
      return;
    }
    if (static_cast<size_t>(n) == first.size()) {
      sendBody(st, first);
      st.queue.pop_front();
    } else {
      sendBody(st, std::string_view(first).substr(0, static_cast<size_t>(n)));
      first.erase(0, static_cast<size_t>(n));
    }
  }
  unblock(st);
  if (st.paused) {
    st.paused = false;
    st.wake->resume();
  }
  if (st.ended) {
    st.markFinished();
    removeStream(st.sid, &st);
    send(encodeResEnd(st.sid));
    logHTTP(st, st.status, "");
  }
}

int64_t Client::allowance(const httpStream& st, size_t size) const {
  return std::min<int64_t>({static_cast<int64_t>(size), static_cast<int64_t>(kMaxBodyPiece),
                            st.credit, kConnectionLimit - outstanding_});
}

void Client::sendBody(httpStream& st, std::string_view data) {
  auto n = static_cast<int64_t>(data.size());
  st.credit -= n;
  st.bytes += n;
  outstanding_ += n;
  inflight_[st.sid] += n;
  send(encodeResBody(st.sid, data).value());
}

void Client::pumpBlocked(uint32_t except) {
  // Pumping may unblock streams (and never blocks one that is not pumped),
  // so walk a copy in ascending id order.
  std::vector<std::shared_ptr<httpStream>> waiting;
  for (const auto& [sid, sp] : blocked_) {
    if (sid != except) waiting.push_back(sp);
  }
  for (const std::shared_ptr<httpStream>& sp : waiting) pump(sp);
}

void Client::onCredit(uint32_t sid, uint32_t count) {
  int64_t held = 0;
  if (auto it = inflight_.find(sid); it != inflight_.end()) held = it->second;
  int64_t given = std::min<int64_t>(count, held);
  if (held - given < 1) {
    inflight_.erase(sid);
  } else {
    inflight_[sid] = held - given;
  }
  outstanding_ -= given;
  if (auto it = streams_.find(sid); it != streams_.end()) {
    if (auto* h = std::get_if<std::shared_ptr<httpStream>>(&it->second)) {
      std::shared_ptr<httpStream> sp = *h;
      sp->credit = std::min(sp->credit + static_cast<int64_t>(count), kMaxCredit);
      pump(sp);
    }
  }
  pumpBlocked(sid);
}

void Client::onRst(uint32_t sid) {
  releaseInflight(sid);
  auto it = streams_.find(sid);
  if (it != streams_.end()) {
    StreamRecord record = it->second;
    streams_.erase(it);
    if (auto* w = std::get_if<std::shared_ptr<wsStream>>(&record)) {
      wsStream& ws = **w;
      if (!ws.closed) {
        ws.closed = true;
        if (ws.local) ws.local->Close(1011, "tunnel reset");
      }
    } else {
      httpStream& st = *std::get<std::shared_ptr<httpStream>>(record);
      if (!st.finished) {
        st.markFinished();
        unblock(st);
        st.destroy();
        logHTTP(st, st.headSent ? st.status : 499, "reset by server");
      }
    }
  }
  // The released bytes may let streams blocked on the connection limit go on.
  pumpBlocked(0);
}

void Client::failHTTP(const std::shared_ptr<httpStream>& sp, int status,
                      const std::string& message) {
  httpStream& st = *sp;
  if (st.finished) return;
  if (st.headSent) {
    abortHTTP(sp);
    return;
  }
  st.markFinished();
  removeStream(st.sid, &st);
  st.destroy();
  std::string page = message + "\n";
  send(encodeResHead(st.sid, status,
                     {{"content-type", "text/plain; charset=utf-8"},
                      {"content-length", std::to_string(page.size())},
                      {"cache-control", "no-store"}}));
  std::string_view piece = std::string_view(page).substr(0, kMaxBodyPiece);
  send(encodeResBody(st.sid, piece).value());
  send(encodeResEnd(st.sid));
  st.bytes = static_cast<int64_t>(page.size());
  logHTTP(st, status, message);
}

void Client::abortHTTP(const std::shared_ptr<httpStream>& sp) {
  resetHTTP(sp, 502, "local response aborted", 502);
}

void Client::resetHTTP(const std::shared_ptr<httpStream>& sp, int code, const std::string& reason,
                       int logStatus) {
  httpStream& st = *sp;
  if (st.finished) return;
  st.markFinished();
  removeStream(st.sid, &st);
  unblock(st);
  releaseInflight(st.sid);
  st.destroy();
  send(encodeRst(st.sid, code, reason));
  logHTTP(st, st.headSent ? st.status : logStatus, reason);
  // The released bytes may let streams blocked on the connection limit go on.
  pumpBlocked(0);
}

void Client::endStreamSilently(uint32_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  StreamRecord record = it->second;
  streams_.erase(it);
  if (auto* h = std::get_if<std::shared_ptr<httpStream>>(&record)) unblock(**h);
  endSilently(record, "tunnel closed");
}

}  // namespace bgt
