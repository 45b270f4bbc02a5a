// The report worker: the event task never waits, events are handled in
// order on one thread, and a full queue is counted and told once.
#include "gateway/report/report_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/log/memory_writer.h"

namespace gateway::report {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using Log = logging::MemoryLog;

ami::Message Event(std::string_view name, std::string_view caller) {
  return ami::Message{{"Event", std::string(name)},
                      {"CallerIDNum", std::string(caller)},
                      {"Channel", "PJSIP/2401-00000001"},
                      {"Uniqueid", "1700000000.1"}};
}

TEST(ReportWorkerTest, KeepsOnlyWhatHandleAmiReadsOfTheEventsItActsOn) {
  EXPECT_TRUE(MayReport(Event("DialBegin", "2401")));
  EXPECT_TRUE(MayReport(ami::Message{{"Event", "ExtensionStatus"}}));
  EXPECT_FALSE(MayReport(Event("Newchannel", "2401")));
  EXPECT_FALSE(MayReport(Event("dialbegin", "2401")));
  ami::Message full{{"Event", "ExtensionStatus"}, {"Exten", "2402"}, {"Context", "default"},
                    {"StatusText", "Idle"},       {"Status", "0"},   {"Hint", "PJSIP/2402"}};
  EXPECT_EQ(
      ReportHeaders(full),
      (ami::Message{{"Event", "ExtensionStatus"}, {"Exten", "2402"}, {"StatusText", "Idle"}}));
}

// A handler stuck on a peer (the STC, the database) holds only the worker:
// offering goes on, in order, and what does not fit is counted once.
TEST(ReportWorkerTest, AStuckHandlerNeverHoldsTheOffererAndOrderIsKept) {
  Log log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> handled;
  std::atomic<std::thread::id> handler_thread{};
  ReportWorker worker(
      [&](const ami::Message& e) {
        handler_thread = std::this_thread::get_id();
        if (e.Get("CallerIDNum") == "first") released.wait();
        std::lock_guard lock(mu);
        handled.emplace_back(e.Get("CallerIDNum"));
      },
      log.entries, {.max_events = 3});

  worker.Offer(Event("DialEnd", "first"));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && worker.stats().waiting != 0; ++i) std::this_thread::sleep_for(1ms);
    return worker.stats().waiting == 0;
  }()) << "the worker took the first event";
  for (const char* c : {"a", "b", "c", "d", "e"}) worker.Offer(Event("DialEnd", c));
  worker.Offer(Event("Newchannel", "ignored"));
  EXPECT_EQ(worker.stats().waiting, 3u);
  EXPECT_EQ(worker.stats().dropped_total, 2u);
  EXPECT_EQ(log.out->Text(), "") << "nothing said while the stall lasts";

  release.set_value();
  for (int i = 0; i < 2000 && log.out->Text().empty(); ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(handled, ElementsAre("first", "a", "b", "c"));
  }
  EXPECT_NE(handler_thread.load(), std::this_thread::get_id());
  EXPECT_THAT(log.out->Lines(),
              ElementsAre(::testing::HasSubstr(
                  "level=warning msg=\"report queue full: 2 AMI events dropped\"")));
}

}  // namespace
}  // namespace gateway::report
