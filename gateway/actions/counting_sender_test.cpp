#include "gateway/actions/counting_sender.h"

#include <gtest/gtest.h>

namespace gateway::actions {
namespace {

class Scripted : public ami::Sender {
 public:
  errors::Result<ami::Reply> Send(const ami::Message&) override {
    if (next.empty()) return ami::Reply{};
    return errors::Fail(next);
  }
  std::string next;
};

TEST(CountingSenderTest, CountsTimeOutsOnlyAndPassesEveryAnswerOn) {
  Scripted inner;
  health::DaemonState state;
  CountingSender sender(inner, state);
  ami::Message ping;
  const std::pair<const char*, uint64_t> cases[] = {
      {"", 0},
      {"not connected to asterisk", 0},
      {"wait complete response failure, actionID: 1b4e28ba", 1},
      {"wait complete response failure, actionID: 2c5f39cb", 2},
  };
  for (const auto& [error, count] : cases) {
    inner.next = error;
    auto reply = sender.Send(ping);
    EXPECT_EQ(reply.has_value(), *error == '\0');
    if (!reply) {
      EXPECT_EQ(reply.error().message(), error);
    }
    EXPECT_EQ(state.Read().action_timeouts, count) << error;
  }
}

}  // namespace
}  // namespace gateway::actions
