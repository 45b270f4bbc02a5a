#include "gateway/actions/counting_sender.h"

#include <gtest/gtest.h>

namespace gateway::actions {
namespace {

class Scripted : public ami::Sender {
 public:
  errors::Result<ami::Reply> Send(const ami::Message&) override {
    if (!error.empty()) return errors::Fail(error);
    ami::Reply reply;
    reply.response = ami::Message{{"Response", response}};
    return reply;
  }
  std::string error;  // empty: answered with `response`
  std::string response = "Success";
};

// Every answer passes on unchanged; each action counts once, under its
// name and outcome, and a time-out also on its own.
TEST(CountingSenderTest, CountsEachActionByOutcomeAndPassesEveryAnswerOn) {
  using health::ActionResult;
  struct Case {
    const char* action;
    const char* error;
    const char* response;
    size_t index;  // in health::kActions
    ActionResult result;
  } cases[] = {
      {"Redirect", "", "Success", 3, ActionResult::kOk},
      {"Redirect", "", "Error", 3, ActionResult::kError},
      {"hangup", "", "Success", 1, ActionResult::kOk},
      {"CoreShowChannels", "", "Follows", 0, ActionResult::kOk},
      {"Originate", "not connected to asterisk", "", 2, ActionResult::kError},
      {"Originate", "wait complete response failure, actionID: 1b4e28ba", "", 2,
       ActionResult::kTimeout},
      {"Setvar", "", "Success", 4, ActionResult::kOk},
  };
  Scripted inner;
  health::DaemonState state;
  CountingSender sender(inner, state);
  health::Snapshot want;
  for (const auto& c : cases) {
    inner.error = c.error;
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
  EXPECT_EQ(state.Read().FailedActions(), 3u);
}

}  // namespace
}  // namespace gateway::actions
