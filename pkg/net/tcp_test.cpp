/*
 * Checks dialling, accepting and port parsing over real loopback sockets, with ports the system
 * picks at run time rather than fixed ones. Failed dials are judged by their error text, which
 * shows whether the address, the bind or the connect was refused. Successful ones are judged by
 * asking the system about the resulting sockets.
 */
#include "pkg/net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "pkg/net/test_support.h"

namespace netx {
namespace {

TEST(TcpTest, RefusedConnectionNamesAddressesAndReason) {
  testing::ClosedPort closed;
  auto fd = DialTcp("127.0.0.1", closed.port());
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp 0.0.0.0:0->127.0.0.1:" + std::to_string(closed.port()) +
                                      ": connect: Connection refused");
}

TEST(TcpTest, HostIsNeverLookedUp) {
  // The error names the address text and no connect step, so it makes no difference whether
  // anything listens on port 1.
  auto fd = DialTcp("localhost", 1);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(),
            "dial tcp 0.0.0.0:0->localhost:1: invalid IP address \"localhost\"");
}

TEST(TcpTest, DialsFromTheGivenLocalPortAndFailsWhileItIsTaken) {
  testing::LoopbackListener listener;
  testing::LoopbackListener holder;  // keeps a port of its own busy
  auto fd = DialTcp("127.0.0.1", listener.port(), {.local_host = "0.0.0.0", .local_port = 0});
  ASSERT_TRUE(fd);
  // The port the dialling end reports must be the one the accepting end sees as its peer, which
  // ties both descriptors to one connection.
  uint16_t local = LocalPort(fd->get());
  auto peer = listener.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(PeerAddress(peer->get()), "127.0.0.1:" + std::to_string(local));

  auto busy = DialTcp("127.0.0.1", listener.port(), {.local_port = holder.port()});
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find(": bind: Address already in use"), std::string::npos)
      << busy.error().message();
}

// A failed query counts as the option being off, so it fails the expectation.
bool NoDelay(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

// Small frames must leave at once on both ends, not wait on Nagle's rule.
TEST(TcpTest, DialledAndAcceptedStreamsSendWithoutDelay) {
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto dialled = DialTcp("127.0.0.1", LocalPort(listener->get()));
  ASSERT_TRUE(dialled);
  auto accepted = Accept(listener->get());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(NoDelay(dialled->get()));
  EXPECT_TRUE(NoDelay(accepted->get()));
}

TEST(TcpTest, ParsePort) {
  struct Case {
    std::string text;
    // Wider than a port, so -1 cannot be mistaken for 65535.
    int want;  // -1: invalid
  } cases[] = {{"0", 0}, {"6090", 6090}, {"65535", 65535}, {"65536", -1},
               {"", -1}, {"12a", -1},    {"-1", -1},       {" 1", -1}};
  for (const auto& c : cases) {
    auto port = ParsePort(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(port) << c.text;
    } else {
      ASSERT_TRUE(port) << c.text;
      EXPECT_EQ(*port, c.want);
    }
  }
}

}  // namespace
}  // namespace netx
