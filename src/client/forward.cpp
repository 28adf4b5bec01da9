// Incoming HTTP requests: each ReqHead becomes a request to the local
// server, run on a task of its own; the body frames feed its body through a
// pipe, with a Credit for every chunk the local server has read; the answer's
// head goes out as ResHead and its body is read in 64 KiB pieces by a task
// that pauses while the stream has no credit.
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
  std::unique_ptr<LocalBody> toClose;
  {
    MutexLock lock(mu_);
    if (!res.ok()) {
      if (!sp->finished) {
        failHTTP(sp, 502,
                 fmt("burrowgate: could not reach %s (%s). Is your server running?", LocalURL(),
                     errCode(res.error())));
      }
    } else {
      toClose = onLocalResponse(sp, std::move(res.value()));
    }
  }
  // Closing a body may wait for the transport to let go of the request body;
  // that never needs the client's lock, but it is not held for it anyway.
  if (toClose) toClose->close();
  (void)body;  // the request body's pipe lives at least as long as the exchange
}

void Client::onWritten(const std::shared_ptr<httpStream>& sp, size_t n) {
  MutexLock lock(mu_);
  if (sp->finished) return;
  send(encodeCredit(sp->sid, static_cast<uint32_t>(n)));
}

std::unique_ptr<LocalBody> Client::onLocalResponse(const std::shared_ptr<httpStream>& sp,
                                                   LocalResponse res) {
  if (sp->finished) return std::move(res.Body);
  HeaderPairs pairs = responsePairs(res.Headers, res.Chunked);
  std::string head = encodeResHead(sp->sid, res.Status, pairs);
  if (headerBytes(pairs) > kMaxHeadUnits || head.size() - kFrameHeaderSize > kMaxHeadPayload ||
      res.Status < 200 || res.Status > 599) {
    failHTTP(sp, 502, "burrowgate: the local response headers are too large to tunnel");
    return std::move(res.Body);
  }
  sp->status = res.Status;
  sp->headSent = true;
  send(head);
  std::shared_ptr<Client> self = shared_from_this();
  std::shared_ptr<LocalBody> body(std::move(res.Body));
  deps_.spawn([self, sp, body] { self->readLocalBody(sp, body); });
  return nullptr;
}

void Client::readLocalBody(const std::shared_ptr<httpStream>& sp,
                           const std::shared_ptr<LocalBody>& body) {
  std::shared_ptr<StreamWake> wake = sp->wake;
  while (true) {
    // Each piece is read straight into the buffer that waits in the queue.
    std::string piece(kMaxBodyPiece, '\0');
    Result<size_t> n = body->read(piece.data(), piece.size());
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
    piece.resize(*n);
    bool finished;
    {
      MutexLock lock(mu_);
      if (sp->finished) break;
      sp->queue.push_back(std::move(piece));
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
  body->close();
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
