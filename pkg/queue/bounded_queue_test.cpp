// The bounded queue: exact while there is room, and only under pressure (full,
// or the oldest waiting too long) a key's items fold into its newest, in
// that one's place; a full queue folds other keys' items in between before
// it drops, and drops only when every waiting item is its key's only one.
#include "pkg/queue/bounded_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A unit's states, oldest first: folding keeps them all, so a test sees
// what was folded and in which order.
struct States {
  char unit;  // '-' has no key
  std::string seen;
};

struct StatesTraits {
  using Key = char;
  static size_t Charge(const States& s) { return s.unit == '-' ? 2 : 1; }
  static std::optional<Key> KeyOf(const States& s) {
    if (s.unit == '-') return std::nullopt;
    return s.unit;
  }
  static void Fold(States& waiting, States&& newer) { waiting.seen += newer.seen; }
};

using Queue = BoundedQueue<States, StatesTraits>;

// A clock the test moves: items are pushed and popped at `now`.
struct Timed {
  explicit Timed(size_t bound) : q(bound, 100ms) {}
  Pushed Push(char unit, std::string state) {
    return q.Push({unit, std::move(state)}, nullptr, now);
  }
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto s = q.Pop(nullptr, now)) out.push_back(std::string(1, s->unit) + ":" + s->seen);
    return out;
  }
  Queue q;
  Clock::time_point now = Clock::now();
};

TEST(BoundedQueueTest, WhileThereIsRoomEveryItemWaitsOnItsOwnInOrder) {
  Timed t(100);
  for (const char* state : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    EXPECT_EQ(t.Push('a', state), Pushed::kQueued);
    EXPECT_EQ(t.Push('b', state), Pushed::kQueued);
  }
  EXPECT_EQ(t.Push('-', "x"), Pushed::kQueued);
  t.now += 100ms;  // not longer than max_wait
  EXPECT_EQ(t.Push('a', "0"), Pushed::kQueued);
  EXPECT_EQ(t.q.size(), 20u);
  EXPECT_FALSE(t.q.UnderPressure(t.now));
  const std::vector<std::string> out = t.Drain();
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out.front(), "a:1");
  EXPECT_EQ(out[1], "b:1");
  EXPECT_EQ(out[17], "b:9");
  EXPECT_EQ(out[18], "-:x");
  EXPECT_EQ(out[19], "a:0");
  EXPECT_FALSE(t.q.TakeLosses().any());
}

// Once the oldest item has waited longer than max_wait, a key's newer item
// folds its waiting ones into their newest, in that one's place, and Pop
// folds the oldest item's key before taking it; a key with nothing waiting
// and items without a key still queue.
TEST(BoundedQueueTest, AnOldestItemWaitingTooLongFoldsEachKeyIntoItsNewest) {
  Timed t(100);
  t.Push('a', "1");
  t.Push('b', "1");
  t.Push('a', "2");
  t.Push('c', "1");
  t.Push('a', "3");
  t.Push('c', "2");
  t.now += 101ms;
  EXPECT_TRUE(t.q.UnderPressure(t.now));
  uint64_t ticket = 0;
  EXPECT_EQ(t.q.Push({'a', "4"}, &ticket, t.now), Pushed::kSuperseded);
  EXPECT_EQ(ticket, 5u) << "the newest's place";
  EXPECT_EQ(t.Push('d', "1"), Pushed::kQueued);
  EXPECT_EQ(t.Push('-', "x"), Pushed::kQueued);
  EXPECT_EQ(t.q.size(), 6u);
  // c folds as Pop reaches it.
  EXPECT_THAT(t.Drain(), ElementsAre("b:1", "a:1234", "c:12", "d:1", "-:x"));
  const Losses losses = t.q.TakeLosses();
  EXPECT_FALSE(losses.full);
  EXPECT_EQ(losses.superseded, 4u);
  EXPECT_EQ(losses.keys, 2u);
  EXPECT_EQ(losses.dropped, 0u);
  // Empty again: exact again.
  t.Push('a', "5");
  t.Push('a', "6");
  EXPECT_THAT(t.Drain(), ElementsAre("a:5", "a:6"));
}

// Filled past its bound, with several items of some keys waiting and more
// keys than fit: a key with items waiting folds into its newest, a new key
// makes room by folding other keys' items in between, and only once every
// waiting item is its key's only one is an item dropped and counted.
TEST(BoundedQueueTest, AFullQueueFoldsIntermediatesBeforeItDropsAndNeverRefusesAFold) {
  Timed t(6);
  for (const char* state : {"1", "2", "3"}) {
    t.Push('a', state);
    t.Push('b', state);
  }
  EXPECT_EQ(t.q.size(), 6u);
  EXPECT_FALSE(t.q.UnderPressure(t.now));
  // Full: a's items fold into its newest, the newer one with them.
  EXPECT_EQ(t.Push('a', "4"), Pushed::kSuperseded);
  EXPECT_TRUE(t.q.UnderPressure(t.now));
  EXPECT_EQ(t.q.size(), 4u);
  // Room for new keys while it lasts; then b's items fold to make room.
  EXPECT_EQ(t.Push('c', "1"), Pushed::kQueued);
  EXPECT_EQ(t.Push('d', "1"), Pushed::kQueued);
  EXPECT_EQ(t.Push('e', "1"), Pushed::kQueued);
  EXPECT_EQ(t.q.size(), 5u);
  EXPECT_EQ(t.Push('f', "1"), Pushed::kQueued);
  EXPECT_EQ(t.q.size(), 6u);
  // Every waiting item is its key's only one: a new key is dropped, an
  // item without a key too, a waiting key still takes its newer state.
  uint64_t ticket = 9;
  EXPECT_EQ(t.q.Push({'g', "1"}, &ticket, t.now), Pushed::kDropped);
  EXPECT_EQ(ticket, 0u);
  EXPECT_EQ(t.Push('g', "2"), Pushed::kDropped);
  EXPECT_EQ(t.Push('-', "x"), Pushed::kDropped);
  EXPECT_EQ(t.Push('c', "2"), Pushed::kSuperseded);
  EXPECT_EQ(t.q.size(), 6u);
  EXPECT_EQ(t.q.dropped_total(), 3u);
  EXPECT_EQ(t.q.peak_size(), 6u);
  const Losses losses = t.q.TakeLosses();
  EXPECT_TRUE(losses.full);
  EXPECT_EQ(losses.dropped, 3u);
  EXPECT_EQ(losses.dropped_keys, 1u) << "g lost its states";
  EXPECT_EQ(losses.superseded, 6u);  // a: 3, b: 2, c: 1
  EXPECT_EQ(losses.keys, 3u);
  EXPECT_THAT(t.Drain(), ElementsAre("a:1234", "b:123", "c:12", "d:1", "e:1", "f:1"));
  EXPECT_EQ(t.q.charged(), 0u);
  EXPECT_FALSE(t.q.UnderPressure(t.now)) << "pressure ends with the backlog";
}

// An item put back after a failure goes first and counts as waiting too
// long: a newer one of its key folds into it.
TEST(BoundedQueueTest, ARestoredItemGoesFirstAndTakesTheNewerStatesOfItsKey) {
  Timed t(100);
  t.Push('a', "1");
  t.Push('b', "1");
  States taken = *t.q.Pop(nullptr, t.now);  // a:1, whose handling fails
  t.Push('c', "1");
  t.q.Restore(std::move(taken));
  EXPECT_TRUE(t.q.UnderPressure(t.now));
  EXPECT_EQ(t.Push('a', "2"), Pushed::kSuperseded);
  EXPECT_THAT(t.Drain(), ElementsAre("a:12", "b:1", "c:1"));
  // A key with items behind its restored one: Pop folds them first.
  t.Push('e', "1");
  t.Push('d', "2");
  t.q.Restore({'d', "1"});
  EXPECT_THAT(t.Drain(), ElementsAre("e:1", "d:12"));
}

// Whatever the interleaving of pushes, pops and time, each key's states
// come out in order, each once, folded or on their own; the queue never
// holds more than its bound; while the keys fit nothing is dropped and each
// key's last state comes out; with more keys than fit, what is dropped is
// counted.
TEST(BoundedQueueTest, RandomRunsKeepEachKeysOrderAndItsLastStateWhileKeysFit) {
  struct Case {
    size_t bound;
    int keys;
  };
  for (const Case c : {Case{12, 8}, Case{12, 12}, Case{6, 10}}) {
    std::mt19937 random(7);
    for (int run = 0; run < 40; ++run) {
      Timed t(c.bound);
      std::map<char, std::string> pushed, popped;
      size_t dropped = 0, folded = 0;
      auto pop = [&] {
        if (auto s = t.q.Pop(nullptr, t.now)) popped[s->unit] += s->seen;
      };
      for (int step = 0; step < 600; ++step) {
        const uint32_t r = random() % 10;
        if (r < 7) {
          const char unit = static_cast<char>('a' + random() % c.keys);
          const std::string state(1, static_cast<char>('0' + pushed[unit].size() % 10));
          const Pushed got = t.Push(unit, state);
          if (got == Pushed::kDropped) {
            ++dropped;
          } else {
            pushed[unit] += state;
            if (got == Pushed::kSuperseded) ++folded;
          }
          ASSERT_LE(t.q.charged(), c.bound);
          if (static_cast<size_t>(c.keys) <= c.bound) {
            ASSERT_NE(got, Pushed::kDropped);
          }
        } else if (r < 9) {
          pop();
        } else {
          t.now += std::chrono::milliseconds(random() % 120);
        }
      }
      while (!t.q.empty()) pop();
      // Folding concatenates: what came out is what went in, per key.
      EXPECT_EQ(popped, pushed) << "bound " << c.bound << " run " << run;
      EXPECT_EQ(t.q.dropped_total(), dropped);
      const Losses losses = t.q.TakeLosses();
      EXPECT_EQ(losses.dropped, dropped);
      EXPECT_GE(losses.superseded, folded);
    }
  }
}

}  // namespace
}  // namespace queue
