/*
 * Checks sending through the one client pointer of the process, above all that a send without a
 * client gives an error result and no call through a null pointer. The pointer is global, so each
 * test first sets it to nullptr and does not depend on what an earlier test left there.
 */
#include "common/amisession/ami_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/amisession/test_support.h"

namespace amiapp {
namespace {

TEST(AmiClient, SendingBeforeAClientExistsFailsAsOnALinkThatIsDown) {
  SetAmiClient(nullptr);
  auto reply = SendAction({{"Action", "Ping"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "not connected to asterisk");
}

// The command reader may send while the session task stores the client.
TEST(AmiClient, StoringWhileOthersSendIsSafe) {
  SetAmiClient(nullptr);
  testing::FakeSender* installed = nullptr;
  std::atomic<bool> stop{false};
  // Atomic because four threads count into it while the test's own thread reads it.
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        auto reply = SendAction({{"Action", "Ping"}});
        // Either result is accepted, but a failure must carry exactly the text of a missing
        // client.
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
    installed = &pbx;
    while (answered.load() < 100) std::this_thread::yield();
    stop = true;
    for (auto& t : senders) t.join();
  }
  EXPECT_NE(installed, nullptr);
  EXPECT_EQ(amiClient(), nullptr);
}

}  // namespace
}  // namespace amiapp
