// Test support: a bare AMI peer over loopback that writes what it is told
// and reads with a deadline.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace pbxsim::testing {

// Owns one socket and a buffer of bytes received but not yet handed out. Reads take from the
// buffer first, so messages that arrive together can be read one by one.
class RawPeer {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  explicit RawPeer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is kept as a flag instead of failing the test, since some tests expect
    // it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Write(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation. Otherwise
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads up to and including the text `until`, or what came before EOF or
  // the time-out.
  std::string ReadUntil(std::string_view until, milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    while (received_.find(until) == std::string::npos && !eof_) {
      if (!ReadSome(deadline)) break;
    }
    size_t at = received_.find(until);
    size_t end = at == std::string::npos ? received_.size() : at + until.size();
    std::string out = received_.substr(0, end);
    // Bytes after the match remain for the next read.
    received_.erase(0, end);
    return out;
  }
  // Reads `n` complete messages (blank-line terminated).
  std::string ReadMessages(size_t n) {
    std::string out;
    // Each message has its own 20 second time-out, and a missing one adds whatever partial text
    // was buffered.
    for (size_t i = 0; i < n; ++i) out += ReadUntil("\r\n\r\n");
    return out;
  }
  bool WaitEof(milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    // Data met on the way is kept in received_, so ReadUntil can still return it after the end.
    while (!eof_ && ReadSome(deadline)) {
    }
    return eof_;
  }

 private:
  // Returns false for a time-out and for the end of the connection alike; eof_ tells them apart.
  bool ReadSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error, such as a reset, counts as the end of the connection too.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

}  // namespace pbxsim::testing
