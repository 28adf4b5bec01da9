// Incoming HTTP requests: each ReqHead becomes a request to the local
// server, run on a task of its own; the body frames feed its body through a
// pipe, with a Credit for every chunk the local server has read; the answer's
// head goes out as ResHead and the same task reads its body in 64 KiB
// pieces, pausing while the stream has no credit.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "client/client.h"
#include "client/requests.h"

namespace bgt {

namespace {

// Limits of a response head that can go out as a ResHead frame.
constexpr size_t kMaxHeadUnits = 16384;
constexpr size_t kMaxHeadPayload = 65536;

LocalRequest::BodyKind transportKind(LocalBodyKind k) {
  switch (k) {
    case LocalBodyKind::None:
      return LocalRequest::BodyKind::None;
    case LocalBodyKind::Length:
      return LocalRequest::BodyKind::Length;
    case LocalBodyKind::Unknown:
      break;
  }
  return LocalRequest::BodyKind::Unknown;
}

}  // namespace

void Client::onReqHead(uint32_t sid, const std::string& method, const std::string& path,
                       const HeaderPairs& headers) {
  // A stream id names one stream: an old stream under this id ends first,
  // silently, so that none of its late frames go out under the new one.
  endStreamSilently(sid);
  auto sp = std::make_shared<httpStream>();
  sp->sid = sid;
  sp->method = method;
  sp->path = path;
  sp->start = deps_.clock->wallNow();
  streams_[sid] = sp;

  if (stopping_) {
    failHTTP(sp, 503, "tunnel client is shutting down");
    return;
  }
  Result<BuiltRequest> built = buildLocalRequest(opts_, method, path, headers);
  if (!built.ok()) {
    failHTTP(sp, 400,
             fmt("burrowgate: bad request for the local server (%s)", built.error().message()));
    return;
  }
  auto cancel = CancelToken::make();
  LocalRequest req;
  req.Method = built->method;
  req.Target = std::move(built->target);
  req.DialHost = std::move(built->dialHost);
  req.DialPort = built->dialPort;
  req.Host = std::move(built->host);
  req.Headers = std::move(built->headers);
  req.Body = transportKind(built->body);
  req.ContentLength = built->contentLength;
  req.Cancel = cancel;

  sp->cancel = [cancel] { cancel->cancel(); };
  sp->hasReq = true;
  std::shared_ptr<BodyPipe> pipe;
  if (req.Body != LocalRequest::BodyKind::None) {
    pipe = std::make_shared<BodyPipe>();
    req.Source = pipe.get();
    // The queue is the stream's, so its callback holds the stream weakly.
    std::weak_ptr<Client> weak = weak_from_this();
    std::weak_ptr<httpStream> weakStream = sp;
    sp->body = newReqBody(
        pipe,
        [weak, weakStream](size_t n) {
          std::shared_ptr<Client> self = weak.lock();
          std::shared_ptr<httpStream> stream = weakStream.lock();
          if (self && stream) self->onWritten(stream, n);
        },
        deps_.spawn);
  }
  std::shared_ptr<Client> self = shared_from_this();
  deps_.spawn([self, sp, req = std::move(req), pipe]() mutable {
    self->roundTrip(sp, std::move(req), std::move(pipe));
  });
}

void Client::roundTrip(const std::shared_ptr<httpStream>& sp, LocalRequest req,
                       std::shared_ptr<BodyPipe> body) {
  Result<LocalResponse> res = deps_.Local->RoundTrip(std::move(req));
  // A small answer usually arrives whole with its head: then its frames go
  // out together, and no body read follows.
  std::optional<std::string> whole;
  if (res.ok() && res->Body) whole = res->Body->readIfArrived(kMaxBodyPiece);
  bool readBody = false;
  {
    MutexLock lock(mu_);
    if (!res.ok()) {
      if (!sp->finished) {
        failHTTP(sp, 502,
                 fmt("burrowgate: could not reach %s (%s). Is your server running?", LocalURL(),
                     errCode(res.error())));
      }
    } else {
      readBody = onLocalResponse(sp, *res, std::move(whole));
    }
  }
  // The body is read on this task, which the exchange has anyway. Closing a
  // body may wait for the transport to let go of the request body; that
  // never needs the client's lock, but it is not held for it anyway.
  if (res.ok() && res->Body) {
    if (readBody) {
      readLocalBody(sp, *res->Body);
    } else {
      res->Body->close();
    }
  }
  (void)body;  // the request body's pipe lives at least as long as the exchange
}

void Client::onWritten(const std::shared_ptr<httpStream>& sp, size_t n) {
  MutexLock lock(mu_);
  if (sp->finished) return;
  send(encodeCredit(sp->sid, static_cast<uint32_t>(n)));
}

bool Client::onLocalResponse(const std::shared_ptr<httpStream>& sp, const LocalResponse& res,
                             std::optional<std::string> wholeBody) {
  if (sp->finished) return false;
  HeaderPairs pairs = responsePairs(res.Headers, res.Chunked);
  std::string head = encodeResHead(sp->sid, res.Status, pairs);
  if (headerBytes(pairs) > kMaxHeadUnits || head.size() - kFrameHeaderSize > kMaxHeadPayload ||
      res.Status < 200 || res.Status > 599) {
    failHTTP(sp, 502, "burrowgate: the local response headers are too large to tunnel");
    return false;
  }
  sp->status = res.Status;
  sp->headSent = true;
  send(head);
  if (!wholeBody) return true;
  if (!wholeBody->empty()) sp->queue.push_back(std::move(*wholeBody));
  sp->ended = true;
  pump(sp);
  return false;
}

void Client::readLocalBody(const std::shared_ptr<httpStream>& sp, LocalBody& body) {
  std::shared_ptr<StreamWake> wake = sp->wake;
  // One buffer for every read: a piece goes out from it when the stream has
  // the credit, and only what must wait is copied into the stream's queue.
  std::unique_ptr<char[]> buf(new char[kMaxBodyPiece]);
  while (true) {
    Result<size_t> n = body.read(buf.get(), kMaxBodyPiece);
    if (!n.ok()) {
      MutexLock lock(mu_);
      abortHTTP(sp);
      break;
    }
    if (*n == 0) {
      MutexLock lock(mu_);
      if (!sp->finished) {
        sp->ended = true;
        pump(sp);
      }
      break;
    }
    bool finished;
    {
      MutexLock lock(mu_);
      if (sp->finished) break;
      std::string_view piece(buf.get(), *n);
      if (sp->queue.empty()) {
        int64_t now = allowance(*sp, piece.size());
        if (now > 0) {
          sendBody(*sp, piece.substr(0, static_cast<size_t>(now)));
          piece.remove_prefix(static_cast<size_t>(now));
        }
      }
      if (!piece.empty()) sp->queue.emplace_back(piece);
      pump(sp);
      while (sp->paused && !sp->finished) {
        mu_.unlock();
        wake->wait();
        mu_.lock();
      }
      finished = sp->finished;
    }
    if (finished) break;
  }
  body.close();
  // The exchange is over: a request body the local server did not read (or
  // whose end never came) has nowhere to go, so its queue and writer task
  // end now instead of waiting for frames.
  MutexLock lock(mu_);
  if (sp->body) sp->body->destroy();
}

void Client::onReqBodyFrame(const Frame& f) {
  auto it = streams_.find(f.Sid);
  if (it == streams_.end()) return;
  auto* h = std::get_if<std::shared_ptr<httpStream>>(&it->second);
  if (h == nullptr || (*h)->finished || !(*h)->body) return;
  std::shared_ptr<httpStream> sp = *h;
  if (f.Type == kReqEnd) {
    sp->body->push(std::nullopt);
    return;
  }
  // An empty piece adds nothing; only ReqEnd ends the body.
  if (f.Data.empty()) return;
  size_t queued = sp->body->push(std::string(f.Data));
  if (queued > kMaxQueuedRequestBody) {
    resetHTTP(sp, 413, "request body sent past its credit", 413);
  }
}

}  // namespace bgt
