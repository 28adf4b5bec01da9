// WsConn in the server role: frames go out unmasked, and after the peer's
// close frame the writer ends the connection once the reply is written.
#include <gtest/gtest.h>

#include <thread>

#include "net/tcp.h"
#include "ws/ws_conn.h"
#include "ws/ws_frame.h"
#include "support/ws_util.h"

namespace bgt {
namespace {

using test::Collector;
using test::RawConn;
using test::RawFrame;

TEST(WsConnServerRole, UnmaskedFramesAndEndAfterTheCloseReply) {
  auto l = TcpListener::listen("127.0.0.1", "0");
  ASSERT_TRUE(l.ok());
  std::unique_ptr<TcpConn> accepted;
  std::thread acceptor([&] {
    auto c = (*l)->accept();
    if (c.ok()) accepted = std::move(*c);
  });
  auto dialled = dialTcp("127.0.0.1", std::to_string((*l)->port()),
                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
  acceptor.join();
  ASSERT_TRUE(dialled.ok() && accepted);

  Collector got;
  std::unique_ptr<WsConn> conn = test::wsOver(std::move(accepted), /*client=*/false);
  ASSERT_TRUE(conn);
  WsConn& server = *conn;
  server.Start(
      [&](std::string data, bool binary) {
        EXPECT_TRUE(server.Send("re: " + data, binary).ok());
        got.onMessage()(std::move(data), binary);
      },
      got.onClose());

  RawConn peer(std::move(*dialled));
  peer.writeFrame(0x81, "hello", /*mask=*/true);
  RawFrame reply = peer.readFrame();
  ASSERT_TRUE(reply.ok);
  EXPECT_FALSE(reply.masked);
  EXPECT_EQ(reply.opcode, kOpText);
  EXPECT_EQ(reply.payload, "re: hello");

  peer.writeFrame(0x88, std::string("\x0F\xA1", 2) + "done", /*mask=*/true);
  RawFrame closing = peer.readFrame();
  ASSERT_TRUE(closing.ok);
  EXPECT_FALSE(closing.masked);
  EXPECT_EQ(closing.opcode, kOpClose);
  EXPECT_EQ(closing.payload, std::string("\x0F\xA1", 2) + "done");
  // The server ends the connection itself right after its reply, long
  // before its close timer would.
  EXPECT_TRUE(peer.waitEof(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(got.waitClosed());
  EXPECT_EQ(got.code(), 4001);
  EXPECT_EQ(got.reason(), "done");
  ASSERT_EQ(got.messages().size(), 1u);
}

}  // namespace
}  // namespace bgt
