#include "gateway/actions/counting_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/log/logger.h"
#include "tools/pbxsim/server.h"

namespace gateway::actions {
namespace {

class Scripted : public ami::Sender {
 public:
  errors::Result<ami::Reply> Send(const ami::Message&) override {
    if (next.empty()) return ami::Reply{};
    return errors::Fail(code, next);
  }
  std::string next;
  errors::Code code = errors::Code::kOther;
};

TEST(CountingSenderTest, CountsTimeOutsOnlyAndPassesEveryAnswerOn) {
  Scripted inner;
  health::DaemonState state;
  CountingSender sender(inner, state);
  ami::Message ping;
  const struct {
    const char* error;
    errors::Code code;
    uint64_t count;
  } cases[] = {
      {"", errors::Code::kOther, 0},
      {"not connected to asterisk", errors::Code::kClosed, 0},
      {"wait complete response failure, actionID: 1b4e28ba", errors::Code::kTimeout, 1},
      {"action list too long, actionID: 2c5f39cb", errors::Code::kInvalid, 1},
      {"wait complete response failure, actionID: 3d6a4adc", errors::Code::kTimeout, 2},
  };
  for (const auto& [error, code, count] : cases) {
    inner.next = error;
    inner.code = code;
    auto reply = sender.Send(ping);
    EXPECT_EQ(reply.has_value(), *error == '\0');
    if (!reply) {
      EXPECT_EQ(reply.error().message(), error);
    }
    EXPECT_EQ(state.Read().action_timeouts, count) << error;
  }
}

// The client's own errors, as the daemon meets them: only the action the PBX
// leaves unanswered counts.
TEST(CountingSenderTest, WithARealClientOnlyTheUnansweredActionCounts) {
  using namespace std::chrono_literals;
  pbxsim::Options options;
  options.port = 0;
  pbxsim::Server pbx(options);
  ASSERT_TRUE(pbx.Start());
  ami::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(pbx.port());
  settings.username = options.username;
  settings.secret = options.secret;
  settings.retry_delay = 50ms;
  settings.action_timeout = 300ms;
  ami::Client client(settings, logging::ProcessLogger());
  health::DaemonState state;
  CountingSender sender(client, state);
  const ami::Message status{{"Action", "Status"}};

  auto not_yet = sender.Send(status);
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().message(), "not connected to asterisk");

  client.Connect();
  ASSERT_TRUE(pbx.WaitForLoggedIn(1, 5s));
  for (int i = 0; i < 500 && !client.Connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sender.Send(status));
  EXPECT_EQ(state.Read().action_timeouts, 0u);

  pbx.SetAnswer("Status", {.kind = pbxsim::Answer::Kind::kNone});
  auto unanswered = sender.Send(status);
  ASSERT_FALSE(unanswered);
  EXPECT_THAT(unanswered.error().message(),
              ::testing::StartsWith("wait complete response failure, actionID: "));
  EXPECT_EQ(state.Read().action_timeouts, 1u);
}

}  // namespace
}  // namespace gateway::actions
