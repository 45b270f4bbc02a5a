#include "tools/stcreplay/site.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/ami/parser.h"
#include "tools/pbxsim/replay.h"
#include "tools/stcreplay/child.h"
#include "tools/stcreplay/daemons.h"
#include "tools/stcsim/replay.h"

namespace stcreplay {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kAmiSecret[] = "replay-Secret-3";
// How long a step waits for the logins or the STC connection the capture
// had before it (a daemon reconnecting takes its own fixed time).
constexpr auto kGateLimit = std::chrono::seconds(20);
// gateway takes one frame from each read of its STC link: frames sent
// closer than this could share a read, which no STC at captured speed
// would do.
constexpr auto kStcGap = std::chrono::milliseconds(20);
// A step that came this long or longer after a login in the capture is
// not sent sooner than this after the replay's login.
constexpr double kLoginSettle = 0.1;
// After the last step, how long the daemons get to answer it.
constexpr auto kSettle = std::chrono::milliseconds(1500);

void WriteConfig(const std::string& dir) {
  fs::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/config.yaml") << fmt::format(
      "asteriskAMIHost: 127.0.0.1\n"
      "asteriskAMIPort: 5038\n"
      "asteriskAMIUser: admin\n"
      "asteriskAMISecret: {}\n"
      "mysqlDBHost: 127.0.0.1\n"
      "mysqlDBUser: gateway\n"
      "mysqlDBSecret: gw-Secret-7\n"
      "mysqlDBName: pbx\n"
      "logInfoPath: logs/info.log\n"
      "logErrorPath: logs/error.log\n"
      "loglevel: info\n",
      kAmiSecret);
}

// SIGINT or SIGTERM ends the replay early, through the same shutdown.
std::atomic<bool> interrupted{false};
void OnSignal(int) {
  interrupted.store(true);
}

void SleepUntil(Clock::time_point t) {
  while (!interrupted && Clock::now() < t) {
    std::this_thread::sleep_until(std::min(t, Clock::now() + std::chrono::milliseconds(50)));
  }
}

Record AmiRecord(const std::vector<std::string>& lines, Dir dir) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  ami::Parser parser;
  parser.Feed(text + "\r\n");
  Record r;
  r.stream = 1;
  r.proto = Proto::kAmi;
  r.dir = dir;
  (void)parser.Next(r.ami);
  return r;
}

// Polls the table while the replay runs, keeping each change with its time.
class TableWatch {
 public:
  TableWatch(Table& table, Rows start, std::function<double(Clock::time_point)> clock)
      : table_(table), last_(std::move(start)), clock_(std::move(clock)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~TableWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Stops polling after one last look; the table at the end.
  Rows Finish(std::vector<TableChange>& changes) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Poll();
    changes = std::move(changes_);
    return last_;
  }

 private:
  void Poll() {
    auto rows = table_.Read();
    if (!rows) return;
    double at = clock_(Clock::now());
    for (const auto& [exten, row] : *rows) {
      auto old = last_.find(exten);
      std::string before = old == last_.end() ? "" : RowText(old->second);
      if (old == last_.end() || !(old->second == row))
        changes_.push_back({at, exten, before, RowText(row)});
    }
    for (const auto& [exten, row] : last_) {
      if (!rows->contains(exten)) changes_.push_back({at, exten, RowText(row), ""});
    }
    last_ = std::move(*rows);
  }

  Table& table_;
  Rows last_;
  std::function<double(Clock::time_point)> clock_;
  std::vector<TableChange> changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The capture's clock during the replay: zero is the capture's anchor,
// the time runs `speed` times faster, and the time spent waiting at a gate
// (or after the end) is not on it, so that what happened then is drawn
// at the gate.
class ReplayClock {
 public:
  ReplayClock(Clock::time_point zero, double anchor, double speed)
      : zero_(zero), anchor_(anchor), speed_(speed) {}

  double Capture(Clock::time_point t) const {
    Clock::duration before{};
    std::lock_guard lock(mu_);
    for (const auto& [from, to] : held_) {
      if (t > from) before += std::min(t, to) - from;
    }
    return anchor_ + std::chrono::duration<double>(t - zero_ - before).count() * speed_;
  }
  // When a step of capture time `at` is due.
  Clock::time_point Due(double at) const {
    double seconds = std::max(0.0, (at - anchor_) / speed_);
    std::lock_guard lock(mu_);
    return zero_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
           lag_;
  }
  void Hold(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    held_.emplace_back(from, to);
    if (to != Clock::time_point::max()) lag_ += to - from;
  }
  Clock::time_point zero() const { return zero_; }

 private:
  const Clock::time_point zero_;
  const double anchor_, speed_;
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> held_;
  Clock::duration lag_{};
};

// Sets t_extension up as the options and the capture say; false with
// result.error set when it cannot.
bool PrepareTable(const Options& options, const Capture& capture, const std::string& socket,
                  Table& table, RunResult& result) {
  Rows implied = ImpliedRows(capture);
  if (!options.table.empty()) {
    std::string ignored;
    if (RunToEnd({"mariadb", "--no-defaults", "--socket=" + socket, "-uroot", "pbx"}, options.table,
                 &ignored) != 0) {
      result.error = "the SQL dump " + options.table + " did not load";
      return false;
    }
    result.table_source = "from " + options.table;
  } else if (!implied.empty()) {
    if (auto st = table.Replace(implied); !st) {
      result.error = "cannot write t_extension: " + st.error().message();
      return false;
    }
    result.table_source = fmt::format("the {} rows the capture implies", implied.size());
  } else {
    result.table_source = "the demo's seed (the capture implies no rows)";
  }
  fmt::print("t_extension: {}\n", result.table_source);
  std::fflush(stdout);
  auto rows = table.Read();
  if (!rows) {
    result.error = "cannot read t_extension: " + rows.error().message();
    return false;
  }
  result.start = *rows;
  return true;
}

// Plays the steps at their times, each after its gate: the logins or the
// STC connection the capture had before it (a daemon that logged in again
// after a drop, gateway's STC link). A gate that timed out once is not
// waited for again.
// bridgewatch's console link in the replay: its peer, and bridgewatch to
// type on (none when the capture has no bridgewatch).
struct ConsoleSide {
  stcsim::ReplayPeer& peer;
  Child* bridgewatch;
};

void PlaySteps(const Script& script, const Capture& capture, pbxsim::ReplayServer& pbx,
               stcsim::ReplayPeer& stc, ConsoleSide console, ReplayClock& clock,
               RunResult& result) {
  Clock::time_point last_stc{};
  size_t stc_given_up = 0, logins_given_up = 0;
  for (const Step& step : script.steps) {
    SleepUntil(clock.Due(step.at));
    if (interrupted) return;
    const auto gate_began = Clock::now();
    const bool stc_step = step.kind == Step::kStcSend || step.kind == Step::kStcDrop;
    if (stc_step && step.stc_connections > stc_given_up) {
      if (!stc.WaitForConnections(step.stc_connections, gate_began + kGateLimit)) {
        stc_given_up = step.stc_connections;
      }
    }
    // An STC command waits for the logins too: the action it asks for goes
    // over gateway's AMI connection.
    if (step.logins > logins_given_up) {
      if (!pbx.WaitForLogins(step.logins, gate_began + kGateLimit)) {
        logins_given_up = step.logins;
      } else {
        // A daemon takes a login as made only once it has read the answer:
        // a step that came well after the login in the capture does not
        // come right on its heels here, at any speed.
        const auto settle =
            std::chrono::duration<double>(std::clamp(step.after_login, 0.0, kLoginSettle));
        std::this_thread::sleep_until(pbx.LastLogin() +
                                      std::chrono::duration_cast<Clock::duration>(settle));
      }
    }
    if (step.kind == Step::kStcSend && Clock::now() < last_stc + kStcGap) {
      std::this_thread::sleep_until(last_stc + kStcGap);
    }
    clock.Hold(gate_began, Clock::now());
    Replayed sent;
    sent.at = clock.Capture(Clock::now());
    if (step.kind == Step::kStcSend) {
      stc.Send(step.bytes);
      last_stc = Clock::now();
      sent.record = capture.records[step.record];
      sent.record.stream = 2;
    } else if (step.kind == Step::kStcDrop) {
      stc.Drop();
      sent.record.stream = 2;
      sent.record.proto = Proto::kStc;
      sent.record.dir = Dir::kToDaemon;
      sent.record.piece.kind = stcsim::Piece::kText;
      const std::string text = "(the STC closes the link)";
      sent.record.piece.bytes.assign(text.begin(), text.end());
    } else if (step.kind == Step::kConsoleSend || step.kind == Step::kConsoleType) {
      if (step.kind == Step::kConsoleSend) {
        console.peer.WaitForConnections(1, Clock::now() + kGateLimit);
        console.peer.Send(step.bytes);
      } else if (console.bridgewatch) {
        console.bridgewatch->WriteStdin(std::string(step.bytes.begin(), step.bytes.end()));
      }
      if (step.kind == Step::kConsoleType) continue;  // bridgewatch's own: received, not sent
      sent.record = capture.records[step.record];
      sent.record.stream = 3;
    } else if (step.kind == Step::kEvent) {
      pbx.Emit(step.event);
      sent.record = capture.records[step.record];
      sent.record.stream = 1;
    } else {
      pbx.Drop();
      sent.record = AmiRecord({"Event: (the PBX closes every connection)"}, Dir::kToDaemon);
    }
    sent.record.time = sent.at;
    result.sent.push_back(std::move(sent));
  }
  SleepUntil(clock.Due(script.end));
  // Past the capture's end the clock stands still: what the daemons still
  // do is drawn at the end.
  clock.Hold(Clock::now(), Clock::time_point::max());
  result.capture_end = clock.Capture(Clock::now());
  if (script.logins > logins_given_up && !interrupted) {
    pbx.WaitForLogins(script.logins, Clock::now() + kGateLimit);
  }
  SleepUntil(Clock::now() + kSettle);
}

// What the simulators got from the daemons and wrote on their own, on the
// capture's clock.
void Collect(const pbxsim::ReplayServer& pbx, const stcsim::ReplayPeer& stc,
             const stcsim::ReplayPeer& console, const ReplayClock& clock, RunResult& result) {
  // What a daemon sent a peer: gateway's STC link is stream 2, bridgewatch's
  // console link stream 3.
  auto pieces = [&](const stcsim::ReplayPeer& peer, int stream, Proto proto) {
    for (const auto& p : peer.Pieces()) {
      Replayed r;
      r.at = r.record.time = clock.Capture(p.at);
      r.record.stream = stream;
      r.record.proto = proto;
      r.record.dir = Dir::kFromDaemon;
      r.record.piece = p.piece;
      result.received.push_back(std::move(r));
    }
  };
  pieces(console, 3, Proto::kConsole);
  auto by_time = [](const Replayed& a, const Replayed& b) { return a.at < b.at; };
  for (const auto& a : pbx.Actions()) {
    Replayed r;
    r.at = clock.Capture(a.at);
    r.record = AmiRecord(a.lines, Dir::kFromDaemon);
    r.record.time = r.at;
    result.received.push_back(std::move(r));
  }
  pieces(stc, 2, Proto::kStc);
  std::stable_sort(result.received.begin(), result.received.end(), by_time);
  for (const auto& a : pbx.Answers()) {
    ami::Parser parser;
    parser.Feed(a.text);
    Replayed r;
    r.at = r.record.time = clock.Capture(a.at);
    r.record.stream = 1;
    r.record.dir = Dir::kToDaemon;
    std::string line;
    if (a.text.starts_with("Asterisk") && parser.NextLine(line).value_or(false)) {
      r.record.greeting = true;
      r.record.text = line;
      result.sent.push_back(r);
      continue;
    }
    for (Replayed m = r; parser.Next(m.record.ami).value_or(false); m = r) result.sent.push_back(m);
  }
  std::stable_sort(result.sent.begin(), result.sent.end(), by_time);
}

// The run's folder and its database, removed at the end unless kept.
struct WorkDir {
  std::string path, db_script;
  bool keep = false;
  bool db_started = false;
  ~WorkDir() {
    if (db_started) RunToEnd({"/bin/bash", db_script, "stop", path + "/db"}, "", nullptr);
    if (!keep && !path.empty()) fs::remove_all(path);
  }
};

std::string MissingProgram(const Options& options) {
  for (const std::string* p : {&options.gateway, &options.bridgewatch, &options.stcsim}) {
    if (!fs::exists(*p)) return fmt::format("{} is missing (build it, or give --build DIR)", *p);
  }
  return "";
}

}  // namespace

RunResult RunSite(const Options& options, const Capture& capture, const Script& script) {
  RunResult result;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (result.error = MissingProgram(options); !result.error.empty()) return result;

  char tmpl[] = "/tmp/stcreplay.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    result.error = "cannot make a temporary folder";
    return result;
  }
  WorkDir work{tmpl, options.source + "/scripts/mariadb-test-server.sh", options.keep};
  const std::string& dir = work.path;
  std::string pid_text;
  if (RunToEnd({"/bin/bash", work.db_script, "start", dir + "/db"}, "", &pid_text) != 0) {
    result.error = "MariaDB did not start (see " + work.db_script + ")";
    return result;
  }
  work.db_started = true;
  auto table = Table::Open(dir + "/db/mysqld.sock");
  if (!table) {
    result.error = "cannot reach MariaDB: " + table.error().message();
    return result;
  }
  if (!PrepareTable(options, capture, dir + "/db/mysqld.sock", **table, result)) return result;

  pbxsim::ReplayServer pbx("127.0.0.1", 5038, script.pbx);
  stcsim::ReplayPeer stc("192.168.17.14", 6090);
  if (auto st = pbx.Start(); !st) {
    result.error = "the PBX simulator cannot listen: " + st.error().message();
    return result;
  }
  if (auto st = stc.Start(); !st) {
    result.error = "the STC simulator cannot listen: " + st.error().message();
    return result;
  }
  WriteConfig(dir + "/gateway");
  WriteConfig(dir + "/bridgewatch");
  // bridgewatch's console peer: what the capture's peer sent is sent
  // again, what bridgewatch sends is kept.
  stcsim::ReplayPeer console("127.0.0.1", 10601, true);
  if (auto st = console.Start(); !st) {
    result.error = "bridgewatch's console peer cannot listen: " + st.error().message();
    return result;
  }
  Child gateway({options.gateway}, dir + "/gateway", dir + "/gateway.out", dir + "/gateway.err");
  // bridgewatch forwards its standard input to the console peer: kept open.
  // A capture without its connection is replayed without it.
  result.bridgewatch = HoldsBridgewatch(capture);
  std::optional<Child> bridgewatch;
  if (result.bridgewatch) {
    bridgewatch.emplace(std::vector<std::string>{options.bridgewatch}, dir + "/bridgewatch",
                        dir + "/bridgewatch.out", dir + "/bridgewatch.err", true);
  }

  const size_t first_logins = script.login_captured ? 1 : std::max<size_t>(1, script.logins_before);
  if (!pbx.WaitForLogins(first_logins, Clock::now() + kGateLimit)) {
    result.error = "the daemons did not log in to the PBX simulator (logs in " + dir + ")";
    work.keep = true;
    return result;
  }
  ReplayClock clock(script.login_captured ? pbx.Actions().front().at : Clock::now(), script.anchor,
                    options.speed);
  {
    TableWatch watch(**table, result.start, [&](Clock::time_point t) { return clock.Capture(t); });
    PlaySteps(script, capture, pbx, stc, {console, bridgewatch ? &*bridgewatch : nullptr}, clock,
              result);
    result.seconds = std::chrono::duration<double>(Clock::now() - clock.zero()).count();
    gateway.Stop();
    if (bridgewatch) bridgewatch->Stop();
    console.Stop();
    result.end = watch.Finish(result.changes);
  }
  pbx.Stop();
  stc.Stop();
  Collect(pbx, stc, console, clock, result);
  result.logins = pbx.Logins();
  if (options.keep) fmt::print("the run's folder: {}\n", dir);
  if (interrupted) result.error = "interrupted; everything it started is stopped";
  return result;
}

}  // namespace stcreplay
