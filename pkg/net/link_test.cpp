#include "pkg/net/link.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace netx {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;

struct Pair {
  std::shared_ptr<Link> link;
  Fd peer;
};

Pair Connect() {
  LoopbackListener listener;
  Fd fd = DialTcp("127.0.0.1", listener.port()).value();
  Fd peer = listener.Accept().value();
  return {std::make_shared<Link>(std::move(fd)), std::move(peer)};
}

// A record of the stress test: tag, 32-bit sequence number, 32-bit length,
// then length bytes that all equal (tag + sequence) mod 256.
std::vector<uint8_t> Record(uint8_t tag, uint32_t seq, uint32_t length) {
  std::vector<uint8_t> r;
  r.push_back(tag);
  for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(seq >> s));
  for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(length >> s));
  r.insert(r.end(), length, static_cast<uint8_t>(tag + seq));
  return r;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void NoOp(int) {}

// Two writers at full speed, one of them sending records far larger than the
// socket buffer while being interrupted by signals, so that sends come back
// short or with EINTR: every record must still arrive whole and in order.
TEST(LinkTest, ConcurrentWritersNeverInterleave) {
  struct sigaction action {};
  action.sa_handler = NoOp;  // no SA_RESTART: blocked sends return early
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  auto [link, peer] = Connect();
  int small = 4096;
  setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  constexpr uint32_t kLargeSize = 100'000;
  constexpr uint32_t kSmall = 2000, kLarge = 24;
  std::atomic<bool> done{false};
  std::thread small_writer([&] {
    for (uint32_t i = 0; i < kSmall; ++i) ASSERT_TRUE(link->Write(Record(1, i, 5)));
  });
  std::thread large_writer([&] {
    for (uint32_t i = 0; i < kLarge; ++i) ASSERT_TRUE(link->Write(Record(2, i, kLargeSize)));
  });
  pthread_t large_handle = large_writer.native_handle();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(large_handle, SIGUSR1);
      std::this_thread::sleep_for(200us);
    }
  });

  uint32_t next[3] = {0, 0, 0};
  while (next[1] < kSmall || next[2] < kLarge) {
    auto head = testing::ReadExactly(peer.get(), 9);
    ASSERT_TRUE(head) << head.error().message();
    uint8_t tag = (*head)[0];
    ASSERT_TRUE(tag == 1 || tag == 2) << "bytes of two records mixed";
    uint32_t seq = Be32(*head, 1), length = Be32(*head, 5);
    ASSERT_EQ(seq, next[tag]) << "tag " << int{tag};
    ASSERT_EQ(length, tag == 1 ? 5u : kLargeSize);
    auto body = testing::ReadExactly(peer.get(), length);
    ASSERT_TRUE(body);
    for (uint8_t b : *body) ASSERT_EQ(b, static_cast<uint8_t>(tag + seq));
    ++next[tag];
  }
  done = true;
  interrupter.join();
  small_writer.join();
  large_writer.join();
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(LinkTest, ReadReportsEofWhenPeerEnds) {
  auto [link, peer] = Connect();
  ASSERT_EQ(::send(peer.get(), "abc", 3, 0), 3);
  peer.Reset();
  uint8_t buf[16];
  auto got = link->Read(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  auto end = link->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

// The default SIGPIPE action would end the test process here.
TEST(LinkTest, WriteToClosedPeerFailsWithoutSignal) {
  auto* previous = ::signal(SIGPIPE, SIG_DFL);
  auto [link, peer] = Connect();
  peer.Reset();
  errors::Status status;
  for (int i = 0; i < 100 && status; ++i) {
    status = link->Write(std::string_view("0123456789abcd"));
    if (status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("write tcp 127.0.0.1:"), std::string::npos)
      << status.error().message();
  ::signal(SIGPIPE, previous);
}

TEST(LinkTest, CloseWakesBlockedReaderAndStopsWriters) {
  auto [link, peer] = Connect();
  std::string read_error;
  std::thread reader([&, l = link] {
    uint8_t buf[16];
    auto got = l->Read(buf);
    if (!got) read_error = got.error().message();
  });
  std::this_thread::sleep_for(50ms);  // let the reader block; it must return either way
  link->Close();
  reader.join();
  EXPECT_NE(read_error.find("use of closed network connection"), std::string::npos) << read_error;

  auto write = link->Write(std::string_view("x"));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message().find("use of closed network connection"), std::string::npos);
  // The peer sees the end of the stream.
  auto rest = testing::ReadToEnd(peer.get());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

}  // namespace
}  // namespace netx
