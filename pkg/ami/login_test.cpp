// The two logins against the PBX simulator, checked on the wire: the plain
// one as it always was, the MD5 one without the secret anywhere.
#include "pkg/ami/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/log/memory_writer.h"
#include "tools/pbxsim/server.h"

namespace ami {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Unusual enough that finding it in a log or on the wire can only mean a leak.
constexpr char kSecret[] = "Zq7-very-secret";
// An upper bound, not a delay: a wait ends as soon as its status is reported.
constexpr milliseconds kPatience = seconds(20);

TEST(Md5HexTest, KnownDigests) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // Longer than one 64-byte block.
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [data, digest] : kCases) EXPECT_EQ(Md5Hex(data), digest) << data;
}

// The key of a known challenge and secret, computed apart from this code:
//   printf '%s%s' 1234567890 Zq7-very-secret | md5sum
TEST(LogInTest, Md5KeyOfAKnownChallengeAndSecret) {
  std::vector<Message> sent;
  // Stands in for the connection: it records each action and answers Success, adding a challenge
  // only to the Challenge action, so LogIn runs without a client or server.
  auto login = LogIn(AuthKind::kMd5, "admin", kSecret, [&](const Message& action) {
    sent.push_back(action);
    Reply reply;
    reply.response.Set("Response", "Success");
    if (action.Get("Action") == "Challenge") reply.response.Set("Challenge", "1234567890");
    return errors::Result<Reply>(std::move(reply));
  });
  ASSERT_TRUE(login.has_value());
  // Exactly two: the Logoff belongs to the refused path only.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Get("AuthType"), "MD5");
  EXPECT_EQ(sent[1].Get("Action"), "Login");
  EXPECT_EQ(sent[1].Get("Key"), "387596c1586baf4ec8f1a404bc0ad3fa");
  EXPECT_EQ(sent[1].Get("Secret"), "");
}

TEST(ParseAuthKindTest, KnownKindsAndErrors) {
  const std::pair<std::optional<std::string_view>, AuthKind> kKnown[] = {
      {std::nullopt, AuthKind::kPlain}, {"plain", AuthKind::kPlain}, {"PLAIN", AuthKind::kPlain},
      {"md5", AuthKind::kMd5},          {"MD5", AuthKind::kMd5},
  };
  for (const auto& [text, kind] : kKnown) {
    auto parsed = ParseAuthKind(text);
    ASSERT_TRUE(parsed.has_value()) << text.value_or("(absent)");
    EXPECT_EQ(*parsed, kind) << text.value_or("(absent)");
  }
  // Named but empty is no kind: never the plain login that absent means.
  for (std::string_view bad : {"", "sha256", "md5 ", "digest"}) {
    // "md5 " fails because blanks are not trimmed: four characters never equal three.
    auto parsed = ParseAuthKind(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().message(),
              "asteriskAMIAuth \"" + std::string(bad) + "\": neither plain nor md5");
  }
  EXPECT_EQ(AuthKindName(AuthKind::kMd5), "md5");
  EXPECT_EQ(AuthKindName(AuthKind::kPlain), "plain");
}

// Runs a real Client against a simulator on the loopback address. A test calls Start, waits for a
// status, then looks at what the simulator recorded. Statuses arrive through a callback and are
// shared under `mu_`.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() : log_(logger_, {{"appname", "login"}}) {
    logger_.SetOutput(lines_);
    // Port 0 lets the system pick a free one; Start reads the real number back from the server.
    options_.port = 0;
    options_.secret = kSecret;
    options_.auth_fail_delay = milliseconds(100);
  }
  void TearDown() override {
    // The client goes first, so that whatever its destruction logs is searched as well. The check
    // runs after each test of this fixture, refused logins included.
    client_.reset();
    EXPECT_THAT(lines_->Text(), Not(HasSubstr(kSecret)));
  }

  // Apart from Start, so that a test can change the simulator's answers before the client
  // connects.
  void StartServer() {
    server_ = std::make_unique<pbxsim::Server>(options_);
    ASSERT_TRUE(server_->Start().has_value());
  }
  // A client with `kind` and `secret`, connected at once (the server too,
  // unless it runs); the statuses it reports are kept.
  void Start(AuthKind kind, std::string secret = kSecret) {
    if (!server_) StartServer();
    Settings s;
    s.host = "127.0.0.1";
    s.port = std::to_string(server_->port());
    s.username = "admin";
    s.secret = std::move(secret);
    s.auth = kind;
    // Short, so that a client that wrongly kept retrying would show up within the tests' 300 ms
    // sleeps.
    s.retry_delay = milliseconds(50);
    s.action_timeout = seconds(5);
    s.on_login_refused = [this] { refused_ = true; };
    client_ = std::make_unique<Client>(std::move(s), log_);
    // Registered before Connect, so that no status can be missed.
    client_->OnConnect([this](int status) {
      std::lock_guard lock(mu_);
      reports_.push_back(status);
      cv_.notify_all();
    });
    client_->Connect();
  }
  // Searches all statuses kept so far, not just the latest, so one reported before the call still
  // counts. Returns false once kPatience has passed.
  bool WaitForReport(int status) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(reports_.begin(), reports_.end(), status) != reports_.end();
    });
  }
  // Every action's lines as the PBX read them, the ActionID line left out.
  std::vector<std::vector<std::string>> Wire() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& action : server_->Actions()) {
      std::vector<std::string> lines;
      for (const auto& line : action.lines) {
        // The ActionID differs from action to action; without it the tests can compare whole
        // actions line by line.
        if (!line.starts_with("ActionID:")) lines.push_back(line);
      }
      out.push_back(std::move(lines));
    }
    return out;
  }

  // Declared before `log_`, which the constructor builds from it: members are initialised in the
  // order of declaration.
  logging::Logger logger_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::EntryTemplate log_;
  pbxsim::Options options_;
  std::unique_ptr<pbxsim::Server> server_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> reports_;
  // Atomic because the client's callback sets it and the test reads it without taking `mu_`.
  std::atomic<bool> refused_{false};
};

TEST_F(LoginTest, PlainSendsTheSecretInOneLogin) {
  Start(AuthKind::kPlain);
  ASSERT_TRUE(WaitForReport(kConnectOK));
  const auto wire = Wire();
  ASSERT_FALSE(wire.empty());
  EXPECT_THAT(wire[0],
              ElementsAre("Action:Login", "Username:admin", std::string("Secret:") + kSecret));
  // Read from the server's own record, since Wire() drops this line. The ActionID must come last
  // and have 36 characters, hexadecimal digits or dashes.
  EXPECT_THAT(server_->Actions()[0].lines.back(), MatchesRegex("ActionID:[-0-9a-f]{36}"));
}

TEST_F(LoginTest, Md5AnswersTheChallengeAndTheSecretNeverCrossesTheWire) {
  Start(AuthKind::kMd5);
  ASSERT_TRUE(WaitForReport(kConnectOK));
  // One more action after the login, so that the search below covers ordinary traffic too.
  ASSERT_TRUE(client_->Send(Message{{"Action", "Ping"}}).has_value());
  const auto wire = Wire();
  ASSERT_GE(wire.size(), 2u);
  EXPECT_THAT(wire[0], ElementsAre("Action:Challenge", "AuthType:MD5"));
  ASSERT_EQ(wire[1].size(), 4u);
  EXPECT_THAT(wire[1], ElementsAre("Action:Login", "AuthType:MD5", "Username:admin",
                                   MatchesRegex("Key:[0-9a-f]{32}")));
  // Goes through the unfiltered lines, ActionID included, and looks for the header name "Secret"
  // as well as the value.
  for (const auto& action : server_->Actions()) {
    for (const auto& line : action.lines) {
      EXPECT_THAT(line, Not(HasSubstr(kSecret)));
      EXPECT_THAT(line, Not(HasSubstr("Secret")));
    }
  }
}

TEST_F(LoginTest, Md5WithTheWrongSecretIsARefusedLogin) {
  Start(AuthKind::kMd5, "not-the-secret");
  ASSERT_TRUE(WaitForReport(kNetworkDisconnect));
  EXPECT_TRUE(refused_);
  EXPECT_THAT(lines_->Text(), HasSubstr("refused: Authentication failed"));
  // 300 ms is six retry delays of 50 ms. A count of one connection and one attempt after that
  // shows that the refusal ended the retries.
  std::this_thread::sleep_for(milliseconds(300));  // several retry delays
  EXPECT_EQ(server_->AcceptedConnections(), 1u);
  EXPECT_EQ(server_->LoginAttempts(), 1u);
}

// A PBX that will not give a challenge is a refused login too: the client
// logs off, so the PBX hangs up as after a refused Login, and tries no more.
TEST_F(LoginTest, ARefusedChallengeIsARefusedLogin) {
  StartServer();
  // Must come before Start, which connects at once. Start finds `server_` already set and keeps
  // it, and this answer with it.
  server_->SetAnswer("Challenge",
                     {.kind = pbxsim::Answer::Kind::kError, .message = "Must specify AuthType"});
  Start(AuthKind::kMd5);
  ASSERT_TRUE(WaitForReport(kNetworkDisconnect));
  EXPECT_TRUE(refused_);
  // The second "refused" comes from LogIn, which puts "challenge refused: " before the PBX's own
  // message.
  EXPECT_THAT(lines_->Text(), HasSubstr("refused: challenge refused: Must specify AuthType"));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(server_->AcceptedConnections(), 1u);
  // No Login was tried: LogIn gives up after the refused Challenge, so the wire holds just that
  // and the Logoff.
  EXPECT_EQ(server_->LoginAttempts(), 0u);
  const auto wire = Wire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_THAT(wire[1], ElementsAre("Action:Logoff"));
}

}  // namespace
}  // namespace ami
