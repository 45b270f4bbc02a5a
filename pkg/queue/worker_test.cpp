// The worker: items are handed in order on its own thread, a retried one
// goes again first, losses are told once per backlog, and a broken consumer
// gets each waiting item once more before the worker refuses new ones.
#include "pkg/queue/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct Item {
  int key;
  std::string seen;
};

struct ItemTraits {
  using Key = int;
  static size_t Charge(const Item&) { return 1; }
  static std::optional<Key> KeyOf(const Item& item) { return item.key; }
  static void Fold(Item& waiting, Item&& newer) { waiting.seen += newer.seen; }
};

using TestWorker = Worker<Item, ItemTraits>;

// What the handler saw, and what it answers: the first call waits for
// `open`, then each answer is taken from `answers` (kDone once they run out).
struct Consumer {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<Done> answers;
  std::vector<Losses> told;
  std::atomic<bool> open{false};
  std::atomic<std::thread::id> thread{};

  TestWorker::Handle Handle() {
    return [this](Item& item) {
      thread = std::this_thread::get_id();
      while (!open) std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      seen.push_back(std::to_string(item.key) + ":" + item.seen);
      if (answers.empty()) return Done::kDone;
      const Done done = answers.front();
      answers.erase(answers.begin());
      return done;
    };
  }
  TestWorker::TellLosses Tell() {
    return [this](const Losses& losses) {
      std::lock_guard lock(mu);
      told.push_back(losses);
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  size_t Told() {
    std::lock_guard lock(mu);
    return told.size();
  }
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(WorkerTest, HandsItemsInOrderRetriesTheHeadAndTellsLossesOnce) {
  Consumer consumer;
  consumer.answers = {Done::kDone, Done::kRetry, Done::kRetry};
  TestWorker worker(consumer.Handle(), consumer.Tell(),
                    {.max_charge = 3, .retry = 30ms, .losses_after = 50ms, .thread_name = "test"});
  uint64_t ticket = 0;
  ASSERT_EQ(worker.Push({1, "a"}, &ticket), Pushed::kQueued);
  ASSERT_TRUE(WaitFor([&] { return worker.stats().waiting == 0; })) << "in hand";
  EXPECT_TRUE(worker.Pending(ticket));
  // Room for three; the fourth key folds the others' items in between.
  worker.Push({2, "a"});
  worker.Push({2, "b"});
  worker.Push({3, "a"});
  worker.Push({4, "a"});
  EXPECT_EQ(worker.stats().waiting, 3u);
  consumer.open = true;
  ASSERT_TRUE(WaitFor([&] { return consumer.Told() == 1; }));
  EXPECT_FALSE(worker.Pending(ticket));
  // 2:ab failed twice and went again first each time.
  EXPECT_THAT(consumer.Seen(), ElementsAre("1:a", "2:ab", "2:ab", "2:ab", "3:a", "4:a"));
  EXPECT_NE(consumer.thread.load(), std::this_thread::get_id());
  EXPECT_TRUE(consumer.told[0].full);
  EXPECT_EQ(consumer.told[0].superseded, 1u);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(consumer.Told(), 1u) << "told once for the backlog";
}

TEST(WorkerTest, ABrokenConsumerGetsEachWaitingItemOnceAndNewOnesAreRefused) {
  Consumer consumer;
  consumer.answers = {Done::kBroken};
  TestWorker worker(consumer.Handle(), consumer.Tell(), {.start_now = false});
  EXPECT_FALSE(worker.running()) << "waits for the first item";
  for (int key : {1, 2, 3}) ASSERT_TRUE(worker.Push({key, "a"}));
  EXPECT_TRUE(worker.running());
  consumer.open = true;
  ASSERT_TRUE(WaitFor([&] { return !worker.running(); }));
  EXPECT_THAT(consumer.Seen(), ElementsAre("1:a", "2:a", "3:a"));
  Item later{4, "a"};
  EXPECT_FALSE(worker.Push(std::move(later)));
  EXPECT_EQ(later.seen, "a") << "a refused item stays with the caller";
}

TEST(WorkerTest, FinishHandsWhatWaitsThenEnds) {
  Consumer consumer;
  TestWorker worker(consumer.Handle(), consumer.Tell(), {});
  for (int key : {1, 2}) worker.Push({key, "a"});
  worker.Finish();
  consumer.open = true;
  ASSERT_TRUE(WaitFor([&] { return !worker.running(); }));
  EXPECT_THAT(consumer.Seen(), ElementsAre("1:a", "2:a"));
  EXPECT_FALSE(worker.Push({3, "a"}));
}

}  // namespace
}  // namespace queue
