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
    if (!error.empty()) return errors::Fail(code, error);
    ami::Reply reply;
    reply.response = ami::Message{{"Response", response}};
    return reply;
  }
  std::string error;  // empty: answered with `response`
  errors::Code code = errors::Code::kOther;
  std::string response = "Success";
};

// Every answer passes on unchanged; each action counts once, under its
// name and outcome, and a time-out also on its own.
TEST(CountingSenderTest, CountsEachActionByOutcomeAndPassesEveryAnswerOn) {
  using health::ActionResult;
  struct Case {
    const char* action;
    const char* error;
    errors::Code code;
    const char* response;
    size_t index;  // in health::kActions
    ActionResult result;
  } cases[] = {
      {"Redirect", "", errors::Code::kOther, "Success", 3, ActionResult::kOk},
      {"Redirect", "", errors::Code::kOther, "Error", 3, ActionResult::kError},
      {"hangup", "", errors::Code::kOther, "Success", 1, ActionResult::kOk},
      {"CoreShowChannels", "", errors::Code::kOther, "Follows", 0, ActionResult::kOk},
      {"Originate", "not connected to asterisk", errors::Code::kClosed, "", 2,
       ActionResult::kError},
      {"Originate", "wait complete response failure, actionID: 1b4e28ba", errors::Code::kTimeout,
       "", 2, ActionResult::kTimeout},
      {"Hangup", "action list too long, actionID: 2c5f39cb", errors::Code::kInvalid, "", 1,
       ActionResult::kError},
      {"Setvar", "", errors::Code::kOther, "Success", 4, ActionResult::kOk},
  };
  Scripted inner;
  health::DaemonState state;
  CountingSender sender(inner, state);
  health::Snapshot want;
  for (const auto& c : cases) {
    inner.error = c.error;
    inner.code = c.code;
    inner.response = c.response;
    auto reply = sender.Send(ami::Message{{"Action", c.action}});
    ASSERT_EQ(reply.has_value(), *c.error == '\0') << c.action;
    if (reply) {
      EXPECT_EQ(reply->response.Get("Response"), c.response);
    } else {
      EXPECT_EQ(reply.error().message(), c.error);
    }
    ++want.actions[c.index][static_cast<size_t>(c.result)];
    if (c.result == ActionResult::kTimeout) ++want.action_timeouts;
    health::Snapshot got = state.Read();
    EXPECT_EQ(got.actions, want.actions) << c.action << " " << c.error << c.response;
    EXPECT_EQ(got.action_timeouts, want.action_timeouts) << c.action;
  }
  EXPECT_EQ(state.Read().FailedActions(), 4u);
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
