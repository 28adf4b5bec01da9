#include "client/disconnect.h"

#include <string_view>

#include "api/api.h"
#include "base/ascii.h"
#include "base/build_config.h"
#include "base/format.h"
#include "base/printable.h"

namespace bgt {

namespace {

// The service's own pages are always named with the built-in origin, never
// with an --api override: the user should land on the real service.
std::string servicePage(std::string_view path) {
  return std::string(build::kDefaultAPI) + std::string(path);
}

Outcome quota() {
  return Outcome::fatal("Monthly tunnel bandwidth quota reached. Plans: " + servicePage("/pricing"),
                        1);
}

Outcome deleted() { return Outcome::fatal("This tunnel was deleted (dashboard or API).", 1); }

Outcome disabled() { return Outcome::fatal("Tunnels were turned off by the operator.", 4); }

Outcome replaced() {
  return Outcome::fatal("Another client connected to this tunnel, so this one stopped.", 1);
}

Outcome suspended() {
  return Outcome::fatal(
      "This tunnel was suspended (abuse report or operator action). It will not reconnect. If "
      "this is a mistake, tell us at " +
          servicePage("/feedback"),
      3);
}

// A tunnel that is no more: a random tunnel of this run is replaced; any
// other (named, or attached with --tunnel) ends the run, since replacing it
// would silently move the user to a different address.
Outcome gone(const std::string& tunnelKind, const std::string& reason) {
  if (tunnelKind == "random") return Outcome::recreate(reason);
  return Outcome::fatal("Tunnel " + reason + ".", 1);
}

// True when `body` contains "suspend" in any mix of ASCII letter case.
bool mentionsSuspend(std::string_view body) {
  constexpr std::string_view word = "suspend";
  if (body.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= body.size(); i++) {
    if (ascii::iequals(body.substr(i, word.size()), word)) return true;
  }
  return false;
}

Outcome byGoaway(const std::string& tunnelKind, const std::string& goaway) {
  if (goaway == "quota") return quota();
  if (goaway == "deleted") return deleted();
  if (goaway == "expired") return gone(tunnelKind, "expired");
  if (goaway == "disabled") return disabled();
  if (goaway == "replaced") return replaced();
  // The only one left that the decoder lets through.
  return suspended();
}

Outcome byHandshake(const std::string& tunnelKind, const Disconnect& d) {
  // The refusal body is the service's text: shown printable and without the key.
  const std::string body = peerText(ascii::trimAsciiSpace(d.Body));
  switch (d.Status) {
    case 400:
    case 426:
      return Outcome::fatal(
          fmt("Server refused the tunnel protocol (%d): %s. Update the client.", d.Status, body),
          1);
    case 401:
      return Outcome::fatal(keyRejectedMessage(kNewKeyHint), 1);
    case 403:
      return Outcome::fatal(
          "Not allowed (403): " + (body.empty() ? std::string("forbidden") : body), 1);
    case 404:
      return gone(tunnelKind, "no longer exists");
    case 410:
      if (mentionsSuspend(d.Body)) return suspended();
      return gone(tunnelKind, "expired");
    case 503:
      return Outcome::fatal(std::string(kTurnedOffMessage), 4);
    default:
      return Outcome::retry();
  }
}

bool isGoawayReason(const std::string& r) {
  return r == "suspended" || r == "expired" || r == "deleted" || r == "replaced" || r == "quota" ||
         r == "disabled";
}

}  // namespace

Outcome classifyDisconnect(const std::string& tunnelKind, const Disconnect& d) {
  switch (d.Kind) {
    case DisconnectKind::Network:
    case DisconnectKind::Stale:
      return Outcome::retry();
    case DisconnectKind::Handshake:
      return byHandshake(tunnelKind, d);
    case DisconnectKind::Closed:
      break;
  }

  // An opened connection that ended. The service's Goaway says why it is
  // closing and outranks the close code that follows it. A reason outside
  // the known set cannot come from the decoder; should one arrive anyway it
  // is ignored rather than read as a verdict.
  if (isGoawayReason(d.Goaway)) return byGoaway(tunnelKind, d.Goaway);
  if (d.Code == 1008) return suspended();
  if (d.Code == 4000 && d.Reason == "replaced") return replaced();
  return Outcome::retry();
}

std::string describe(const Disconnect& d) {
  switch (d.Kind) {
    case DisconnectKind::Network:
      return peerText(d.Error);
    case DisconnectKind::Handshake:
      return fmt("HTTP %d", d.Status);
    case DisconnectKind::Stale:
      return "no keepalive answer";
    case DisconnectKind::Closed:
      break;
  }
  std::string text = fmt("close %d", d.Code);
  if (!d.Reason.empty()) {
    text += ' ';
    text += peerText(d.Reason);
  }
  return text;
}

}  // namespace bgt
