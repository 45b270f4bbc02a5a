/*
 * Drives PendingActions directly, without a socket, to pin down how messages are paired with
 * actions by ActionID. A test registers an ID with Add or AddHandled, feeds messages through
 * Deliver or Take, then reads the outcome from Wait or from what its handler was given. Time is
 * steered through the deadlines passed in, so few of the tests have to sleep. The two replay tests
 * run recorded segments through Parser into the same calls, and are skipped when the recordings
 * are not found.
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

// A deadline that is already over, so Wait has nothing to wait for and must decide from what was
// delivered before the call.
Clock::time_point Past() {
  return Clock::now() - milliseconds(1);
}

TEST(PendingRuleTest, WhichResponsesAnnounceAList) {
  // The near misses matter here: "Command output follows" resembles an announcement but must
  // complete at once, or its waiter would sit until its deadline for a list that never comes.
  // "Channels will follow" and "Follow the list" both count, so letter case does not decide,
  // unlike for event names below.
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
  // Either sign is enough by itself: the first row has only a telling name and no EventList
  // header, while "Something" completes through the header alone. DBGetResponse closes a list
  // although its name does not say so.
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

// Takes the message by value, so the caller's copy stays without the ID.
Message WithID(Message m, const std::string& id) {
  m.Set("ActionID", id);
  return m;
}

// An action with a handler: answered on the taking task, or ended by the
// time-out or the loss with what came so far.
TEST(PendingActionsTest, HandledActionsGetTheirOutcomeOnce) {
  PendingActions pending;
  std::vector<std::string> got;
  auto handler = [&](const std::string& tag) -> ReplyHandler {
    // The tag is captured by copy because the string it refers to is a temporary that dies with
    // the AddHandled statement, long before the handler runs. The list of outcomes outlives every
    // handler, so a reference will do.
    return [&, tag](errors::Result<Reply> reply) {
      got.push_back(tag + ": " +
                    (reply ? std::string(reply->response.Get("Message")) + " +" +
                                 std::to_string(reply->events.size())
                           : reply.error().message()));
    };
  };
  const auto soon = Clock::now() + milliseconds(50);
  const auto later = Clock::now() + std::chrono::hours(1);
  bool first = false;
  // The flag comes back true for "a", which joins an empty set, and false for "l", which has the
  // same deadline and so does not move the earliest one.
  ASSERT_TRUE(pending.AddHandled("a", soon, handler("answered"), first));
  EXPECT_TRUE(first);
  ASSERT_TRUE(pending.AddHandled("l", soon, handler("listed"), first));
  EXPECT_FALSE(first);
  ASSERT_TRUE(pending.AddHandled("x", later, handler("lost"), first));
  EXPECT_EQ(pending.NextHandledDeadline(), soon);

  // Take settles "a" on its plain response, but "l" was announced as a list and stays open,
  // holding its response and one event. WakeSettled therefore has just one handler to run.
  pending.Take(WithID(Message{{"Response", "Success"}, {"Message", "Pong"}}, "a"));
  pending.Take(WithID(Message{{"Response", "Success"}, {"Message", "Channels will follow"}}, "l"));
  pending.Take(WithID(Message{{"Event", "CoreShowChannel"}}, "l"));
  EXPECT_TRUE(got.empty());  // only the wake-up runs handlers
  pending.WakeSettled();
  EXPECT_EQ(got, std::vector<std::string>{"answered: Pong +0"});

  // The time is handed in, not read from the clock, and a deadline equal to it counts as expired.
  // Since "l" has its response, it ends with a reply and not an error, leaving "x" as the next
  // deadline.
  pending.ExpireHandled(soon);  // the list never ended: its response and the event so far
  EXPECT_EQ(got.back(), "listed: Channels will follow +1");
  EXPECT_EQ(pending.NextHandledDeadline(), later);

  pending.FailAll();
  pending.FailHandled();
  EXPECT_EQ(got.back(), "lost: wait complete response failure, actionID: x");
  // A second call finds no handler left, so the count stays at three: answered, listed and lost.
  pending.FailHandled();
  EXPECT_EQ(got.size(), 3u);  // once each
  // After the loss the ID is refused with false, yet the handler has already run when the call
  // returns. A caller that sees false must not report the failure a second time.
  EXPECT_FALSE(pending.AddHandled("y", later, handler("late"), first));
  EXPECT_EQ(got.back(), "late: wait complete response failure, actionID: y");  // at once
  EXPECT_EQ(got.size(), 4u);
}

TEST(PendingActionsTest, PlainResponseCompletesAtOnce) {
  PendingActions pending;
  auto w = pending.Add("a");
  // An Error response is still an answer: the reply holds a value, and callers must look at the
  // Response header to learn that the action failed.
  ASSERT_TRUE(
      pending.Deliver(WithID(Message{{"Response", "Error"}, {"Message", "No such channel"}}, "a")));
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
  // Events that arrive before the response are kept in arrival order. The closing event cannot
  // complete the entry while the response is absent, so it is the response, coming last, that
  // does. The closing event is itself part of the reply, hence two events with it at index 1.
  pending.Deliver(WithID(Message{{"Event", "CoreShowChannel"}, {"Channel", "c1"}}, "l"));
  pending.Deliver(
      WithID(Message{{"Event", "CoreShowChannelsComplete"}, {"EventList", "Complete"}}, "l"));
  pending.Deliver(
      WithID(Message{{"Response", "Success"}, {"Message", "Channels will follow"}}, "l"));
  auto reply = pending.Wait(w, Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->events.size(), 2u);
  EXPECT_EQ(reply->events[1].Get("Event"), "CoreShowChannelsComplete");
}

TEST(PendingActionsTest, OutOfTimeWithResponseReturnsWhatCame) {
  PendingActions pending;
  auto w = pending.Add("l");
  pending.Deliver(
      WithID(Message{{"Response", "Success"}, {"Message", "Channels will follow"}}, "l"));
  pending.Deliver(WithID(Message{{"Event", "CoreShowChannel"}}, "l"));
  // The closing event never came, but a response did, and that decides between a partial reply and
  // an error when time is up.
  auto reply = pending.Wait(w, Past());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->events.size(), 1u);
}

TEST(PendingActionsTest, OutOfTimeWithoutResponseIsTheWaitError) {
  PendingActions pending;
  auto w = pending.Add("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  // An event alone does not make a reply, so what was collected is given up and the error names
  // the ID.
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
  // The fatal assertions leave only this lambda, not the test that calls it, and they require it
  // to return void.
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
    // Giving up must not remove the entry, which by now belongs to the later waiter though both
    // share the same ID.
    EXPECT_FALSE(pending.Wait(earlier, Past()).has_value());
    // Were the entry's key still a view of this waiter's ID, the lookup in the next Deliver would
    // read freed memory.
    earlier.reset();  // and its ID with it
    expect_answered(pending, later);
  }
  {
    SCOPED_TRACE("the earlier has a handler and its time runs out");
    PendingActions pending;
    bool first = false, failed = false;
    pending.AddHandled(
        id, Past(), [&](errors::Result<Reply> reply) { failed = !reply; }, first);
    auto later = pending.Add(id);
    // Ends the earlier registration with an error, as no response came for it. Expiry must leave
    // the entry under the same ID in place for the later waiter.
    pending.ExpireHandled(Clock::now());
    EXPECT_TRUE(failed);
    expect_answered(pending, later);
  }
}

TEST(PendingActionsTest, LostConnectionEndsTheWaitEarly) {
  PendingActions pending;
  auto w = pending.Add("x");
  auto started = Clock::now();
  auto waiting = std::async(
      std::launch::async, [&] { return pending.Wait(w, Clock::now() + std::chrono::seconds(60)); });
  // Gives the other thread time to enter Wait. If it is slower than that, the test still holds,
  // because a wait begun after FailAll ends at once.
  std::this_thread::sleep_for(milliseconds(50));
  pending.FailAll();
  auto reply = waiting.get();
  EXPECT_FALSE(reply.has_value());
  // Half of the 60-second deadline: a wait that ended by time-out instead of by the loss could not
  // pass.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  // Later waits on a failed connection end at once too.
  EXPECT_FALSE(pending.Wait(pending.Add("y"), Clock::now() + std::chrono::seconds(60)).has_value());
}

// The real answers of the actions capture, each paired by its ActionID.
TEST(PendingReplayTest, ActionsCapturePairsEveryAnswer) {
  auto segments = testing::RxSegments("07-actions-events-on");
  if (!segments) GTEST_SKIP() << "fixtures not found";
  PendingActions pending;
  std::map<std::string, std::shared_ptr<PendingActions::Waiter>> waiters;
  // All IDs are registered before the first segment is fed, since Deliver turns away a message
  // whose ID nobody waits for. "login-1" is registered as well but has no row in the expectations
  // below.
  for (const char* id : {"login-1", "orig-bcast-sync", "orig-bcast-async", "orig-bad-context-sync",
                         "orig-busy-async", "hangup-regex-nomatch", "hangup-nosuch",
                         "hangup-regex-match", "hangup-all-local", "cmd-version", "cmd-multiline",
                         "cmd-unknown", "unknown-action", "pipe-1", "pipe-2"}) {
    waiters[id] = pending.Add(id);
  }
  Parser parser;
  Message m;
  size_t unclaimed = 0;
  std::string greeting;
  for (const auto& segment : *segments) {
    parser.Feed(segment);
    // The greeting line precedes the messages and may be split over segments, so nothing is parsed
    // as a message until it is whole. The segment that completes it goes on to the loop below, as
    // it may already hold messages.
    if (greeting.empty() && !parser.NextLine(greeting).value()) continue;
    while (parser.Next(m).value()) {
      // Messages without an ActionID are skipped and not counted as unclaimed. The moved-from
      // message is filled again by the next call of Next.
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
    // Everything has been fed, so no waiting is needed. An unfinished list would also return a
    // reply here, which is why the name of its last event is checked too.
    auto reply = pending.Wait(waiters[want.id], Past());
    ASSERT_TRUE(reply.has_value()) << want.id;
    EXPECT_EQ(reply->response.Get("Response"), want.response) << want.id;
    ASSERT_EQ(reply->events.size(), want.events) << want.id;
    // Taking the last element of an empty list is undefined, so rows that expect no events skip
    // the check.
    if (want.events > 0) {
      EXPECT_EQ(reply->events.back().Get("Event"), want.last_event) << want.id;
    }
  }
}

TEST(PendingReplayTest, CoreShowChannelsCapture) {
  auto segments = testing::RxSegments("03-coreshowchannels");
  if (!segments) GTEST_SKIP() << "fixtures not found";
  PendingActions pending;
  auto w = pending.Add("csc-1");
  Parser parser;
  Message m;
  std::string greeting;
  for (const auto& segment : *segments) {
    parser.Feed(segment);
    if (greeting.empty() && !parser.NextLine(greeting).value()) continue;
    while (parser.Next(m).value()) {
      if (m.Has("ActionID")) pending.Deliver(std::move(m));
    }
  }
  auto reply = pending.Wait(w, Past());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.Get("EventList"), "start");
  // Four channels plus the closing event, whose ListItems of 4 counts the channels and not itself.
  ASSERT_EQ(reply->events.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reply->events[i].Get("Event"), "CoreShowChannel");
  EXPECT_EQ(reply->events[4].Get("ListItems"), "4");
}

}  // namespace
}  // namespace ami
