// Why the local server cannot be reached, said on standard error: a server
// that listens on the other loopback family, one that speaks https, one that
// is not there yet at the start, and a wait for one that restarts. Every hint
// runs beside the request it is about (the visitor's answer never waits for
// it) and comes at most once in kHintInterval per kind.
#include <chrono>

#include "base/format.h"
#include "client/client.h"
#include "client/requests.h"

namespace bgt {

namespace {

// How long a dial that looks for a listening server may take, and a look
// for a TLS server, which adds a handshake.
constexpr auto kProbeWithin = std::chrono::milliseconds(250);
constexpr auto kTlsProbeWithin = std::chrono::milliseconds(500);
// How long a probe's finding is trusted.
constexpr auto kProbeFresh = std::chrono::seconds(5);
// The least time between two hints of one kind.
constexpr auto kHintInterval = std::chrono::seconds(30);
// How long the look at the start-up may take: nothing else waits for it.
constexpr auto kStartProbeWithin = std::chrono::seconds(1);

// True when the server ended the connection (or reset it) before a byte
// of its answer: what many https servers do with a plain request.
bool closedWithoutAnswer(const Error& err) {
  const std::string& text = err.message();
  if (text.rfind("reading the response: ", 0) != 0) return false;
  return findKind(err, ErrorKind::Reset) != nullptr ||
         text == "reading the response: unexpected EOF";
}

bool isIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

bool isLoopbackV4(const std::string& host) { return host.rfind("127.", 0) == 0; }

// The address where a server that the user meant may listen instead of
// `host`: the other loopback family, or 127.0.0.1 for any other host. None
// for a name that resolves to both families, which the dial tries in turn.
std::string otherAddress(const std::string& host) {
  if (host == "localhost") return "";
  if (isLoopbackV4(host)) return "::1";
  if (host == "::1") return "127.0.0.1";
  return "127.0.0.1";
}

std::string shownHost(const std::string& host) { return isIPv6(host) ? "[" + host + "]" : host; }

}  // namespace

bool Client::hint(HintKind kind, const std::string& text, SteadyDuration interval) {
  const SteadyTime now = deps_.clock->now();
  auto [next, fresh] = nextHint_.try_emplace(kind, now);
  if (!fresh && now < next->second) return false;
  next->second = now + interval;
  deps_.Err("burrowgate: " + text);
  return true;
}

std::string Client::familyHint() const {
  const std::string other = otherAddress(localHost_);
  return fmt("nothing listens on %s, but %s does: use --host %s, or make your server listen on %s",
             joinHostPort(localHost_, opts_.Port), joinHostPort(other, opts_.Port),
             shownHost(other), shownHost(localHost_));
}

void Client::lookElsewhere(std::function<void(bool listening)> then) {
  const std::string other = otherAddress(localHost_);
  if (other.empty() || !deps_.Probe) return then(false);
  const SteadyTime now = deps_.clock->now();
  if (otherProbe_ && now - otherProbe_->at < kProbeFresh) {
    return then(otherProbe_->result == ProbeResult::Listening);
  }
  if (probing_) return;
  probing_ = true;
  std::weak_ptr<Client> weak = weak_from_this();
  deps_.Probe(other, opts_.Port, kProbeWithin, [weak, then](ProbeResult r) {
    std::shared_ptr<Client> self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mu_);
    self->probing_ = false;
    self->otherProbe_ = ProbeFinding{self->deps_.clock->now(), r};
    if (!self->stopping_) then(r == ProbeResult::Listening);
  });
}

void Client::diagnoseLocalFailure(const Error& err) {
  if (findKind(err, ErrorKind::TlsAnswer) != nullptr) {
    (void)hint(HintKind::SpeaksTls, tlsHint(), kHintInterval);
    return;
  }
  if (const Error* cert = findKind(err, ErrorKind::CertVerify)) {
    (void)hint(HintKind::Certificate, certificateHint(*cert), kHintInterval);
    return;
  }
  if (!opts_.UpstreamTLS && closedWithoutAnswer(err)) {
    lookForTls();
    return;
  }
  if (findKind(err, ErrorKind::Refused) != nullptr) {
    // No probe while the hint could not be shown anyway.
    auto next = nextHint_.find(HintKind::Family);
    if (next != nextHint_.end() && deps_.clock->now() < next->second) return;
    lookElsewhere([this](bool listening) {
      mu_.assertHeld();
      if (listening) (void)hint(HintKind::Family, familyHint(), kHintInterval);
    });
  }
}

std::string Client::certificateHint(const Error& err) const {
  // OpenSSL's reason, after "tls: certificate verify failed: ".
  std::string reason = err.message();
  if (size_t colon = reason.rfind(": "); colon != std::string::npos) reason.erase(0, colon + 2);
  const std::string name = opts_.UpstreamSNI.empty() ? localHost_ : opts_.UpstreamSNI;
  if (reason == "hostname mismatch" || reason == "IP address mismatch") {
    return fmt(
        "the certificate of %s is not for %s (%s): name one it is for with --upstream-sni, "
        "or skip the check with --upstream-insecure",
        LocalURL(), shownHost(name), reason);
  }
  if (reason.find("expired") != std::string::npos ||
      reason.find("not yet valid") != std::string::npos) {
    return fmt(
        "the certificate of %s is out of date (%s): renew it, or skip the check with "
        "--upstream-insecure",
        LocalURL(), reason);
  }
  return fmt(
      "the certificate of %s is not trusted (%s): add the CA that issued it with "
      "--upstream-ca FILE, or skip the check with --upstream-insecure",
      LocalURL(), reason);
}

std::string Client::tlsHint() const {
  return fmt("%s speaks https, not http: forward to it with --upstream https",
             joinHostPort(localHost_, opts_.Port));
}

void Client::lookForTls() {
  if (!deps_.ProbeTls || probingTls_) return;
  auto next = nextHint_.find(HintKind::SpeaksTls);
  if (next != nextHint_.end() && deps_.clock->now() < next->second) return;
  probingTls_ = true;
  std::weak_ptr<Client> weak = weak_from_this();
  deps_.ProbeTls(localHost_, opts_.Port, kTlsProbeWithin, [weak](bool speaksTls) {
    std::shared_ptr<Client> self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mu_);
    self->probingTls_ = false;
    if (speaksTls && !self->stopping_) {
      (void)self->hint(HintKind::SpeaksTls, self->tlsHint(), kHintInterval);
    }
  });
}

void Client::onLocalWaiting() {
  MutexLock lock(mu_);
  if (stopping_) return;
  // Said once per wait period: requests that come during one wait share it.
  (void)hint(HintKind::Waiting,
             fmt("%s refuses connections; waiting up to %.1fs for it", LocalURL(),
                 static_cast<double>(opts_.WaitLocalMs) / 1000.0),
             std::chrono::milliseconds(opts_.WaitLocalMs));
  lookElsewhere([this](bool listening) {
    mu_.assertHeld();
    if (listening) (void)hint(HintKind::Family, familyHint(), kHintInterval);
  });
}

void Client::checkLocalAtStart() {
  if (!deps_.Probe) return;
  std::weak_ptr<Client> weak = weak_from_this();
  deps_.Probe(localHost_, opts_.Port, kStartProbeWithin, [weak](ProbeResult r) {
    std::shared_ptr<Client> self = weak.lock();
    if (self && r == ProbeResult::Refused) self->onNothingListensAtStart();
  });
}

void Client::onNothingListensAtStart() {
  MutexLock lock(mu_);
  if (stopping_) return;
  lookElsewhere([this](bool listening) {
    mu_.assertHeld();
    // What the start found says nothing about the first request, which may
    // come long after: that one looks afresh.
    otherProbe_.reset();
    if (listening) {
      (void)hint(HintKind::Family, familyHint(), kHintInterval);
      return;
    }
    deps_.Err(
        fmt("burrowgate: warning: nothing listens on %s yet; requests will fail until it does",
            LocalURL()));
  });
}

}  // namespace bgt
