// How a control session ended, and what the run does about it: reconnect to
// the same tunnel after a back-off, replace a random tunnel at once, or end
// the run with a message and an exit code. Pure functions over plain records.
#pragma once

#include <string>
#include <utility>

namespace bgt {

// How a control session ended.
enum class DisconnectKind {
  Network,    // the connection could not be opened
  Handshake,  // the service refused the WebSocket handshake
  Stale,      // the client gave up (no Ready, or no sign of life)
  Closed,     // an opened connection ended
};

// How one control session ended. Which fields are set depends on `Kind`.
//
// Thread safety: a plain value; distinct objects: safe, shared objects: unsafe.
struct Disconnect {
  DisconnectKind Kind = DisconnectKind::Closed;
  int Status = 0;      // Handshake: the HTTP status of the refusal
  std::string Body;    // Handshake: the start of the refusal's body
  std::string Error;   // Network: the error's text
  int Code = 0;        // Closed: the close code
  std::string Reason;  // Closed: the close reason
  std::string Goaway;  // Closed: the reason of the session's last Goaway, or empty
};

// What the run does about a Disconnect. Only the fields of the action are set;
// the others stay empty or 0.
//
// Thread safety: a plain value; distinct objects: safe, shared objects: unsafe.
struct Outcome {
  enum class Action {
    Retry,     // reconnect to the same tunnel after backoffDelay
    Recreate,  // give the tunnel up and create a new one at once
    Fatal,     // end the run with `message` and `code`
  };

  Action action = Action::Retry;
  std::string reason;   // Recreate: "expired" or "no longer exists"
  std::string message;  // Fatal: the text without the "burrowgate: " prefix
  int code = 0;         // Fatal: the exit code

  static Outcome retry() { return Outcome{}; }
  static Outcome recreate(std::string reason) {
    Outcome o;
    o.action = Action::Recreate;
    o.reason = std::move(reason);
    return o;
  }
  static Outcome fatal(std::string message, int code) {
    Outcome o;
    o.action = Action::Fatal;
    o.message = std::move(message);
    o.code = code;
    return o;
  }
};

// Decides what to do about `d`. `tunnelKind` is "reserved" for a tunnel named
// with --tunnel, otherwise the Kind of the tunnel ("reserved" or "random");
// only exactly "random" lets a tunnel that is gone be replaced. Every end not
// named by a rule is retried. Texts are compared exactly, case included.
Outcome classifyDisconnect(const std::string& tunnelKind, const Disconnect& d);

// The short text of the reconnect message: the error for Network,
// "HTTP <status>" for Handshake, "no keepalive answer" for Stale, and for
// Closed "close <code>" plus a blank and the reason (when there is one).
std::string describe(const Disconnect& d);

}  // namespace bgt
