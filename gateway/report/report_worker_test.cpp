// The report worker: the event task never waits, reports are made in order
// on one thread, each on its own while the worker keeps up, an extension's
// states fold only under pressure, a report the database did not answer for
// is made again, and losses are told once.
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
                      {"DestCallerIDNum", "2311"},
                      {"Channel", "PJSIP/2401-00000001"}};
}
ami::Message Status(std::string_view exten, std::string_view text) {
  return ami::Message{{"Event", "ExtensionStatus"},
                      {"Exten", std::string(exten)},
                      {"StatusText", std::string(text)},
                      {"Context", "default"}};
}

TEST(ReportWorkerTest, EventsAskForTheirReportsAndNumbersThatAreNoTextForNone) {
  struct Case {
    ami::Message event;
    std::optional<Report> report;  // nothing: no report
    std::string error;             // an input error instead
  };
  const Case cases[] = {
      {Event("DialBegin", "2401"), Report{"2401", "dial", {}}, ""},
      {Event("DialEnd", "2402"), Report{"2402", "Idle", {}}, ""},
      {Event("QueueCallerJoin", "2403"), Report{"2403", "queue", {}}, ""},
      {Event("BridgeEnter", "24"), Report{"24", "connect", {}}, ""},
      {Status("2111", "Idle"), Report{"2111", "Idle", "Idle"}, ""},
      {Status("2401", "Unavailable"), Report{"2401", "Unavailable", "Unavailable"}, ""},
      {Status("2401", "InUse"), std::nullopt, ""},
      {Status("2401", "idle"), std::nullopt, ""},
      {{{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2111"}},
       std::nullopt,
       ""},
      {Event("DialBegin", "2311"), std::nullopt, ""},
      {Event("dialbegin", "2401"), std::nullopt, ""},
      {Event("Newchannel", "2401"), std::nullopt, ""},
      {Event("DialEnd", "2401\xc3\xa9"), Report{"2401\xc3\xa9", "Idle", {}}, ""},
      // Bytes that are no UTF-8 text, and a NUL, never reach a row.
      {Event("DialBegin", "2401x\xff\xfe"), std::nullopt,
       "DialBegin event ignored: its CallerIDNum is not UTF-8 text without NUL"},
      {Event("DialEnd", "2401\xc0\xaf"), std::nullopt,
       "DialEnd event ignored: its CallerIDNum is not UTF-8 text without NUL"},
      {Event("BridgeEnter", "2401\xed\xa0\x80"), std::nullopt,
       "BridgeEnter event ignored: its CallerIDNum is not UTF-8 text without NUL"},
      {Event("DialEnd", "2401\xe2\x82"), std::nullopt,
       "DialEnd event ignored: its CallerIDNum is not UTF-8 text without NUL"},
      {Event("DialEnd", std::string("2401\0", 5)), std::nullopt,
       "DialEnd event ignored: its CallerIDNum is not UTF-8 text without NUL"},
      {Status(std::string("24\0"
                          "01",
                          5),
              "Idle"),
       std::nullopt, "ExtensionStatus event ignored: its Exten is not UTF-8 text without NUL"},
      // Not a PAIU: not looked at, whatever it holds.
      {Event("DialEnd", "23\xff"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = ReportOf(c.event);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << ami::FormatMap(c.event);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.report) << ami::FormatMap(c.event);
  }
}

// Records what it makes; the first report waits for `release`, and a
// report fails (the database did not answer) while `failing` is set.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> made;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold_first{true};
  std::atomic<bool> failing{false};
  std::atomic<int> attempts{0};
  std::atomic<std::thread::id> thread{};

  ReportWorker::Make Make() {
    return [this](Report& r) {
      thread = std::this_thread::get_id();
      if (hold_first.exchange(false)) released.wait();
      ++attempts;
      if (failing) return false;
      std::lock_guard lock(mu);
      made.push_back(r.exten + ":" + r.status.value_or("-") + ":" + r.row.value_or("-"));
      return true;
    };
  }
  std::vector<std::string> Made() {
    std::lock_guard lock(mu);
    return made;
  }
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// A Make stuck on a peer (the STC, the database) holds only the worker, and
// a burst that fits waits whole: every event is its own report, in order.
TEST(ReportWorkerTest, AStuckReportHoldsOnlyTheWorkerAndABurstThatFitsIsReportedWhole) {
  Log log;
  Recorder rec;
  ReportWorker worker(rec.Make(), log.entries, {.max_events = 16});
  worker.Offer(Event("DialEnd", "2400"));
  ASSERT_TRUE(WaitFor([&] { return worker.stats().waiting == 0; })) << "the first is in hand";
  for (int i = 0; i < 5; ++i) {
    worker.Offer(Event("DialBegin", "2401"));
    worker.Offer(Status("2401", i % 2 == 0 ? "Unavailable" : "Idle"));
    worker.Offer(Event("Newchannel", "2405"));
  }
  worker.Offer(Event("QueueCallerJoin", "2402"));
  EXPECT_EQ(worker.stats().waiting, 11u);
  rec.release.set_value();
  ASSERT_TRUE(WaitFor([&] { return rec.Made().size() == 12; }));
  EXPECT_THAT(
      rec.Made(),
      ElementsAre("2400:Idle:-", "2401:dial:-", "2401:Unavailable:Unavailable", "2401:dial:-",
                  "2401:Idle:Idle", "2401:dial:-", "2401:Unavailable:Unavailable", "2401:dial:-",
                  "2401:Idle:Idle", "2401:dial:-", "2401:Unavailable:Unavailable", "2402:queue:-"));
  EXPECT_NE(rec.thread.load(), std::this_thread::get_id());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.out->Text(), "") << "nothing was lost";
}

// Under pressure an extension's reports fold into its newest (the newest
// state, the newest row status), and the line says what it cost: the
// queue full, with a drop only once every waiting report is its
// extension's only one (an Error), or the oldest waiting too long (a Warn).
TEST(ReportWorkerTest, UnderPressureEachUnitKeepsItsLatestAndTheLossIsTold) {
  {
    Log log;
    Recorder rec;
    ReportWorker worker(rec.Make(), log.entries, {.max_events = 3});
    worker.Offer(Event("DialEnd", "2400"));
    ASSERT_TRUE(WaitFor([&] { return worker.stats().waiting == 0; }));
    worker.Offer(Event("DialBegin", "2401"));
    worker.Offer(Status("2401", "Unavailable"));
    worker.Offer(Event("DialBegin", "2401"));
    worker.Offer(Event("DialBegin", "2402"));  // full: 2401's fold to make room
    worker.Offer(Event("DialBegin", "2403"));
    worker.Offer(Event("DialBegin", "2404"));  // every one is its unit's only one
    worker.Offer(Status("2402", "Idle"));      // folds, never refused
    EXPECT_EQ(worker.stats().dropped_total, 1u);
    EXPECT_EQ(log.out->Text(), "") << "nothing said while the stall lasts";
    rec.release.set_value();
    ASSERT_TRUE(WaitFor([&] { return !log.out->Text().empty(); }));
    EXPECT_THAT(rec.Made(), ElementsAre("2400:Idle:-", "2401:dial:Unavailable", "2402:Idle:Idle",
                                        "2403:dial:-"));
    EXPECT_THAT(log.out->Lines(),
                ElementsAre(::testing::HasSubstr(
                    "level=error msg=\"report queue full: 1 AMI events dropped, 1 units lost a "
                    "state, 3 states skipped for 2 units and each got its latest\"")));
  }
  {
    Log log;
    Recorder rec;
    ReportWorker worker(rec.Make(), log.entries, {.max_wait = 50ms});
    worker.Offer(Event("DialEnd", "2400"));
    ASSERT_TRUE(WaitFor([&] { return worker.stats().waiting == 0; }));
    worker.Offer(Event("DialBegin", "2401"));
    worker.Offer(Event("DialEnd", "2401"));
    worker.Offer(Event("DialBegin", "2402"));
    std::this_thread::sleep_for(80ms);
    worker.Offer(Event("BridgeEnter", "2401"));
    rec.release.set_value();
    ASSERT_TRUE(WaitFor([&] { return !log.out->Text().empty(); }));
    EXPECT_THAT(rec.Made(), ElementsAre("2400:Idle:-", "2401:connect:-", "2402:dial:-"));
    EXPECT_THAT(log.out->Lines(),
                ElementsAre(::testing::HasSubstr(
                    "level=warning msg=\"report queue behind: 2 states skipped for 1 units and "
                    "each got its latest\"")));
  }
}

// The database does not answer: the report goes back at the head and is
// tried again every retry period; meanwhile the queue is behind, so newer
// states of its extension fold into it.
TEST(ReportWorkerTest, AReportTheDatabaseDidNotAnswerForIsMadeAgainWithItsNewerStates) {
  Log log;
  Recorder rec;
  rec.hold_first = false;
  rec.failing = true;
  ReportWorker worker(rec.Make(), log.entries, {.retry = 50ms});
  worker.Offer(Status("2401", "Unavailable"));
  worker.Offer(Event("DialBegin", "2402"));
  ASSERT_TRUE(WaitFor([&] { return rec.attempts >= 3; })) << "tried again every retry period";
  EXPECT_LE(rec.attempts.load(), 10) << "only the head is tried while the database is silent";
  worker.Offer(Event("DialBegin", "2401"));
  worker.Offer(Event("DialBegin", "2403"));
  rec.failing = false;
  ASSERT_TRUE(WaitFor([&] { return rec.Made().size() == 3; }));
  EXPECT_THAT(rec.Made(), ElementsAre("2401:dial:Unavailable", "2402:dial:-", "2403:dial:-"));
  ASSERT_TRUE(WaitFor([&] { return !log.out->Text().empty(); }));
  EXPECT_THAT(
      log.out->Lines(),
      ElementsAre(::testing::HasSubstr("report queue behind: 1 states skipped for 1 units")));
}

TEST(ReportWorkerTest, ANumberThatIsNoTextIsAWarnAndGoesNowhere) {
  Log log;
  Recorder rec;
  rec.hold_first = false;
  ReportWorker worker(rec.Make(), log.entries);
  worker.Offer(Event("DialBegin", "2401x\xff\xfe"));
  worker.Offer(Event("DialEnd", "2401"));
  ASSERT_TRUE(WaitFor([&] { return rec.Made().size() == 1; }));
  EXPECT_THAT(rec.Made(), ElementsAre("2401:Idle:-"));
  EXPECT_THAT(log.out->Lines(),
              ElementsAre(::testing::HasSubstr("level=warning msg=\"DialBegin event ignored: its "
                                               "CallerIDNum is not UTF-8 text without NUL\"")));
}

}  // namespace
}  // namespace gateway::report
