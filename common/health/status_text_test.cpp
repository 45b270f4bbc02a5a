/*
 * Checks the digit grouping and the exact status lines of both daemons, then two properties of the
 * daemon state itself. Snapshots come from driving a DaemonState and calling Read, so the lines
 * are tested together with the counting behind them; failed actions are instead written straight
 * into a snapshot. Lines are compared whole, so a change of wording or separator must be made here
 * too.
 */
#include "common/health/status_text.h"

#include <gtest/gtest.h>

#include <thread>

namespace health {
namespace {

TEST(ThousandsTest, GroupsDigitsByThree) {
  // 999 and 1000 sit on either side of the first comma, 123456 must not get a leading one, and the
  // last case is the largest uint64_t.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1234, "1,234"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(Thousands(n), text) << n;
}

// A daemon state driven the way the daemon's parts drive it.
Snapshot Gateway(StcState stc, int logins, AmiState after, int db_fail, bool db_ok_last,
                 int reports, int commands) {
  DaemonState state;
  state.SetStc(stc);
  for (int i = 0; i < logins; ++i) state.AmiLoggedIn();
  // Set after the logins, which would otherwise overwrite it. With no logins, passing kLoggedIn
  // leaves the state at connecting.
  if (after != AmiState::kLoggedIn) state.SetAmi(after);
  for (int i = 0; i < db_fail; ++i) state.DbResult(false);
  // The success comes last, since the last statement decides between ok and failing while the
  // failures stay counted.
  if (db_ok_last) state.DbResult(true);
  // Alternating words spread the reports over two counters, so the line has to show their sum:
  // 1234 reports are 617 of each.
  for (int i = 0; i < reports; ++i) state.AlarmReported(i % 2 ? "dial" : "Idle");
  for (int i = 0; i < commands; ++i) state.CommandReceived(i % 2 ? 2 : 10);
  return state.Read();
}

// `s` with actions that failed: `errors` answered with an error, `timeouts`
// not answered, and one that went through.
Snapshot WithFailedActions(Snapshot s, uint64_t errors, uint64_t timeouts) {
  // Index 3 is Redirect and 1 is Hangup in kActions, so the failures lie under different actions
  // and have to be summed.
  s.actions[3][static_cast<size_t>(health::ActionResult::kOk)] = 1;
  s.actions[3][static_cast<size_t>(health::ActionResult::kError)] = errors;
  s.actions[1][static_cast<size_t>(health::ActionResult::kTimeout)] = timeouts;
  return s;
}

TEST(StatusTextTest, GatewayLine) {
  // The counts of 1 check the singular words. Four logins read as 3 reconnects, since the first
  // login is not one.
  struct Case {
    Snapshot snapshot;
    const char* line;
  } cases[] = {
      {Gateway(StcState::kLinked, 4, AmiState::kLoggedIn, 0, true, 1234, 17),
       "STC linked · AMI logged in (3 reconnects) · database ok · 1,234 reports, 17 commands"},
      {Gateway(StcState::kConnecting, 0, AmiState::kConnecting, 0, false, 0, 0),
       "STC connecting · AMI connecting · database not used yet · 0 reports, 0 commands"},
      {Gateway(StcState::kBroken, 2, AmiState::kLoggedIn, 0, true, 1, 1),
       "STC link broken · AMI logged in (1 reconnect) · database ok · 1 report, 1 command"},
      {Gateway(StcState::kLinked, 0, AmiState::kRefused, 0, true, 0, 0),
       "STC linked · AMI login refused, not retrying · database ok · 0 reports, 0 commands"},
      {Gateway(StcState::kLinked, 1, AmiState::kDisconnected, 2, false, 0, 0),
       "STC linked · AMI disconnected, retrying · database failing (2 errors) · 0 reports, 0 "
       "commands"},
      {Gateway(StcState::kLinked, 1, AmiState::kLoggedIn, 1, true, 0, 0),
       "STC linked · AMI logged in · database ok (1 error) · 0 reports, 0 commands"},
      {WithFailedActions(Gateway(StcState::kLinked, 1, AmiState::kLoggedIn, 0, true, 0, 3), 0, 0),
       "STC linked · AMI logged in · database ok · 0 reports, 3 commands"},
      {WithFailedActions(Gateway(StcState::kLinked, 1, AmiState::kLoggedIn, 0, true, 0, 3), 1, 0),
       "STC linked · AMI logged in · database ok · 0 reports, 3 commands, 1 failed action"},
      {WithFailedActions(Gateway(StcState::kLinked, 1, AmiState::kLoggedIn, 0, true, 0, 3), 1, 1),
       "STC linked · AMI logged in · database ok · 0 reports, 3 commands, 2 failed actions"},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayStatus(c.snapshot), c.line);
}

TEST(StatusTextTest, BridgewatchLine) {
  DaemonState state;
  state.SetStc(StcState::kLinked);
  state.AmiLoggedIn();
  state.SetBridges(12);
  EXPECT_EQ(BridgewatchStatus(state.Read()), "console linked · AMI logged in · 12 bridges");
  // The same kBroken that reads "link broken" for gateway reads "closed" here.
  state.SetStc(StcState::kBroken);
  state.SetBridges(1);
  state.SetAmi(AmiState::kRefused);
  EXPECT_EQ(BridgewatchStatus(state.Read()),
            "console closed · AMI login refused, not retrying · 1 bridge");
}

TEST(SiteTest, ARefusedLoginStaysRefusedWhenTheConnectionGoes) {
  DaemonState state;
  state.AmiLost();
  EXPECT_EQ(state.Read().ami, AmiState::kDisconnected);
  state.AmiLoggedIn();
  state.AmiLost();
  EXPECT_EQ(state.Read().ami, AmiState::kDisconnected);
  state.SetAmi(AmiState::kRefused);
  state.AmiLost();
  EXPECT_EQ(state.Read().ami, AmiState::kRefused);
  // There was one login in all, so nothing counts as a reconnect.
  EXPECT_EQ(state.Read().ami_reconnects, 0u);
}

TEST(SiteTest, CountsFromManyTasksAreNotLost) {
  DaemonState state;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        state.FrameSent(FrameType::kHeartbeat);
        state.AlarmReported("connect");
        // Not a word of kAlarmStatuses, so it is counted in the last slot, "other".
        state.AlarmReported("bogus");
        state.CommandReceived(255);
      }
    });
  }
  // Joining first makes the threads' relaxed increments visible to the read below.
  for (auto& t : tasks) t.join();
  Snapshot s = state.Read();
  EXPECT_EQ(s.frames_sent[0], 40000u);
  EXPECT_EQ(s.alarm_reports[3], 40000u);  // connect
  EXPECT_EQ(s.alarm_reports[5], 40000u);  // other
  EXPECT_EQ(s.commands[255], 40000u);
  // Four tasks of 10000 rounds with two reports each give 80000.
  EXPECT_EQ(s.TotalReports(), 80000u);
}

}  // namespace
}  // namespace health
