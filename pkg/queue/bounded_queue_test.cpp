// The bounded queue: a key's newest item is never lost and keeps its
// place, other items keep their order, the bound drops only new keys, and
// an item put back still yields to a newer one of its key.
#include "pkg/queue/bounded_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace queue {
namespace {

using ::testing::ElementsAre;

// A unit's states, oldest first: folding keeps them all, so a test sees
// what was skipped and in which order.
struct States {
  char unit;  // '-' has no key
  std::string seen;
};

template <size_t PerKey>
struct StatesTraits {
  using Key = char;
  static constexpr size_t kPerKey = PerKey;
  static size_t Charge(const States& s) { return s.unit == '-' ? 2 : 1; }
  static std::optional<Key> KeyOf(const States& s) {
    if (s.unit == '-') return std::nullopt;
    return s.unit;
  }
  static void Fold(States& waiting, States&& newer) { waiting.seen += newer.seen; }
};

using Queue = BoundedQueue<States, StatesTraits<1>>;

template <typename Q>
std::vector<std::string> Drain(Q& q) {
  std::vector<std::string> out;
  while (auto s = q.Pop()) out.push_back(std::string(1, s->unit) + ":" + s->seen);
  return out;
}

TEST(BoundedQueueTest, NewerItemsFoldIntoTheWaitingOneOfTheirKeyInItsPlace) {
  Queue q(100);
  EXPECT_EQ(q.Push({'a', "1"}), Pushed::kQueued);
  EXPECT_EQ(q.Push({'b', "1"}), Pushed::kQueued);
  EXPECT_EQ(q.Push({'-', "x"}), Pushed::kQueued);
  EXPECT_EQ(q.Push({'a', "2"}), Pushed::kSuperseded);
  EXPECT_EQ(q.Push({'-', "y"}), Pushed::kQueued);  // no key: never folded
  EXPECT_EQ(q.Push({'a', "3"}), Pushed::kSuperseded);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.charged(), 6u);
  const Losses losses = q.TakeLosses();
  EXPECT_EQ(losses.superseded, 2u);
  EXPECT_EQ(losses.keys, 1u);
  EXPECT_EQ(losses.dropped, 0u);
  EXPECT_THAT(Drain(q), ElementsAre("a:123", "b:1", "-:x", "-:y"));
  // Once taken, a key starts a new slot at the back.
  q.Push({'b', "2"});
  q.Push({'a', "4"});
  EXPECT_THAT(Drain(q), ElementsAre("b:2", "a:4"));
  EXPECT_FALSE(q.TakeLosses().any());
}

TEST(BoundedQueueTest, TheBoundDropsOnlyNewSlotsAndNeverAFold) {
  Queue q(3);
  uint64_t ticket = 9;
  EXPECT_EQ(q.Push({'a', "1"}, &ticket), Pushed::kQueued);
  EXPECT_EQ(ticket, 1u);
  q.Push({'b', "1"});
  q.Push({'c', "1"});
  EXPECT_EQ(q.Push({'d', "1"}, &ticket), Pushed::kDropped);
  EXPECT_EQ(ticket, 0u);
  EXPECT_EQ(q.Push({'-', "1"}), Pushed::kDropped);
  // A full queue still takes a newer state of a waiting key, under the
  // waiting one's ticket.
  EXPECT_EQ(q.Push({'b', "2"}, &ticket), Pushed::kSuperseded);
  EXPECT_EQ(ticket, 2u);
  EXPECT_EQ(q.dropped_total(), 2u);
  EXPECT_EQ(q.peak_size(), 3u);
  const Losses losses = q.TakeLosses();
  EXPECT_EQ(losses.dropped, 2u);
  EXPECT_EQ(losses.superseded, 1u);
  EXPECT_THAT(Drain(q), ElementsAre("a:1", "b:12", "c:1"));
  EXPECT_EQ(q.charged(), 0u);
}

// Up to kPerKey items of a key wait each in its own place, in the order
// pushed among all others; only past that does a newer one fold into the
// newest waiting one.
TEST(BoundedQueueTest, AKeyKeepsItsFirstItemsApartAndFoldsOnlyPastItsShare) {
  BoundedQueue<States, StatesTraits<3>> q(100);
  for (const char* state : {"1", "2"}) {
    EXPECT_EQ(q.Push({'a', state}), Pushed::kQueued);
    EXPECT_EQ(q.Push({'b', state}), Pushed::kQueued);
  }
  EXPECT_EQ(q.Push({'a', "3"}), Pushed::kQueued);
  EXPECT_EQ(q.Push({'a', "4"}), Pushed::kSuperseded);
  EXPECT_EQ(q.Push({'a', "5"}), Pushed::kSuperseded);
  EXPECT_EQ(q.Push({'b', "3"}), Pushed::kQueued);
  EXPECT_EQ(q.size(), 6u);
  // Taking one makes room for one more of its own.
  EXPECT_EQ(q.Pop()->seen, "1");
  EXPECT_EQ(q.Push({'a', "6"}), Pushed::kQueued);
  EXPECT_THAT(Drain(q), ElementsAre("b:1", "a:2", "b:2", "a:345", "b:3", "a:6"));
}

TEST(BoundedQueueTest, ARestoredItemGoesFirstAndNewerOnesOfItsKeyStayBehindIt) {
  Queue q(100);
  q.Push({'a', "1"});
  q.Push({'b', "1"});
  States taken = *q.Pop();  // a:1, whose handling fails
  q.Push({'c', "1"});
  q.Push({'a', "2"});  // came while a:1 was in hand
  q.Restore(std::move(taken));
  q.Push({'a', "3"});  // folds into the newest of a, not the restored one
  EXPECT_THAT(Drain(q), ElementsAre("a:1", "b:1", "c:1", "a:23"));
  q.Restore({'d', "1"});
  q.Push({'d', "2"});
  EXPECT_THAT(Drain(q), ElementsAre("d:12"));
}

// Whatever the interleaving of pushes and pops, each key's states come out
// in order, none twice, and the last one pushed always comes out; and no
// key ever has more than its share waiting.
TEST(BoundedQueueTest, RandomRunsKeepEachKeysOrderAndItsLastState) {
  std::mt19937 random(7);
  for (int run = 0; run < 50; ++run) {
    BoundedQueue<States, StatesTraits<2>> q(16);
    std::map<char, std::string> pushed, popped;
    for (int step = 0; step < 400; ++step) {
      if (random() % 3 != 0) {
        const char unit = static_cast<char>('a' + random() % 8);
        const std::string state(1, static_cast<char>('0' + pushed[unit].size() % 10));
        pushed[unit] += state;
        ASSERT_NE(q.Push({unit, state}), Pushed::kDropped);
        ASSERT_LE(q.size(), 16u);
      } else if (auto s = q.Pop()) {
        popped[s->unit] += s->seen;
      }
    }
    while (auto s = q.Pop()) popped[s->unit] += s->seen;
    EXPECT_EQ(popped, pushed) << "run " << run;
  }
}

}  // namespace
}  // namespace queue
