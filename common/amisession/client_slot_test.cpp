#include "common/amisession/client_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/amisession/test_support.h"

namespace amisession {
namespace {

TEST(ClientSlot, SendingBeforeAClientExistsFailsAsOnALinkThatIsDown) {
  ClientSlot slot;
  auto reply = slot.Send({{"Action", "Ping"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "not connected to asterisk");
}

// The command reader may send while the session task stores the client.
TEST(ClientSlot, StoringWhileOthersSendIsSafe) {
  ClientSlot slot;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        auto reply = slot.Send({{"Action", "Ping"}});
        if (reply) {
          EXPECT_EQ(reply->response.Get("Response"), "Success");
          ++answered;
        } else {
          EXPECT_EQ(reply.error().message(), "not connected to asterisk");
        }
      }
    });
  }
  {
    testing::FakeSender pbx;
    // The threads may have been sending before this point, so some sends can fail first; a hundred
    // answers show that they found the client.
    slot.Set(&pbx);
    while (answered.load() < 100) std::this_thread::yield();
    stop = true;
    // Joined before pbx leaves its scope, so that no thread is still inside its Send when it is
    // destroyed.
    for (auto& t : senders) t.join();
    slot.Set(nullptr);
  }
  EXPECT_EQ(slot.Get(), nullptr);
}

}  // namespace
}  // namespace amisession
