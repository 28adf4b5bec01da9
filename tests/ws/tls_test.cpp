// wss against a local TLS server whose certificates are made at test time.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"
#include "ws/handshake.h"
#include "support/ws_util.h"

namespace bgt {
namespace {

using test::BeastServerOptions;
using test::BeastWsServer;
using test::Collector;
using test::PeerWs;
using test::PemPair;
using test::TempDir;
using test::TestCa;

// A test CA issues certificates for a local echo server, and the client must accept or refuse them
// by who signed them and by the name or address it dialled. The fixture writes the CA to a file,
// and its options make the client trust that file. The default trust store is tested in a child
// process, which runs this same binary with its own environment. A last test lets a plain HTTP
// server answer a TLS client.
void echo(PeerWs& peer) {
  for (;;) {
    PeerWs::Message m = peer.read();
    // A failed read is how the end of the connection shows, so it ends the loop just as a failed
    // write does.
    if (!m.ok || !peer.write(m.data, m.binary)) return;
  }
}

BeastServerOptions tlsOptions(const PemPair& pem) {
  BeastServerOptions o;
  o.tls = true;
  o.certPem = pem.cert;
  o.keyPem = pem.key;
  return o;
}

class WssTest : public ::testing::Test {
 protected:
  TestCa ca;
  TempDir dir;
  // Members are initialised in the order of their declaration, and this one uses both ca and dir,
  // so it must stay below them.
  std::string caFile = dir.write("ca.pem", ca.certPem());

  ConnectOptions options() const {
    ConnectOptions o;
    o.CAFile = caFile;
    o.Timeout = std::chrono::seconds(10);
    return o;
  }
};

TEST_F(WssTest, TrustedCertificateByNameAndByAddress) {
  // The certificate lists the host name and the address separately. The client checks the address
  // against the address entries, so both kinds are needed for the two URLs.
  BeastWsServer server(echo, tlsOptions(ca.issueServer({"localhost"}, {"127.0.0.1"})));
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::string url = "wss://" + host + ":" + std::to_string(server.port()) + "/";
    Collector got;
    auto conn = ConnectWs(url, options());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->Start(got.onMessage(), got.onClose());
    // A TLS record carries at most 16 KiB, so 300000 bytes take at least 19 records each way.
    std::string big(300000, 'z');
    ASSERT_TRUE((*conn)->Send("over tls", false).ok());
    ASSERT_TRUE((*conn)->Send(big, true).ok());
    ASSERT_TRUE(got.waitMessages(2));
    EXPECT_EQ(got.messages()[0].data, "over tls");
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
    EXPECT_TRUE(got.messages()[1].data == big);
    (*conn)->Close(1000, "done");
    ASSERT_TRUE(got.waitClosed());
    EXPECT_EQ(got.code(), 1000);
  }
}

TEST_F(WssTest, RefusedCertificates) {
  struct Case {
    std::string name;
    PemPair pem;
    std::string host;
    // False leaves the client with the default trust store, which does not know a CA made for this
    // test.
    bool trustCa;
    std::string want;
  };
  // The first case is signed by its own key and fails although the test CA is trusted. The two
  // mismatch cases have a good signature, so only the check of the name or the address can refuse
  // them.
  const Case cases[] = {
      {"untrusted", test::selfSigned({"localhost"}), "localhost", true,
       "certificate verify failed"},
      {"wrong host name", ca.issueServer({"other.test"}), "localhost", true,
       "certificate verify failed: hostname mismatch"},
      {"wrong address", ca.issueServer({"localhost"}, {"127.0.0.2"}), "127.0.0.1", true,
       "certificate verify failed: IP address mismatch"},
      {"test CA not trusted", ca.issueServer({"localhost"}), "localhost", false,
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeastWsServer server(echo, tlsOptions(c.pem));
    ConnectOptions o = options();
    if (!c.trustCa) o.CAFile.clear();
    auto conn = ConnectWs("wss://" + c.host + ":" + std::to_string(server.port()) + "/", o);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << conn.error().message();
    // The refusal must come from the certificate and not from a handshake that ran out of time.
    EXPECT_FALSE(isTimeout(conn.error()));
  }
}

// Runs only as the child of DefaultTrustStoreHonoursSslCertFile: the default
// trust store is read once per process, so its environment must be set before
// the process starts.
TEST(WssChild, ConnectsWithTheDefaultTrustStore) {
  const char* url = std::getenv("BGT_TEST_WSS_URL");
  // In a normal run of the binary the variable is missing and the test skips.
  if (url == nullptr) GTEST_SKIP() << "runs as a child process of another test";
  ConnectOptions o;
  o.Timeout = std::chrono::seconds(10);
  auto conn = ConnectWs(url, o);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
}

TEST_F(WssTest, DefaultTrustStoreHonoursSslCertFile) {
  BeastWsServer server(echo, tlsOptions(ca.issueServer({"localhost"})));
  std::string url = "wss://localhost:" + std::to_string(server.port()) + "/";
  test::ProcessOptions po;
  po.env["BGT_TEST_WSS_URL"] = url;
  // Turns the directory lookup away from the system's certificates, so that SSL_CERT_FILE alone
  // decides. OpenSSL finds certificates in such a directory by hashed file names, so the ca.pem
  // lying there is not picked up.
  po.env["SSL_CERT_DIR"] = dir.path();
  // Limits the child to the one test meant for it; without the filter it would run this test again
  // and start children of its own.
  std::vector<std::string> args = {"--gtest_filter=WssChild.*"};
  po.env["SSL_CERT_FILE"] = caFile;
  test::ProcessResult trusted = test::runProcess(test::binPath("ws_test"), args, po);
  EXPECT_EQ(trusted.exitCode, 0) << trusted.out << trusted.err;
  // A skipped test also exits with 0, so the output has to show that one test really passed.
  EXPECT_NE(trusted.out.find("[  PASSED  ] 1 test"), std::string::npos) << trusted.out;
  // Without the test CA in the store the same connection is refused.
  po.env["SSL_CERT_FILE"] = dir.write("empty.pem", "");
  test::ProcessResult refused = test::runProcess(test::binPath("ws_test"), args, po);
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.out.find("certificate verify failed"), std::string::npos) << refused.out;
}

TEST_F(WssTest, PlainServerIsNotMistakenForTls) {
  test::RawServer server;
  server.serve([](test::RawConn& peer) {
    // The client reads this where it expects a TLS record.
    peer.write("HTTP/1.1 400 Bad Request\r\n\r\n");
    peer.shutdown();
  });
  auto conn = ConnectWs("wss://127.0.0.1:" + std::to_string(server.port()) + "/", options());
  ASSERT_FALSE(conn.ok());
  // rfind at position 0 tests for a prefix: the error must come from the TLS layer and not from
  // the HTTP parser.
  EXPECT_EQ(conn.error().message().rfind("tls: ", 0), 0u) << conn.error().message();
  server.join();
}

}  // namespace
}  // namespace bgt
