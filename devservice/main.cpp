// burrowgate-devservice: the local development tunnel service.

#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/output.h"
#include "devservice/log_queue.h"
#include "devservice/service.h"

namespace {

// Writes to a descriptor, whole, retrying short writes; errors are dropped
// (there is nowhere to report them). The service runs on POSIX systems only.
class DescriptorWriter : public bgt::Writer {
 public:
  explicit DescriptorWriter(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace bgt;
#if defined(__GLIBC__)
  // Freed memory is kept for reuse rather than handed back after every large
  // free: each relayed body piece allocates 64 KiB or more for a moment,
  // and returning it costs a system call, a flush of every core's address
  // cache and page faults on the next allocation. Setting either threshold
  // turns off the allocator's own adjustment of both.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  DescriptorWriter out(1), err(2);
  LineWriters lines(out, err);
  auto opts = devservice::parseOptions(args);
  if (!opts) {
    lines.err("burrowgate-devservice: " + opts.error().message());
    lines.err("Run burrowgate-devservice --help for the options.");
    return 2;
  }
  if (opts->help) {
    out.write(devservice::helpText());
    return 0;
  }
  // The signals are taken by sigwait below; every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The service logs from its event loop, which must never wait for
  // standard error: its lines go through a queue with a writer of its own.
  devservice::LogQueue log([&lines](std::string_view line) { lines.err(line); });
  auto svc = devservice::Service::start(std::move(*opts),
                                        [&log](std::string_view line) { log.push(line); });
  if (!svc) {
    log.flush();
    lines.err("burrowgate-devservice: " + svc.error().message());
    return 1;
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  log.push(sig == SIGINT ? "burrowgate-devservice: interrupted; stopping"
                         : "burrowgate-devservice: terminated; stopping");
  (*svc)->stop();
  log.flush();
  return 0;
}
