// The quick look for a listening server, against real sockets on both
// loopback families.
#include "net/local_probe.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "net/tcp.h"
#include "support/refused_port.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// Turns the callback of probeListening into a blocking call, so that a table row can compare a
// plain value. The promise is shared because the callback keeps its own copy of the pointer,
// independent of this frame.
ProbeResult probe(EventLoop& loop, const std::string& host, int port) {
  auto result = std::make_shared<std::promise<ProbeResult>>();
  std::future<ProbeResult> got = result->get_future();
  // The callback has to run exactly once: a second set_value on the same promise would throw. The
  // 250ms handed to the probe stays far below the 5s wait.
  probeListening(loop, host, port, 250ms, [result](ProbeResult r) { result->set_value(r); });
  EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
  return got.get();
}

TEST(ProbeListening, TellsAListeningServerFromARefusedPort) {
  EventLoop loop;
  auto v4 = TcpListener::listen("127.0.0.1", "0");
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  auto v6 = TcpListener::listen("::1", "0");
  // The skip leaves the whole test, so without an IPv6 loopback the IPv4 rows do not run either.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  test::RefusedPort refused;

  struct Case {
    std::string host;
    int port;
    ProbeResult want;
  };
  const Case cases[] = {
      {"127.0.0.1", (*v4)->port(), ProbeResult::Listening},
      {"::1", (*v6)->port(), ProbeResult::Listening},
      {"localhost", (*v6)->port(), ProbeResult::Listening},  // tries both families
      {"127.0.0.1", refused.port(), ProbeResult::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(probe(loop, c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace bgt
