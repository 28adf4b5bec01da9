// A quick look at whether anything listens on an address: one dial with a
// short deadline, closed as soon as it connects. The client uses it to say
// why a local server cannot be reached, never to serve a request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/loop.h"

namespace bgt {

// The addresses of a local server's host, in the order to try them:
// "localhost" and names under ".localhost" are the loopback addresses ::1
// and 127.0.0.1 whatever the resolver says (many systems list only one of
// them, and a development server may listen on either); other names go to
// the system's resolver; an address is itself.
Result<std::vector<std::string>> lookupLocalHost(const std::string& host);

enum class ProbeResult {
  Listening,  // the connection was accepted
  Refused,    // nothing listens there
  Unknown,    // no answer in time, or another failure
};

// Dials `host` (an address, IPv6 without brackets, or a name) on `port`
// within `within` and reports what it found, on the loop, never from within
// this call.
void probeListening(EventLoop& loop, const std::string& host, int port, SteadyDuration within,
                    std::function<void(ProbeResult)> done);

// Looks whether the server on `host`:`port` speaks TLS: a handshake that
// checks nothing (neither certificate nor name) and ends at once, within
// `within`. Reports true when the server answered the handshake, on the
// loop, never from within this call. For a server that closes a plain HTTP
// request without a word, as many https servers do.
void probeTls(EventLoop& loop, const std::string& host, int port, SteadyDuration within,
              std::function<void(bool speaksTls)> done);

}  // namespace bgt
