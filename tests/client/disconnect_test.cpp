/*
 * Checks how the end of a control connection becomes a decision: retry, create the tunnel anew, or
 * stop with a message and a code. Small builders make records of four kinds and fill the fields
 * that matter for each; a few rows then set further fields that must have no effect. The loop
 * hands every record to classifyDisconnect, together with the tunnel's kind, and separately to
 * describe, whose text does not depend on the verdict. Messages are compared in full, so a change
 * of wording has to be made here as well.
 */
#include "client/disconnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_config.h"

namespace bgt {
namespace {

// Sets only the kind and the error text; the other fields keep the defaults that Disconnect gives
// them.
Disconnect network(std::string error) {
  Disconnect d;
  d.Kind = DisconnectKind::Network;
  d.Error = std::move(error);
  return d;
}

Disconnect stale() {
  Disconnect d;
  d.Kind = DisconnectKind::Stale;
  return d;
}

// The body matters for some statuses only: it is quoted in the messages for 400, 403 and 426, and
// searched for a suspension at 410.
Disconnect handshake(int status, std::string body = "") {
  Disconnect d;
  d.Kind = DisconnectKind::Handshake;
  d.Status = status;
  d.Body = std::move(body);
  return d;
}

// An empty goaway means that none came before the close, which leaves the decision to the code and
// the reason.
Disconnect closed(int code, std::string reason, std::string goaway = "") {
  Disconnect d;
  d.Kind = DisconnectKind::Closed;
  d.Code = code;
  d.Reason = std::move(reason);
  d.Goaway = std::move(goaway);
  return d;
}

// Takes the address from the build settings, so the expected text follows a build with another
// default.
std::string quotaMsg() {
  return std::string("Monthly tunnel bandwidth quota reached. Plans: ") + build::kDefaultAPI +
         "/pricing";
}

std::string suspendedMsg() {
  return std::string(
             "This tunnel was suspended (abuse report or operator action). It will not "
             "reconnect. If this is a mistake, tell us at ") +
         build::kDefaultAPI + "/feedback";
}

const std::string kDeleted = "This tunnel was deleted (dashboard or API).";
const std::string kDisabled = "Tunnels were turned off by the operator.";
const std::string kReplaced = "Another client connected to this tunnel, so this one stopped.";
const std::string kKey = "API key rejected (401). Create a new key on your account page.";
// A 503 at the handshake and the Goaway reason disabled both end with code 4, but each has a text
// of its own.
const std::string kOff = "Tunnels are turned off on the server right now (503). Try again later.";

// Every rule of the verdict, with the text the reconnect message would show.
TEST(ClassifyDisconnect, Table) {
  struct Case {
    std::string name;
    // Matters in the rows where the tunnel is gone: a Goaway of expired, a 404, or a 410 without a
    // suspension. There exactly random leads to a new tunnel, while reserved, or Random with a
    // capital, is fatal.
    std::string tunnelKind;
    Disconnect d;
    Outcome want;
    std::string described;
  };
  const Outcome retry = Outcome::retry();
  // The second argument is the code the client stops with: 3 for a suspended tunnel, 4 when
  // tunnels are turned off, 1 for the other fatal ends in this table.
  auto fatal = Outcome::fatal;
  auto recreate = Outcome::recreate;

  // The same 401 on a handshake record would be fatal; on a network record it must not count.
  Disconnect networkWithStatus = network("connect: connection refused");
  networkWithStatus.Status = 401;
  // After a close, the Goaway and the code would each be fatal by themselves. A stale connection
  // must be retried in spite of both.
  Disconnect staleWithGoaway = stale();
  staleWithGoaway.Goaway = "deleted";
  staleWithGoaway.Code = 1008;
  // The status alone decides here: 502 is retried, although quota would be fatal on a closed
  // connection.
  Disconnect handshakeWithGoaway = handshake(502);
  handshakeWithGoaway.Goaway = "quota";

  // Closing code 4000 counts as replaced only with exactly that reason, in lower case; 1008 is
  // fatal with any reason. A known Goaway outranks both: 4000 replaced after suspended ends with
  // code 3, without it with code 1. Bodies are trimmed before they are made printable, so the line
  // end of "  bad version" leaves no U+FFFD, while a CR and LF inside a body become two. A body
  // that is blank after trimming reads as forbidden at 403. At 410 the word suspended is found in
  // any case and anywhere, but not when split by a space.
  const std::vector<Case> cases = {
      // Could not connect, or gave up on a silent service: always retried,
      // whatever else the record holds.
      {"network", "random", network("dial: no such host"), retry, "dial: no such host"},
      {"network ignores status", "reserved", networkWithStatus, retry,
       "connect: connection refused"},
      {"stale", "random", stale(), retry, "no keepalive answer"},
      {"stale ignores goaway and code", "reserved", staleWithGoaway, retry, "no keepalive answer"},

      // Closed after a Goaway: the Goaway decides, before any close code.
      {"goaway quota then 1008", "random", closed(1008, "", "quota"), fatal(quotaMsg(), 1),
       "close 1008"},
      {"goaway deleted", "random", closed(1000, "bye", "deleted"), fatal(kDeleted, 1),
       "close 1000 bye"},
      {"goaway expired random", "random", closed(1000, "", "expired"), recreate("expired"),
       "close 1000"},
      {"goaway expired reserved", "reserved", closed(1000, "", "expired"),
       fatal("Tunnel expired.", 1), "close 1000"},
      {"tunnel kind is case-sensitive", "Random", closed(1000, "", "expired"),
       fatal("Tunnel expired.", 1), "close 1000"},
      {"goaway disabled", "random", closed(1001, "", "disabled"), fatal(kDisabled, 4),
       "close 1001"},
      {"goaway replaced", "random", closed(1000, "", "replaced"), fatal(kReplaced, 1),
       "close 1000"},
      {"goaway suspended", "random", closed(1000, "", "suspended"), fatal(suspendedMsg(), 3),
       "close 1000"},
      {"goaway suspended over 4000 replaced", "random", closed(4000, "replaced", "suspended"),
       fatal(suspendedMsg(), 3), "close 4000 replaced"},
      // A reason outside the known set is not a verdict: the close code decides.
      {"unknown goaway, plain close", "random", closed(1000, "", "Quota"), retry, "close 1000"},
      {"unknown goaway, 1008", "random", closed(1008, "", "bogus"), fatal(suspendedMsg(), 3),
       "close 1008"},

      // Closed without a Goaway: the close code decides.
      {"1008 any reason", "random", closed(1008, "policy violation"), fatal(suspendedMsg(), 3),
       "close 1008 policy violation"},
      {"4000 replaced", "random", closed(4000, "replaced"), fatal(kReplaced, 1),
       "close 4000 replaced"},
      {"4000 Replaced", "random", closed(4000, "Replaced"), retry, "close 4000 Replaced"},
      {"4000 keepalive timeout", "random", closed(4000, "keepalive timeout"), retry,
       "close 4000 keepalive timeout"},
      {"4001 replaced", "random", closed(4001, "replaced"), retry, "close 4001 replaced"},
      {"broken without close frame", "random", closed(1006, ""), retry, "close 1006"},
      {"going away", "reserved", closed(1001, "server restart"), retry,
       "close 1001 server restart"},
      {"protocol error", "random", closed(1002, "protocol error"), retry,
       "close 1002 protocol error"},
      {"normal close", "reserved", closed(1000, ""), retry, "close 1000"},

      // Handshake refused: the status decides.
      {"400", "random", handshake(400, "  bad version\n"),
       fatal("Server refused the tunnel protocol (400): bad version. Update the client.", 1),
       "HTTP 400"},
      {"426", "random", handshake(426, "  \tneeds protocol v2\r\n"),
       fatal("Server refused the tunnel protocol (426): needs protocol v2. Update the client.", 1),
       "HTTP 426"},
      {"401", "random", handshake(401, "no"), fatal(kKey, 1), "HTTP 401"},
      {"403 body", "random", handshake(403, " org limit reached \n"),
       fatal("Not allowed (403): org limit reached", 1), "HTTP 403"},
      {"403 empty", "random", handshake(403, ""), fatal("Not allowed (403): forbidden", 1),
       "HTTP 403"},
      {"403 blank", "random", handshake(403, " \t\r\n "), fatal("Not allowed (403): forbidden", 1),
       "HTTP 403"},
      {"404 random", "random", handshake(404, "not found"), recreate("no longer exists"),
       "HTTP 404"},
      {"404 reserved", "reserved", handshake(404, "not found"),
       fatal("Tunnel no longer exists.", 1), "HTTP 404"},
      {"410 SUSPENDED", "random", handshake(410, "tunnel SUSPENDED by operator"),
       fatal(suspendedMsg(), 3), "HTTP 410"},
      {"410 mixed case", "reserved", handshake(410, "Account SuSpEnDed"), fatal(suspendedMsg(), 3),
       "HTTP 410"},
      {"410 other random", "random", handshake(410, "gone"), recreate("expired"), "HTTP 410"},
      {"410 other reserved", "reserved", handshake(410, "suspen ded"), fatal("Tunnel expired.", 1),
       "HTTP 410"},
      {"410 empty reserved", "reserved", handshake(410, ""), fatal("Tunnel expired.", 1),
       "HTTP 410"},
      {"503", "random", handshake(503, "maintenance"), fatal(kOff, 4), "HTTP 503"},
      {"502", "random", handshake(502, "bad gateway"), retry, "HTTP 502"},
      {"500", "reserved", handshake(500), retry, "HTTP 500"},
      {"handshake ignores goaway", "random", handshakeWithGoaway, retry, "HTTP 502"},

      // The service's words are shown printable and without the key.
      {"403 body with a forged line and the key", "random",
       handshake(403, "no\r\nburrowgate: reconnected \x1b]0;t\x07 key.bgt_0123456789abcdef"),
       fatal("Not allowed (403): no\uFFFD\uFFFDburrowgate: reconnected \uFFFD]0;t\uFFFD "
             "key.bgt_[redacted]",
             1),
       "HTTP 403"},
      {"426 body with C1", "random", handshake(426, "v2\xC2\x9B"),
       fatal("Server refused the tunnel protocol (426): v2\uFFFD. Update the client.", 1),
       "HTTP 426"},
      {"close reason with a forged line", "random", closed(1001, "bye\n12:00:00 GET / 200"), retry,
       "close 1001 bye\uFFFD12:00:00 GET / 200"},
      {"network error quoting the peer", "random",
       network("unexpected subprotocol key.bgt_0123456789abcdef\x1b[2J"), retry,
       "unexpected subprotocol key.bgt_[redacted]\uFFFD[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = classifyDisconnect(c.tunnelKind, c.d);
    // All four fields are compared, so the right action with a wrong code or text still fails.
    EXPECT_EQ(got.action, c.want.action);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.code, c.want.code);
    // Gives the cause alone: the error text, the fixed words for a stale connection, the HTTP
    // status without its body, or the close code with its reason. An empty reason adds no trailing
    // space, as in "close 1008". Text from the peer is cleaned here too, since this line reaches
    // the user even when the client just retries.
    EXPECT_EQ(describe(c.d), c.described);
  }
}

}  // namespace
}  // namespace bgt
