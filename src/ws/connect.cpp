// ConnectWs: the opening handshake over TCP (and TLS for wss), bounded by a
// deadline and cut short by a cancel token.
#include <chrono>
#include <memory>

#include "net/buf_reader.h"
#include "net/cancel.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "ws/handshake.h"

namespace bgt {

namespace {

Error timedOut() { return Error("websocket handshake timed out", ErrorKind::TimedOut); }

Error orTimeout(const Error& e) { return isTimeout(e) ? timedOut() : e; }

}  // namespace

Result<std::unique_ptr<WsConn>> ConnectWs(std::string_view url, const ConnectOptions& options) {
  Result<wsTarget> target = parseWsURL(url);
  if (!target.ok()) return target.error();

  Result<std::string> key = newHandshakeKey();
  if (!key.ok()) return key.error();
  Result<std::string> request = wsRequest(*target, options, *key);
  if (!request.ok()) return request.error();

  auto timeout = options.Timeout.count() > 0
                     ? std::chrono::duration_cast<SteadyDuration>(options.Timeout)
                     : std::chrono::duration_cast<SteadyDuration>(kDefaultHandshakeTimeout);
  Deadline deadline = deadlineIn(timeout);

  CancelToken* cancel = options.Cancel.get();
  auto failed = [&](const Error& e) { return orCancelled(orTimeout(e), cancel); };
  Result<std::unique_ptr<TcpConn>> tcp =
      dialTcp(target->hostname, target->port, deadline, DialOptions{options.Cancel, {}});
  if (!tcp.ok()) return failed(tcp.error());
  (*tcp)->setDeadline(deadline);

  std::shared_ptr<Stream> conn;
  if (target->secure) {
    Result<std::unique_ptr<TlsConn>> tls =
        tlsClient(std::move(*tcp), target->hostname, TlsOptions{options.CAFile, options.Cancel});
    if (!tls.ok()) return failed(tls.error());
    conn = std::move(*tls);
  } else {
    conn = std::move(*tcp);
  }
  // From here on every failure closes the connection: `conn` and the reader
  // are released on return. A cancel shuts it down, which ends a blocked
  // write or read at once.
  CancelToken::Registration reg;
  if (cancel != nullptr) reg = cancel->onCancel([c = conn.get()] { c->shutdown(); });
  if (Status s = conn->write(*request); !s) return failed(s.error());

  auto reader = std::make_unique<BufReader>(*conn);
  Result<wsAnswer> answer = readWsAnswer(*reader);
  reg.reset();
  if (!answer.ok()) return failed(answer.error());
  if (cancel != nullptr && cancel->cancelled()) return cancelledError();
  Result<std::optional<std::string>> protocol = checkWsAnswer(*answer, *key, options.Protocols);
  if (!protocol.ok()) return protocol.error();

  conn->setDeadline(kNoDeadline);
  return std::make_unique<WsConn>(
      std::move(conn), std::move(reader), true, options.MaxMessage, std::move(*protocol),
      options.Timers != nullptr ? *options.Timers : TimerQueue::shared());
}

}  // namespace bgt
