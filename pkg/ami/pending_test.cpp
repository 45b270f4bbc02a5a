/*
 * Plays the reading task for PendingActions: each action is registered with Add, messages are
 * handed in with Deliver or Take, and Wait shows how the action ended. Most tests run on one
 * thread and hand everything in before they wait, so the result doesn't depend on timing. Two
 * tests wait on other threads, to cover a lost connection and deadlines that race with answers.
 * The replay tests put a Parser in front, so recorded bytes go the whole way from segment to
 * paired reply.
 */
#include "pkg/ami/pending.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pkg/ami/fixture_replay.h"
#include "pkg/ami/parser.h"

namespace ami {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A deadline already gone by makes Wait report the present state without sleeping: a settled
// action gives its reply, an unsettled one whatever has come so far.
Clock::time_point Past() {
  return Clock::now() - milliseconds(1);
}

TEST(PendingRuleTest, WhichResponsesAnnounceAList) {
  // Only the Message text decides, and letter case counts, so "follow" and "Follow" are two
  // separate matches. "Command output follows" holds "follow" too and is ruled out by its full
  // wording.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Channels will follow", true},
      {"Channels hung up will follow", true},
      {"Follow the list", true},
      {"Command output follows", false},
      {"Originate successfully queued", false},
      {"Authentication accepted", false},
      {"", false},
  };
  for (const auto& [message, list] : cases) {
    EXPECT_EQ(PendingActions::AnnouncesList(Message{{"Response", "Success"}, {"Message", message}}),
              list)
        << message;
  }
}

TEST(PendingRuleTest, WhichEventsCompleteAList) {
  // Any one sign is enough: "Complete" anywhere in the event's name, "DBGetResponse" in the name,
  // or "Complete" in EventList, as in the fourth case, whose name says nothing.
  const std::vector<std::pair<Message, bool>> cases = {
      {Message{{"Event", "CoreShowChannelsComplete"}}, true},
      {Message{{"Event", "ChannelsHungupListComplete"}}, true},
      {Message{{"Event", "DBGetResponse"}}, true},
      {Message{{"Event", "Something"}, {"EventList", "Complete"}}, true},
      {Message{{"Event", "CoreShowChannel"}}, false},
      {Message{{"Event", "complete"}}, false},  // letter case counts
  };
  for (const auto& [event, completes] : cases) {
    EXPECT_EQ(PendingActions::CompletesList(event), completes) << FormatMap(event);
  }
}

Message WithID(Message m, const std::string& id) {
  m.Set("ActionID", id);
  return m;
}

TEST(PendingActionsTest, PlainResponseCompletesAtOnce) {
  PendingActions pending;
  auto w = pending.Add("a");
  ASSERT_TRUE(
      pending.Deliver(WithID(Message{{"Response", "Error"}, {"Message", "No such channel"}}, "a")));
  // The response has settled the action already, so Wait returns at once; the 30 seconds only
  // bound a run that goes wrong.
  auto reply = pending.Wait(w, Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.Get("Message"), "No such channel");
  EXPECT_TRUE(reply->events.empty());
  // Later messages with that ID belong to nobody.
  EXPECT_FALSE(pending.Deliver(WithID(Message{{"Event", "OriginateResponse"}}, "a")));
}

TEST(PendingActionsTest, ListCompletesWithItsClosingEventEvenWhenItCameFirst) {
  PendingActions pending;
  auto w = pending.Add("l");
  pending.Deliver(WithID(Message{{"Event", "CoreShowChannel"}, {"Channel", "c1"}}, "l"));
  // The closing event comes before the response, so it is kept and only noted as seen. When the
  // response then announces a list, that note lets it settle the action at once instead of waiting
  // for an end that has already passed.
  pending.Deliver(
      WithID(Message{{"Event", "CoreShowChannelsComplete"}, {"EventList", "Complete"}}, "l"));
  pending.Deliver(
      WithID(Message{{"Response", "Success"}, {"Message", "Channels will follow"}}, "l"));
  auto reply = pending.Wait(w, Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  // The closing event is handed over with the others, in order of arrival.
  ASSERT_EQ(reply->events.size(), 2u);
  EXPECT_EQ(reply->events[1].Get("Event"), "CoreShowChannelsComplete");
}

TEST(PendingActionsTest, OutOfTimeWithResponseReturnsWhatCame) {
  PendingActions pending;
  auto w = pending.Add("l");
  pending.Deliver(
      WithID(Message{{"Response", "Success"}, {"Message", "Channels will follow"}}, "l"));
  pending.Deliver(WithID(Message{{"Event", "CoreShowChannel"}}, "l"));
  // The list never closed, but a response is there, so running out of time gives the partial list
  // and not an error.
  auto reply = pending.Wait(w, Past());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->events.size(), 1u);
}

TEST(PendingActionsTest, OutOfTimeWithoutResponseIsTheWaitError) {
  PendingActions pending;
  auto w = pending.Add("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  // The event is kept for the waiter, yet without a response it doesn't make a reply: the wait
  // below still ends in the error.
  pending.Deliver(WithID(Message{{"Event", "CoreShowChannel"}}, w->id()));
  auto reply = pending.Wait(w, Past());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(),
            "wait complete response failure, actionID: 1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

// A repeated ActionID hands the entry to the later waiter, and the earlier
// one may be gone long before the entry is: the entry's key, a view of an
// ID, must be the later waiter's own.
TEST(PendingActionsTest, ARepeatedActionIDBelongsToTheLaterWaiterAlone) {
  const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // An ASSERT_ in here ends only the lambda, not the test around it.
  auto expect_answered = [&](PendingActions& pending, const auto& later) {
    ASSERT_TRUE(pending.Deliver(WithID(Message{{"Response", "Success"}}, id)));
    auto reply = pending.Wait(later, Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response.Get("Response"), "Success");
  };
  {
    SCOPED_TRACE("the earlier waits in vain and is gone");
    PendingActions pending;
    auto earlier = pending.Add(id);
    auto later = pending.Add(id);
    // The table's entry is the later waiter's by now. The earlier one must leave it alone when it
    // gives up, or the answer below would find nobody.
    EXPECT_FALSE(pending.Wait(earlier, Past()).has_value());
    // Adding the later waiter took the earlier one out of the table, so this was its last owner
    // and its ID is destroyed here. Looking up the entry afterwards works only if the key views
    // the later waiter's ID.
    earlier.reset();  // and its ID with it
    expect_answered(pending, later);
  }
}

TEST(PendingActionsTest, LostConnectionEndsTheWaitEarly) {
  PendingActions pending;
  auto w = pending.Add("x");
  auto started = Clock::now();
  // std::launch::async is needed: a deferred call would run only inside get(), after FailAll, and
  // no sleeping waiter would be tested.
  auto waiting = std::async(
      std::launch::async, [&] { return pending.Wait(w, Clock::now() + std::chrono::seconds(60)); });
  // Gives the other thread time to fall asleep in Wait. If it is slower than that, it finds the
  // failure already marked, and the result is the same.
  std::this_thread::sleep_for(milliseconds(50));
  pending.FailAll();
  auto reply = waiting.get();
  EXPECT_FALSE(reply.has_value());
  // Well short of the 60-second deadline, so it was FailAll that ended the wait.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  // Later waits on a failed connection end at once too.
  EXPECT_FALSE(pending.Wait(pending.Add("y"), Clock::now() + std::chrono::seconds(60)).has_value());
}

// Deadlines that run out while the reading task takes a batch of answers:
// an answer taken for a waiter reaches it, though its time is up before it
// is woken, and an answer that comes after the waiter gave up is nobody's.
TEST(PendingActionsTest, DeadlinesRunningOutDuringABatchLoseNoAnswerTaken) {
  constexpr int kWaiters = 64;
  PendingActions pending;
  std::vector<std::shared_ptr<PendingActions::Waiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.push_back(pending.Add("w" + std::to_string(i)));
  // Deadlines spread over the few milliseconds the batches take.
  const auto start = Clock::now() + milliseconds(5);
  // Declared after `pending` and `waiters`, so destroyed before them. The destructor of a future
  // from std::async waits for its task, so even an early return by ASSERT_ leaves no thread using
  // them.
  std::vector<std::future<errors::Result<Reply>>> replies;
  for (int i = 0; i < kWaiters; ++i) {
    // i is copied because the loop changes it while the thread runs. The vector is shared by
    // reference and doesn't change any more.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return pending.Wait(waiters[i], start + std::chrono::microseconds(100 * i));
    }));
  }
  std::vector<PendingActions::Taken> taken(kWaiters);
  std::this_thread::sleep_until(start);
  for (int i = 0; i < kWaiters; ++i) {
    // Take settles the action but leaves its waiter asleep until WakeSettled. Both are called from
    // this thread alone, as the list of settled waiters is not under the lock.
    taken[i] = pending.Take(WithID(Message{{"Response", "Success"}}, waiters[i]->id()));
    if (i % 8 == 7) {
      pending.WakeSettled();
      // Keeps the batches close to the deadlines: batch 3, waiters 24 to 31, is taken 2.1 ms after
      // the start or later, and its deadlines lie at 2.4 to 3.1 ms.
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  }
  // With 64 waiters the last batch was woken at i = 63 already; this call serves a count that is
  // not a multiple of 8.
  pending.WakeSettled();
  for (int i = 0; i < kWaiters; ++i) {
    auto reply = replies[i].get();
    // Either side may win, but both must agree. Take marks the action done under the lock, so a
    // waiter timing out after that still returns the answer; one that gave up earlier has removed
    // its entry, and Take finds nobody.
    ASSERT_EQ(reply.has_value(), taken[i] == PendingActions::Taken::kKept) << i;
    if (reply) {
      EXPECT_EQ(reply->response.Get("ActionID"), waiters[i]->id());
    } else {
      EXPECT_EQ(reply.error().message(),
                "wait complete response failure, actionID: " + waiters[i]->id());
    }
  }
  // Every waiter has left the table.
  for (const auto& w : waiters)
    EXPECT_FALSE(pending.Deliver(WithID(Message{{"Response", "Success"}}, w->id())));
}

// The real answers of the actions capture, each paired by its ActionID.
TEST(PendingReplayTest, ActionsCapturePairsEveryAnswer) {
  auto segments = testing::RxSegments("07-actions-events-on");
  if (!segments) FAIL() << "fixture missing from tests/fixtures/ami";
  PendingActions pending;
  std::map<std::string, std::shared_ptr<PendingActions::Waiter>> waiters;
  for (const char* id : {"login-1", "orig-bcast-sync", "orig-bcast-async", "orig-bad-context-sync",
                         "orig-busy-async", "hangup-regex-nomatch", "hangup-nosuch",
                         "hangup-regex-match", "hangup-all-local", "cmd-version", "cmd-multiline",
                         "cmd-unknown", "unknown-action", "pipe-1", "pipe-2"}) {
    // All IDs are registered before the first byte is parsed, since an answer whose ID is not in
    // the table is turned away and lost.
    waiters[id] = pending.Add(id);
  }
  Parser parser;
  Message m;
  size_t unclaimed = 0;
  std::string greeting;
  for (const auto& segment : *segments) {
    parser.Feed(segment);
    // An empty `greeting` means that line is still to come. Once it is read, the rest of the same
    // segment goes on to Next.
    if (greeting.empty() && !parser.NextLine(greeting).value()) continue;
    while (parser.Next(m).value()) {
      // Messages without an ActionID answer no action and are not counted. m may be moved from, as
      // Next fills it anew.
      if (m.Has("ActionID") && !pending.Deliver(std::move(m))) ++unclaimed;
    }
  }
  // OriginateResponse events of async originates come after their response.
  EXPECT_GT(unclaimed, 0u);
  struct Want {
    const char* id;
    const char* response;
    size_t events;
    const char* last_event;
  };
  // The event counts include the closing one: 2 for "hangup-regex-match" is one event and then the
  // end of the list.
  const std::vector<Want> wants = {
      {"orig-bcast-sync", "Success", 0, ""},
      {"orig-bcast-async", "Success", 0, ""},
      {"orig-bad-context-sync", "Error", 0, ""},
      {"orig-busy-async", "Success", 0, ""},
      {"hangup-regex-nomatch", "Success", 1, "ChannelsHungupListComplete"},
      {"hangup-nosuch", "Error", 0, ""},
      {"hangup-regex-match", "Success", 2, "ChannelsHungupListComplete"},
      {"hangup-all-local", "Success", 3, "ChannelsHungupListComplete"},
      {"cmd-version", "Success", 0, ""},  // "Command output follows" is no list
      {"cmd-multiline", "Success", 0, ""},
      {"cmd-unknown", "Error", 0, ""},
      {"unknown-action", "Error", 0, ""},
      {"pipe-1", "Success", 0, ""},
      {"pipe-2", "Success", 0, ""},
  };
  for (const auto& want : wants) {
    // Each ID here must be among those registered above: operator[] would make an empty pointer
    // for any other, and Wait dereferences it.
    auto reply = pending.Wait(waiters[want.id], Past());
    ASSERT_TRUE(reply.has_value()) << want.id;
    EXPECT_EQ(reply->response.Get("Response"), want.response) << want.id;
    ASSERT_EQ(reply->events.size(), want.events) << want.id;
    // back() is undefined on an empty vector, so it is called only where events are expected.
    if (want.events > 0) {
      EXPECT_EQ(reply->events.back().Get("Event"), want.last_event) << want.id;
    }
  }
}

TEST(PendingReplayTest, CoreShowChannelsCapture) {
  auto segments = testing::RxSegments("03-coreshowchannels");
  if (!segments) FAIL() << "fixture missing from tests/fixtures/ami";
  PendingActions pending;
  auto w = pending.Add("csc-1");
  Parser parser;
  Message m;
  std::string greeting;
  for (const auto& segment : *segments) {
    parser.Feed(segment);
    if (greeting.empty() && !parser.NextLine(greeting).value()) continue;
    while (parser.Next(m).value()) {
      // The result is not needed: only "csc-1" is waited for, and answers to other IDs are turned
      // away.
      if (m.Has("ActionID")) pending.Deliver(std::move(m));
    }
  }
  auto reply = pending.Wait(w, Past());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.Get("EventList"), "start");
  ASSERT_EQ(reply->events.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reply->events[i].Get("Event"), "CoreShowChannel");
  // The closing event's own count matches the four channel events kept before it, so none was
  // lost.
  EXPECT_EQ(reply->events[4].Get("ListItems"), "4");
}

}  // namespace
}  // namespace ami
