/*
 * Dials a local server once to learn whether it accepts connections or speaks TLS, and keeps no
 * connection afterwards. Each probe turns its time limit into one deadline, posts the dial to the
 * loop, and moves the caller's callback from each step's handler into the next. The last step
 * posts the callback, so it runs from a fresh turn of the loop. Handlers hold the loop by
 * reference, so it must outlive a running probe.
 */
#include "net/local_probe.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "net/async_stream.h"
#include "net/tcp.h"
#include "net/tls_client.h"

namespace bgt {

Result<std::vector<std::string>> lookupLocalHost(const std::string& host) {
  std::string name = ascii::lower(host);
  // One trailing dot, the root of a fully qualified name, is dropped, so "LocalHost." is compared
  // as "localhost". Other names reach the resolver as given, dot and case included.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) {
    return std::vector<std::string>{"::1", "127.0.0.1"};
  }
  return systemLookup(host);
}

void probeListening(EventLoop& loop, const std::string& host, int port, SteadyDuration within,
                    std::function<void(ProbeResult)> done) {
  // The dial's deadline is on the system's steady clock, like every socket
  // deadline.
  const Deadline deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(within);
  loop.post([&loop, host, port, deadline, done = std::move(done)]() mutable {
    dialAsync(loop, host, std::to_string(port), deadline, DialOptions{nullptr, lookupLocalHost},
              [&loop, done = std::move(done)](Result<std::unique_ptr<AsyncStream>> got) mutable {
                ProbeResult result = ProbeResult::Unknown;
                if (got.ok()) {
                  result = ProbeResult::Listening;
                  (*got)->close();
                } else if (findKind(got.error(), ErrorKind::Refused) != nullptr) {
                  result = ProbeResult::Refused;
                }
                // A dial may end within dialAsync; the answer comes later all the same.
                loop.post([done = std::move(done), result] { done(result); });
              });
  });
}

void probeTls(EventLoop& loop, const std::string& host, int port, SteadyDuration within,
              std::function<void(bool speaksTls)> done) {
  // One context for every probe of the process; it trusts nothing and
  // checks nothing, and no connection made with it carries a byte of data.
  static const Result<std::shared_ptr<const TlsClientConfig>> kAnyServer =
      TlsClientConfig::make(TlsClientSettings{"", true});
  // Taken before the post, so waiting in the loop's queue, dialling and the handshake share one
  // limit: with 2 seconds, a dial that ends after 1.5 leaves 0.5 for the handshake.
  const Deadline deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(within);
  // Calling this gives away the callback it holds, so each path through the probe moves it along
  // and calls it once.
  auto answer = [&loop, done = std::move(done)](bool speaksTls) mutable {
    loop.post([done = std::move(done), speaksTls] { done(speaksTls); });
  };
  // The static keeps a failed result for the life of the process, so later probes answer false
  // too, without dialling.
  if (!kAnyServer.ok()) return answer(false);
  std::shared_ptr<const TlsClientConfig> config = *kAnyServer;
  loop.post([&loop, host, port, deadline, config, answer = std::move(answer)]() mutable {
    dialAsync(loop, host, std::to_string(port), deadline, DialOptions{nullptr, lookupLocalHost},
              [host, deadline, config,
               answer = std::move(answer)](Result<std::unique_ptr<AsyncStream>> got) mutable {
                // False also covers a server that could not be reached; a caller that must tell
                // the two apart needs probeListening.
                if (!got.ok()) return answer(false);
                tlsClientAsync(
                    std::move(*got), host, deadline, TlsOptions{{}, nullptr, config},
                    [answer = std::move(answer)](Result<std::unique_ptr<AsyncStream>> tls) mutable {
                      if (tls.ok()) (*tls)->close();
                      answer(tls.ok());
                    });
              });
  });
}

}  // namespace bgt
