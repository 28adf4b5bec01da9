// Replays: a recorded request sent to the local server once more, outside
// any tunnel stream. It takes the road of a visitor's request (the same
// header rules, the same transport and pool), its answer is read to the end
// and dropped, and it is logged and recorded like a visitor's request.
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "client/client.h"
#include "client/requests.h"

namespace bgt {

namespace {

constexpr size_t kReplayRead = 65536;

}  // namespace

// One replay in progress; it holds itself until it has finished.
struct Client::ReplayRun : std::enable_shared_from_this<ReplayRun> {
  std::shared_ptr<ReplayRun> self;
  std::shared_ptr<Client> client;
  httpStream st;
  uint64_t replayOf = 0;
  std::shared_ptr<LocalExchange> exchange;
  std::unique_ptr<char[]> buf{new char[kReplayRead]};

  void onHead(Result<LocalResponseHead> head) {
    if (!head.ok()) {
      finish(HttpOutcome::LocalFailure, HttpFailure::LocalUnreachable, 502,
             fmt("could not reach %s (%s)", client->LocalURL(), errCode(head.error())));
      return;
    }
    {
      MutexLock lock(client->mu_);
      st.status = head->Status;
      st.headSent = true;
      if (st.captureId != 0) {
        client->deps_.observer->onResponseHead(st.captureId, client->deps_.clock->wallNow(),
                                               head->Status, head->Headers);
      }
    }
    read();
  }

  void read() {
    while (true) {
      std::optional<Result<size_t>> got =
          exchange->readBody(buf.get(), kReplayRead, [weak = weak_from_this()](Result<size_t> r) {
            std::shared_ptr<ReplayRun> run = weak.lock();
            if (run && run->onRead(std::move(r))) run->read();
          });
      if (!got) return;
      if (!onRead(std::move(*got))) return;
    }
  }

  // True when the body goes on.
  bool onRead(Result<size_t> got) {
    if (!got.ok()) {
      finish(HttpOutcome::Aborted, HttpFailure::LocalAborted, st.status, "local response aborted");
      return false;
    }
    if (*got == 0) {
      finish(HttpOutcome::Answered, HttpFailure::None, st.status, "");
      return false;
    }
    MutexLock lock(client->mu_);
    st.bytes += static_cast<int64_t>(*got);
    if (st.captureId != 0) {
      client->deps_.observer->onResponseBody(st.captureId, std::string_view(buf.get(), *got));
    }
    return true;
  }

  void finish(HttpOutcome outcome, HttpFailure failure, int status, const std::string& note) {
    if (exchange) exchange->close();
    {
      MutexLock lock(client->mu_);
      client->logHTTP(st, status, note, replayOf);
      client->captureEnd(st, outcome, failure, status, note);
    }
    // The last reference may be this one: nothing is touched after it.
    std::shared_ptr<ReplayRun> keep = std::move(self);
  }
};

void Client::Replay(ReplayRequest req, std::function<void(uint64_t id)> started) {
  deps_.loop->assertOnLoop();
  auto run = std::make_shared<ReplayRun>();
  run->self = run;
  run->client = shared_from_this();
  run->replayOf = req.ReplayOf;
  run->st.method = req.Method;
  run->st.path = req.Path;
  run->st.start = deps_.clock->wallNow();

  // The body is whole and known: its length replaces whatever the visitor's
  // framing said.
  HeaderPairs headers;
  headers.reserve(req.Headers.size() + 1);
  for (auto& [name, value] : req.Headers) {
    if (ascii::iequals(name, "content-length") || ascii::iequals(name, "transfer-encoding")) {
      continue;
    }
    headers.emplace_back(name, value);
  }
  headers.emplace_back("Content-Length", std::to_string(req.Body.size()));

  Result<BuiltRequest> built = buildLocalRequest(opts_, req.Method, req.Path, headers);
  LocalRequest local;
  if (built.ok()) local = toLocalRequest(std::move(built.value()));
  {
    MutexLock lock(mu_);
    if (deps_.observer != nullptr) {
      run->st.captureId =
          deps_.observer->onHttpStart(run->st.start, req.Method, req.Path, req.Headers,
                                      built.ok() ? &local : nullptr, req.ReplayOf);
      if (run->st.captureId != 0 && !req.Body.empty()) {
        deps_.observer->onRequestBody(run->st.captureId, req.Body);
      }
    }
  }
  if (started) started(run->st.captureId);
  if (!built.ok()) {
    run->finish(HttpOutcome::LocalFailure, HttpFailure::BadRequest, 400,
                fmt("bad request for the local server (%s)", built.error().message()));
    return;
  }

  LocalExchangeHandler h;
  h.onHead = [weak = std::weak_ptr<ReplayRun>(run)](Result<LocalResponseHead> head) {
    if (std::shared_ptr<ReplayRun> r = weak.lock()) r->onHead(std::move(head));
  };
  h.onBodyWritten = [](size_t) {};
  run->exchange = deps_.Local->start(std::move(local), std::move(h));
  if (!req.Body.empty()) (void)run->exchange->writeBody(req.Body);
  run->exchange->endBody();
}

}  // namespace bgt
