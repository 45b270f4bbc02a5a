// The simulator's Challenge and MD5 login, spoken raw.
#include "tools/pbxsim/login_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pkg/ami/login.h"
#include "tools/pbxsim/raw_peer.h"
#include "tools/pbxsim/server.h"

namespace pbxsim {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RawPeer;

// Each test gets its own server and one raw connection, so it starts on a session that has no
// challenge yet.
class ChallengeLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.port = 0;
    // Refusals come at once instead of after the default pause.
    options_.auth_fail_delay = std::chrono::milliseconds(0);
    server_ = std::make_unique<Server>(options_);
    ASSERT_TRUE(server_->Start().has_value());
    peer_ = std::make_unique<RawPeer>(server_->port());
    // Takes the greeting line off the stream, so that the first ReadMessages(1) returns the answer
    // to the first action.
    peer_->ReadUntil("\r\n");
  }
  // The challenge the simulator gives this session.
  std::string Challenge() {
    peer_->Write("Action: Challenge\r\nAuthType: md5\r\nActionID: c\r\n\r\n");
    std::string answer = peer_->ReadMessages(1);
    // EXPECT rather than ASSERT, since ASSERT macros need a function that returns void.
    EXPECT_THAT(answer,
                MatchesRegex("Response: Success\r\nActionID: c\r\nChallenge: [0-9]+\r\n\r\n"));
    std::smatch m;
    std::regex_search(answer, m, std::regex("Challenge: ([0-9]+)"));
    return m[1];
  }
  // `headers` must end in CRLF, because the ActionID line is joined straight onto it.
  std::string LogIn(const std::string& headers) {
    peer_->Write("Action: Login\r\nUsername: admin\r\n" + headers + "ActionID: l\r\n\r\n");
    return peer_->ReadMessages(1);
  }

  Options options_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RawPeer> peer_;
};

constexpr char kAccepted[] =
    "Response: Success\r\nActionID: l\r\nMessage: Authentication accepted\r\n\r\n";
constexpr char kRefused[] =
    "Response: Error\r\nActionID: l\r\nMessage: Authentication failed\r\n\r\n";

TEST_F(ChallengeLoginTest, KeyOverTheSessionsChallengeLogsIn) {
  const std::string challenge = Challenge();
  EXPECT_EQ(Challenge(), challenge) << "one challenge per session";
  // The key's letter case does not matter.
  std::string key = ami::Md5Hex(challenge + options_.secret);
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(LogIn("AuthType: MD5\r\nKey: " + key + "\r\n"), kAccepted);
}

TEST_F(ChallengeLoginTest, RefusedKeys) {
  const std::string challenge = Challenge();
  // A key over another challenge, or over another secret.
  EXPECT_EQ(
      LogIn("AuthType: MD5\r\nKey: " + ami::Md5Hex("1" + challenge + options_.secret) + "\r\n"),
      kRefused);
  // The refusal also closes the connection, so one session cannot try a second key.
  EXPECT_TRUE(peer_->WaitEof());
}

TEST_F(ChallengeLoginTest, Md5WithoutAChallengeIsRefusedAndSecretIsThenIgnored) {
  // This key is what an empty challenge would give, and the Secret sent along is the right one.
  // The refusal therefore shows that neither counts when AuthType is MD5 and no challenge was
  // given.
  EXPECT_EQ(LogIn("AuthType: MD5\r\nSecret: " + options_.secret +
                  "\r\nKey: " + ami::Md5Hex(options_.secret) + "\r\n"),
            kRefused);
}

TEST_F(ChallengeLoginTest, ChallengeNeedsAuthTypeMd5) {
  // An unsupported type gets the same message as a missing one, as both differ from MD5.
  peer_->Write("Action: Challenge\r\nAuthType: sha1\r\nActionID: c\r\n\r\n");
  EXPECT_EQ(peer_->ReadMessages(1),
            "Response: Error\r\nActionID: c\r\nMessage: Must specify AuthType\r\n\r\n");
  // The plain login still works on that session.
  EXPECT_EQ(LogIn("Secret: " + options_.secret + "\r\n"), kAccepted);
}

}  // namespace
}  // namespace pbxsim
