// The development tunnel service as a library: binds the API and public
// listeners (and the proxy listener when asked for), serves them on threads of
// its own and stops cleanly. The program
// burrowgate-devservice is a thin main() around it; tests run it in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devservice/options.h"

namespace bgt::devservice {

class Core;

// One running service.
//
// Thread safety: safe. stop() may be called from any thread, more than once;
// the destructor stops the service.
class Service {
 public:
  // Binds the listeners, writes the ready file when asked to, logs the start
  // line and starts serving. `log` receives one line per event and must be
  // safe to call from any thread. Errors: unreadable TLS files, a listener that
  // cannot be bound, a ready file that cannot be written.
  static Result<std::unique_ptr<Service>> start(Options opts,
                                                std::function<void(std::string_view)> log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops accepting, drops every connection and joins every thread.
  void stop();

  uint16_t apiPort() const;
  uint16_t publicPort() const;
  // "http://127.0.0.1:<port>" (https with TLS), for clients and visitors.
  std::string apiOrigin() const;
  std::string publicOrigin() const;
  // The proxy listener's port and "http://127.0.0.1:<port>"; 0 and "" when
  // it was not asked for.
  uint16_t proxyPort() const;
  std::string proxyOrigin() const;
  // The machine-readable start line.
  std::string readyLine() const;

  Core& core();

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bgt::devservice
