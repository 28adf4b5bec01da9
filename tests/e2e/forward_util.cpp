/*
 * Runs both ends of an HTTP exchange for end-to-end tests: a small threaded server on a local
 * address and a curl-based client. The server's accept thread starts a thread per connection,
 * which reads a request, records it and then passes it to the test's handler; the client sends one
 * request and collects the answer. Both ends can generate bodies from a seed and hash what
 * arrives, so a large transfer is checked by size and SHA-256 without being kept whole. The
 * server's lists of requests, open sockets and threads share one mutex.
 */
#include "e2e/forward_util.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace bgt::e2e {

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kKeptBody = 64 * 1024;      // of a request, at the server
constexpr size_t kKeptAnswer = 1024 * 1024;  // of an answer, at the visitor
// Counted from the last bytes the kernel accepted, not from the start of the send, so a slow but
// moving transfer may take longer than this.
constexpr auto kSendGiveUp = std::chrono::seconds(20);

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// std::equal walks b over the length of a, so the sizes have to be compared first.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Repeated headers stay separate values in order of arrival; an absent name gives an empty list.
std::vector<std::string> valuesOf(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

// Reads a request off a blocking socket. Reads end when the peer ends the
// connection or the server shuts the socket down.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}

  // The head up to and including the blank line; nothing at the end.
  std::optional<std::string> head() {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string h = buf_.substr(0, end + 4);
        // What follows the blank line stays in buf_: it is the start of the body or of the next
        // request. One reader must therefore serve a connection for its whole life.
        buf_.erase(0, end + 4);
        return h;
      }
      if (!more()) return std::nullopt;
    }
  }

  std::optional<std::string> line() {
    for (;;) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return l;
      }
      if (!more()) return std::nullopt;
    }
  }

  // Hands exactly `n` bytes to `sink`, piece by piece.
  bool take(int64_t n, const std::function<void(std::string_view)>& sink) {
    // A count of zero or less succeeds without touching the socket. When this returns false, the
    // sink may already have received part of the data.
    while (n > 0) {
      if (buf_.empty() && !more()) return false;
      size_t k = std::min<size_t>(buf_.size(), static_cast<size_t>(n));
      // The view points into buf_ and is invalid after the erase below, so the sink must copy what
      // it wants to keep.
      sink(std::string_view(buf_).substr(0, k));
      buf_.erase(0, k);
      n -= static_cast<int64_t>(k);
    }
    return true;
  }

 private:
  // Blocks until at least one byte arrives. The peer's orderly end and a socket error both come
  // out as false.
  bool more() {
    char tmp[kPiece];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

// Parses a head read by SocketReader into `r`. False when it is no request.
bool parseHead(const std::string& head, SeenRequest& r) {
  r.head = head;
  size_t eol = head.find("\r\n");
  std::string_view first = std::string_view(head).substr(0, eol);
  // Splits at the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6, which gives
  // "GET", "/a" and "HTTP/1.1". With a single space both positions are equal and the line is
  // refused.
  size_t a = first.find(' ');
  size_t b = first.rfind(' ');
  if (a == std::string_view::npos || b == a) return false;
  r.method = first.substr(0, a);
  r.target = first.substr(a + 1, b - a - 1);
  r.version = first.substr(b + 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string_view line = std::string_view(head).substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
    }
    pos = end + 2;
  }
  return true;
}

// Reads the body that the head of `r` announces and records its size and hash.
bool readBody(SocketReader& in, SeenRequest& r) {
  Sha256 sha;
  auto sink = [&](std::string_view piece) {
    sha.add(piece);
    r.bodySize += static_cast<int64_t>(piece.size());
    // Only the start of the body is stored, while the size and the hash cover all of it.
    if (r.body.size() < kKeptBody) r.body.append(piece.substr(0, kKeptBody - r.body.size()));
  };
  bool chunked = false;
  for (const std::string& v : r.values("Transfer-Encoding")) {
    if (v.find("chunked") != std::string::npos) chunked = true;
  }
  std::vector<std::string> lengths = r.values("Content-Length");
  // Chunked framing wins over a Content-Length sent along with it.
  if (chunked) {
    r.framing = "chunked";
    for (;;) {
      std::optional<std::string> sizeLine = in.line();
      if (!sizeLine) return false;
      // The size is hexadecimal and may carry an extension: "1a;x=1" leaves "1a", which is 26
      // bytes.
      std::string_view digits = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
      // from_chars stops at the first character that does not fit, so "1g" is caught by the end
      // check. It also accepts a minus sign, hence the test for n < 0.
      if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return false;
      if (n == 0) break;
      if (!in.take(n, sink)) return false;
      // Chunk data is followed by its own CRLF. Anything before that CRLF means the announced size
      // did not match the data.
      if (std::optional<std::string> crlf = in.line(); !crlf || !crlf->empty()) return false;
    }
    for (;;) {  // trailers up to the blank line
      std::optional<std::string> l = in.line();
      if (!l) return false;
      if (l->empty()) break;
    }
  } else if (!lengths.empty()) {
    r.framing = "length";
    std::string_view digits = trim(lengths.back());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return false;
    if (!in.take(n, sink)) return false;
  } else {
    r.framing = "none";
  }
  r.bodySha = sha.hex();
  return true;
}

}  // namespace

// --- Pattern and hashing -------------------------------------------------------

Pattern::Pattern(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}

// The output depends only on the seed and the position in the stream, not on how calls are split:
// filling 3 bytes and then 5 gives the same as filling 8. Sender and checker may thus use
// different piece sizes.
void Pattern::fill(char* dst, size_t n) {
  while (n > 0) {
    if (left_ == 0) {
      // splitmix64
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    size_t k = std::min(n, left_);
    // left_ counts the unused bytes at the end of word_: with 5 left, 3 are spent and the copy
    // starts at offset 3.
    std::memcpy(dst, reinterpret_cast<const char*>(&word_) + (8 - left_), k);
    dst += k;
    n -= k;
    left_ -= k;
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::add(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalises the digest, so call it once, after the last add().
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// Gives the hash a receiver should compute for a body generated from the same seed and size,
// holding one piece in memory at a time.
std::string patternSha(uint64_t seed, int64_t size) {
  Pattern p(seed);
  Sha256 sha;
  std::string buf(kPiece, '\0');
  while (size > 0) {
    size_t k = std::min<size_t>(buf.size(), static_cast<size_t>(size));
    p.fill(buf.data(), k);
    sha.add(std::string_view(buf).substr(0, k));
    size -= static_cast<int64_t>(k);
  }
  return sha.hex();
}

std::string patternBytes(uint64_t seed, size_t size) {
  std::string s(size, '\0');
  Pattern(seed).fill(s.data(), size);
  return s;
}

// --- Event -------------------------------------------------------------------

void Event::set() {
  std::lock_guard<std::mutex> l(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::isSet() {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

// The predicate covers a set() that came before the wait as well as spurious wakeups. False means
// the time ran out with the flag still unset.
bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return set_; });
}

// --- Local server --------------------------------------------------------------

std::vector<std::string> SeenRequest::values(std::string_view name) const {
  return valuesOf(headers, name);
}

bool LocalConn::send(std::string_view data) {
  auto lastProgress = std::chrono::steady_clock::now();
  while (!data.empty()) {
    // MSG_DONTWAIT makes just this call non-blocking, so stalls can be timed while the reader's
    // recv on the same socket still blocks. MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      sent_ += n;
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd_, POLLOUT, 0};
    // Writable, failed and interrupted all go back to send(), which reports a real error. Only a
    // quiet 50 ms reaches the stall checks, so the callback can come about that much late.
    if (::poll(&p, 1, 50) != 0) continue;
    auto waited = std::chrono::steady_clock::now() - lastProgress;
    // The callback is cleared before it runs, so it fires once per watchStall() and may arm a new
    // one itself. It gets the bytes sent on the connection so far, not just those of this call.
    if (onStall_ && waited >= stallAfter_) std::exchange(onStall_, nullptr)(sent_);
    if (waited >= kSendGiveUp) return false;
  }
  return true;
}

bool LocalConn::sendPattern(uint64_t seed, int64_t size) {
  Pattern p(seed);
  std::string buf(kPiece, '\0');
  while (size > 0) {
    size_t k = std::min<size_t>(buf.size(), static_cast<size_t>(size));
    p.fill(buf.data(), k);
    if (!send(std::string_view(buf).substr(0, k))) return false;
    size -= static_cast<int64_t>(k);
  }
  return true;
}

void LocalConn::watchStall(std::chrono::milliseconds after, std::function<void(int64_t)> onStall) {
  stallAfter_ = after;
  onStall_ = std::move(onStall);
}

void LocalConn::reset() {
  // Lingering with a time of zero makes close() drop unsent data and send RST instead of FIN. The
  // close itself happens in serve(), after the handler returns.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // the close resets
  closing_ = true;
}

LocalServer::LocalServer(Handler handler, const std::string& address, int port)
    : handler_(std::move(handler)) {
  sockaddr_storage a{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    len = sizeof *a6;
  } else {
    ADD_FAILURE() << "local server: not an address: " << address;
    return;
  }
  if (a.ss_family == AF_INET) {
    a4->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    a6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  listener_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server started again on the port of one that was stopped finds it
  // free although that one's connections linger in TIME_WAIT.
  int on = 1;
  if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel choose a free port; getsockname() then writes the real one into `a`,
  // from which port_ is read.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "local server on " << address << ": " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.ss_family == AF_INET ? a4->sin_port : a6->sin6_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalServer::~LocalServer() {
  std::vector<std::thread> threads;
  {
    // serve() removes and closes its descriptor under this same mutex, so no number in open_ can
    // have been closed and reused when it is shut down here.
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    // Wakes the accept and every read; the threads close their own sockets.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Once the accept thread is gone, nothing adds to threads_ any more, so the swap below catches
  // them all.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    threads.swap(threads_);
  }
  // Joined without the mutex, because serve() needs it to finish. A handler that waits on
  // something other than its socket delays this until it returns.
  for (std::thread& t : threads) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void LocalServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> l(mu_);
    // A connection accepted while the destructor was taking the mutex is missing from its shutdown
    // pass, so it is closed here and gets no thread.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Must precede the thread start, since serve() expects to find its descriptor in open_.
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LocalServer::serve(int fd) {
  SocketReader in(fd);
  LocalConn conn(fd);
  while (!conn.closing()) {
    std::optional<std::string> head = in.head();
    if (!head) break;
    SeenRequest r;
    if (!parseHead(*head, r) || !readBody(in, r)) break;
    {
      // Recorded before the handler answers, so a client that has its answer can already find the
      // request in seen(). The mutex is released before the handler runs, which lets the handler
      // call seen() too. Handlers of different connections can run at the same time.
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(r);
    }
    handler_(conn, r);
  }
  std::lock_guard<std::mutex> l(mu_);
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(fd);
}

std::vector<SeenRequest> LocalServer::seen() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

std::optional<SeenRequest> LocalServer::lastSeen(std::string_view prefix) const {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
    if (it->target.compare(0, prefix.size(), prefix) == 0) return *it;
  }
  return std::nullopt;
}

// --- Visitor -----------------------------------------------------------------

std::vector<std::string> Visit::values(std::string_view name) const {
  return valuesOf(headers, name);
}

namespace {

// State shared by the curl callbacks of one visit. It refers to the caller's plan and result, so
// both must outlive the transfer.
struct Transfer {
  const VisitPlan& plan;
  Visit& out;
  Sha256 sha;
  Pattern upload;
  int64_t uploadLeft;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->out.headers.clear();  // an interim answer came before
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->out.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onData(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view piece(data, size * n);
  t->sha.add(piece);
  t->out.size += static_cast<int64_t>(piece.size());
  if (t->out.body.size() < kKeptAnswer) {
    t->out.body.append(piece.substr(0, kKeptAnswer - t->out.body.size()));
  }
  // Runs inside the transfer with the total received so far; while it blocks, curl reads nothing
  // more, which holds the sender back.
  if (t->plan.onBody) t->plan.onBody(t->out.size);
  return size * n;
}

// Returning 0 once uploadLeft is used up tells curl that the body has ended, which is what closes
// a chunked upload.
size_t onRead(char* dst, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t k = std::min<size_t>(size * n, static_cast<size_t>(t->uploadLeft));
  t->upload.fill(dst, k);
  t->uploadLeft -= static_cast<int64_t>(k);
  return k;
}

}  // namespace

Visit visit(const std::string& url, const VisitPlan& plan) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Visit out;
  Transfer t{plan, out, {}, Pattern(plan.uploadSeed), std::max<int64_t>(plan.uploadSize, 0)};
  CURL* c = curl_easy_init();
  std::string port = url.substr(url.rfind(':') + 1);
  // The empty host and port match any target, so the connection goes to loopback while the Host
  // header and the TLS name still come from the URL.
  curl_slist* connectTo = curl_slist_append(nullptr, ("::127.0.0.1:" + port).c_str());
  // A header name without a value removes curl's own "Expect: 100-continue", which could otherwise
  // delay an upload.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const std::string& h : plan.headers) headers = curl_slist_append(headers, h.c_str());
  if (plan.uploadSize >= 0 && plan.chunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }
  std::string full = url + plan.path;
  curl_easy_setopt(c, CURLOPT_URL, full.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(plan.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (plan.method == "HEAD") {
    // Tells curl to expect no body; changing only the method word would leave it waiting for the
    // announced length.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (plan.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  }
  if (plan.uploadSize >= 0) {
    // Selects sending a body from the read callback; a custom method set above still replaces the
    // word POST.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (!plan.chunked) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.uploadSize));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  // After a failure the status, headers, size and hash still describe whatever arrived before it.
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.sha = t.sha.hex();
  // curl does not copy these lists, so they can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(c);
  return out;
}

int64_t residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports kB: "VmRSS: 1234 kB" gives 1234 * 1024 = 1263616, as stoll skips the
    // leading blanks and stops at the unit. If the process is gone or has no such line, the result
    // is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace bgt::e2e
