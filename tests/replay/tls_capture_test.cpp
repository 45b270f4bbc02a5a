// stcreplay show on a capture whose AMI link is TLS: the stream is named,
// a warning says it cannot be decoded, and none of its bytes are listed as
// AMI messages, even bytes that would parse as one; the STC link beside it
// is listed as usual.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tins/tins.h>

#include "tests/env/temp_dir.h"
#include "tests/process/child_process.h"
#include "tests/replay/packets.h"

namespace {

using replaytest::Segment;

constexpr char kDaemon[] = "127.0.0.1:40001";
constexpr char kPbx[] = "127.0.0.1:5038";
constexpr char kGateway[] = "192.168.17.14:38000";
constexpr char kStc[] = "192.168.17.14:6090";

std::string Record(char type, std::string_view body) {
  std::string r{type, '\x03', '\x03', static_cast<char>(body.size() >> 8),
                static_cast<char>(body.size() & 0xFF)};
  return r + std::string(body);
}

TEST(TlsCapture, IsNamedAndNotListed) {
  using Tins::TCP;
  // A ClientHello (record version 3.1, as clients send it), the server's
  // answer, then application data that happens to read as AMI.
  const std::string hello = std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x03", 10);
  const std::string answer = Record('\x16', std::string("\x02\x00\x00\x01\x03", 5));
  const std::string data = Record('\x17', "Response: Success\r\nActionID: 7\r\n\r\n");
  const std::string heartbeat =
      std::string("\x7F\x8E\x9D\x02\x01\x21\x00\x04\x01\x00\x00\x00\x27\xFE", 14);
  const std::vector<Segment> segments = {
      {0.00, kDaemon, kPbx, 100, 0, TCP::SYN, ""},
      {0.00, kPbx, kDaemon, 900, 101, TCP::SYN, ""},
      {0.00, kDaemon, kPbx, 101, 901, 0, ""},
      {0.10, kDaemon, kPbx, 101, 901, TCP::PSH, hello},
      {0.20, kPbx, kDaemon, 901, 111, TCP::PSH, answer},
      {0.30, kPbx, kDaemon, 901 + uint32_t(answer.size()), 111, TCP::PSH, data},
      {1.00, kGateway, kStc, 100, 0, TCP::SYN, ""},
      {1.00, kStc, kGateway, 900, 101, TCP::SYN, ""},
      {1.00, kGateway, kStc, 101, 901, 0, ""},
      {1.10, kGateway, kStc, 101, 901, TCP::PSH, heartbeat},
  };
  testenv::TempDir dir;
  testproc::Options options;
  options.argv = {STCREPLAY_PATH, "show", dir.Write("tls.pcap", replaytest::Pcap(segments))};
  testproc::ChildProcess child(options);
  auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status && WIFEXITED(*status)) << child.Stderr();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(child.Stderr(),
            "stcreplay: warning: stream 1: TLS (encrypted): stcreplay cannot decode it, so none "
            "of its messages are listed\n");
  const std::string out = child.Stdout();
  // Its login is encrypted: the user it logged in as is unknown.
  EXPECT_NE(out.find("stream #1 AMI daemon 127.0.0.1:40001 peer 127.0.0.1:5038 a daemon's (its "
                     "login is not in the capture)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("#1 AMI PBX"), std::string::npos) << out;
  EXPECT_EQ(out.find("#1 AMI 127.0.0.1:40001->"), std::string::npos) << out;
  EXPECT_NE(out.find("#2 STC 192.168.17.14:38000->STC heartbeat counter=1"), std::string::npos)
      << out;
}

}  // namespace
