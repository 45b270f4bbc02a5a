// Secrets stay masked however a capture is corrupted: every one-byte
// change of a Login (its plain Secret) and of a Challenge's Login (its MD5
// Key) is read, listed and drawn, and no five bytes of the secret are shown.
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/env/temp_dir.h"
#include "tests/replay/packets.h"
#include "tools/stcreplay/describe.h"
#include "tools/stcreplay/html.h"
#include "tools/stcreplay/mysql.h"

namespace {

constexpr char kDaemon[] = "127.0.0.1:40001";
constexpr char kPbx[] = "127.0.0.1:5038";
constexpr char kSecret[] = "Zq7xW3vK9pLm";
constexpr char kKey[] = "0f3c9a7be21d4c58a6f0e9b3d2c1a7f4";

// Every way one byte of `text` can go wrong: replaced by a line end, a
// colon, a blank, a letter or a NUL, dropped, or a line end put before it.
std::vector<std::string> Mutations(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    for (char c : {'\r', '\n', ':', ' ', 'X', '\0', '-'}) {
      std::string m = text;
      m[i] = c;
      out.push_back(m);
    }
    out.push_back(text.substr(0, i) + text.substr(i + 1));
    out.push_back(text.substr(0, i) + "\n" + text.substr(i));
  }
  return out;
}

// The capture of one daemon's session that sent `login`, as show lists it
// and as the page draws it.
std::string Shown(const testenv::TempDir& dir, const std::string& login) {
  using Tins::TCP;
  const std::string greeting = "Asterisk Call Manager/9.0.0\r\n";
  std::vector<replaytest::Segment> segments = {
      {0.0, kDaemon, kPbx, 100, 0, TCP::SYN, ""},
      {0.0, kPbx, kDaemon, 500, 101, TCP::SYN, ""},
      {0.1, kPbx, kDaemon, 501, 101, TCP::PSH, greeting},
      {0.2, kDaemon, kPbx, 101, 501 + uint32_t(greeting.size()), TCP::PSH, login},
  };
  const std::string path = dir.Write("m.pcap", replaytest::Pcap(segments));
  stcreplay::Capture capture;
  stcreplay::ReadError error;
  if (!stcreplay::LoadCapture(path, {}, capture, error)) return error.message;
  std::string out;
  for (const auto& r : capture.records) {
    out += stcreplay::Line(r, capture.summary.streams[r.stream - 1]) + "\n";
  }
  EXPECT_TRUE(stcreplay::WriteTimeline(dir / "m.html", capture, nullptr, nullptr));
  return out + testenv::ReadFile(dir / "m.html");
}

TEST(Masking, NoOneByteChangeOfALoginShowsItsSecret) {
  testenv::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> logins = {
      {kSecret, std::string("Action: Login\r\nUsername: admin\r\nSecret: ") + kSecret +
                    "\r\nActionID: 1f0e3a52-6c1d\r\nEvents: on\r\n\r\n"},
      {kKey, std::string("Action: Challenge\r\nAuthType: MD5\r\nActionID: 1\r\n\r\n"
                         "Action: Login\r\nAuthType: MD5\r\nUsername: admin\r\nKey: ") +
                 kKey + "\r\nActionID: 2\r\n\r\n"},
  };
  size_t tried = 0;
  for (const auto& [secret, login] : logins) {
    for (const std::string& changed : Mutations(login)) {
      ++tried;
      const std::string shown = Shown(dir, changed);
      for (size_t i = 0; i + 5 <= secret.size(); ++i) {
        ASSERT_EQ(shown.find(secret.substr(i, 5)), std::string::npos)
            << "shown: " << stcreplay::Printable(secret.substr(i, 5)) << "\nafter "
            << stcreplay::Printable(changed) << "\n"
            << shown.substr(0, shown.find("<!DOCTYPE"));
      }
    }
  }
  EXPECT_GT(tried, 1000u);
  // The plain fields are still there to read.
  EXPECT_NE(
      Shown(dir, logins[0].second)
          .find("Action Login Username=admin Secret=******** ActionID=1f0e3a52-6c1d Events=on"),
      std::string::npos);
}

// gateway's MariaDB login: the user is shown, the auth data never, in
// whatever pieces the bytes come; random packets are read without harm.
TEST(Masking, TheDatabaseLoginsAuthDataIsNeverShown) {
  auto packet = [](uint8_t seq, const std::string& payload) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(payload.size()),
                                static_cast<uint8_t>(payload.size() >> 8),
                                static_cast<uint8_t>(payload.size() >> 16), seq};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  const std::string auth = "Qm9xK3pZ7aB1cD2eF3gH";
  const std::string login = std::string(4, '\x0F') + std::string(4, '\0') + "\x21" +
                            std::string(23, '\0') + "gateway" + std::string(1, '\0') + "\x14" +
                            auth + "pbx" + std::string(1, '\0');
  const auto bytes = packet(1, login);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    stcreplay::MysqlCutter client(true);
    std::string shown;
    for (const auto& part : {std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut),
                             std::vector<uint8_t>(bytes.begin() + cut, bytes.end())}) {
      for (const auto& line : client.Feed(part)) shown += line + "\n";
    }
    EXPECT_EQ(shown, "Login user=gateway auth=********\n") << cut;
  }
  std::mt19937 random(7);
  for (bool from_client : {true, false}) {
    stcreplay::MysqlCutter cutter(from_client), client(true);
    if (!from_client) cutter.Pair(&client);
    for (int i = 0; i < 2000; ++i) {
      std::string payload(random() % 64, '\0');
      for (auto& c : payload) c = static_cast<char>(random());
      if (i % 3 == 0 && !payload.empty()) payload[0] = static_cast<char>(0xFB + random() % 5);
      for (const auto& line : cutter.Feed(packet(static_cast<uint8_t>(random()), payload))) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
      }
    }
  }
}

}  // namespace
