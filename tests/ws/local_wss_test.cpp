// wss with TLS settings shared with other connections (TlsClientConfig): its
// trust, or none, and a server name checked and sent in place of the address
// dialled.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/tls_client.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"
#include "support/ws_util.h"
#include "ws/handshake.h"

namespace bgt {
namespace {

void echo(test::PeerWs& peer) {
  for (;;) {
    test::PeerWs::Message m = peer.read();
    if (!m.ok || !peer.write(m.data, m.binary)) return;
  }
}

TEST(WssSharedConfig, TrustAndServerName) {
  test::TestCa ca;
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  test::PemPair pem = ca.issueServer({"dev.test"});
  test::BeastServerOptions so;
  so.tls = true;
  so.certPem = pem.cert;
  so.keyPem = pem.key;
  test::BeastWsServer server(echo, so);
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";

  struct Case {
    const char* name;
    bool trustCa;
    bool insecure;
    std::string serverName;
    std::string want;  // empty: an echo; else the error's whole text
  };
  const Case cases[] = {
      {"the certificate's name instead of the address", true, false, "dev.test", ""},
      {"the address against a certificate for a name", true, false, "",
       "tls: certificate verify failed: IP address mismatch"},
      {"the default store alone", false, false, "dev.test",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"insecure", false, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = TlsClientConfig::make({c.trustCa ? caFile : "", c.insecure});
    ASSERT_TRUE(config.ok()) << config.error().message();
    ConnectOptions o;
    o.Timeout = std::chrono::seconds(10);
    o.Tls = *config;
    o.ServerName = c.serverName;
    auto conn = ConnectWs(url, o);
    if (!c.want.empty()) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message(), c.want);
      EXPECT_NE(findKind(conn.error(), ErrorKind::CertVerify), nullptr);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    test::Collector got;
    (*conn)->Start(got.onMessage(), got.onClose());
    ASSERT_TRUE((*conn)->Send("over shared tls", false).ok());
    ASSERT_TRUE(got.waitMessages(1));
    EXPECT_EQ(got.messages()[0].data, "over shared tls");
    // The connection read a reply: the server's session came with it and is
    // kept for the next connection to this server.
    EXPECT_EQ((*config)->cachedSessions(), 1u);
    (*conn)->Close(1000, "done");
    ASSERT_TRUE(got.waitClosed());
  }
}

}  // namespace
}  // namespace bgt
