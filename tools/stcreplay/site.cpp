#include "tools/stcreplay/site.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/ami/parser.h"
#include "tools/pbxsim/replay.h"
#include "tools/stcreplay/child.h"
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

// Waits until a simulator's output says it listens.
bool WaitForListening(const std::string& file) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("listening") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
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
  // Stops polling after one last look; the table at the end.
  Rows Finish(std::vector<TableChange>& changes) {
    stop_ = true;
    thread_.join();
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

}  // namespace

RunResult RunSite(const Options& options, const Capture& capture, const Script& script) {
  RunResult result;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  char tmpl[] = "/tmp/stcreplay.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    result.error = "cannot make a temporary folder";
    return result;
  }
  const std::string work = tmpl;
  const std::string db_script = options.source + "/scripts/mariadb-test-server.sh";
  const std::string build = options.build;
  for (const char* p :
       {"cmd/gateway/gateway", "cmd/bridgewatch/bridgewatch", "tools/stcsim/stcsim"}) {
    if (!fs::exists(build + "/" + p)) {
      result.error = fmt::format("{}/{} is missing (build it, or give --build DIR)", build, p);
      return result;
    }
  }
  struct Cleanup {
    std::string db_script, work;
    bool keep;
    bool db = false;
    ~Cleanup() {
      if (db) RunToEnd({"/bin/bash", db_script, "stop", work + "/db"}, "", nullptr);
      if (!keep) fs::remove_all(work);
    }
  } cleanup{db_script, work, options.keep};

  std::string pid_text;
  if (RunToEnd({"/bin/bash", db_script, "start", work + "/db"}, "", &pid_text) != 0) {
    result.error = "MariaDB did not start (see " + db_script + ")";
    return result;
  }
  cleanup.db = true;
  auto table = Table::Open(work + "/db/mysqld.sock");
  if (!table) {
    result.error = "cannot reach MariaDB: " + table.error().message();
    return result;
  }
  Rows implied = ImpliedRows(capture);
  if (!options.table.empty()) {
    std::string ignored;
    int rc = RunToEnd({"/usr/bin/mariadb", "--no-defaults", "--socket=" + work + "/db/mysqld.sock",
                       "-uroot", "pbx"},
                      options.table, &ignored);
    if (rc != 0) {
      result.error = "the SQL dump " + options.table + " did not load";
      return result;
    }
    result.table_source = "from " + options.table;
  } else if (!implied.empty()) {
    if (auto st = (*table)->Replace(implied); !st) {
      result.error = "cannot write t_extension: " + st.error().message();
      return result;
    }
    result.table_source = fmt::format("the {} rows the capture implies", implied.size());
  } else {
    result.table_source = "the demo's seed (the capture implies no rows)";
  }
  fmt::print("t_extension: {}\n", result.table_source);
  std::fflush(stdout);
  auto start_rows = (*table)->Read();
  if (!start_rows) {
    result.error = "cannot read t_extension: " + start_rows.error().message();
    return result;
  }
  result.start = *start_rows;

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
  WriteConfig(work + "/gateway");
  WriteConfig(work + "/bridgewatch");
  Child console({build + "/tools/stcsim/stcsim", "--console", "--no-stdin"}, work,
                work + "/console.out", work + "/console.err");
  if (!WaitForListening(work + "/console.out")) {
    result.error = "bridgewatch's console peer (stcsim --console) did not start";
    return result;
  }
  Child gateway({build + "/cmd/gateway/gateway"}, work + "/gateway", work + "/gateway.out",
                work + "/gateway.err");
  Child bridgewatch({build + "/cmd/bridgewatch/bridgewatch"}, work + "/bridgewatch",
                    work + "/bridgewatch.out", work + "/bridgewatch.err", true);

  const size_t first_logins = script.login_captured ? 1 : std::max<size_t>(1, script.logins_before);
  if (!pbx.WaitForLogins(first_logins, Clock::now() + kGateLimit)) {
    result.error = "the daemons did not log in to the PBX simulator (logs in " + work + ")";
    cleanup.keep = true;
    return result;
  }
  const Clock::time_point zero = script.login_captured ? pbx.Actions().front().at : Clock::now();
  const double speed = options.speed;
  // Time spent waiting at a gate is not on the capture's clock: what
  // happened during it is drawn at the gate.
  std::mutex held_mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> held;
  auto capture_clock = [&](Clock::time_point t) {
    Clock::duration before{};
    {
      std::lock_guard lock(held_mu);
      for (const auto& [from, to] : held) {
        if (t > from) before += std::min(t, to) - from;
      }
    }
    return script.anchor + std::chrono::duration<double>(t - zero - before).count() * speed;
  };
  TableWatch watch(**table, result.start, capture_clock);
  Clock::duration lag{};
  Clock::time_point last_stc{};
  size_t stc_given_up = 0, logins_given_up = 0;
  auto due = [&](double at) {
    double seconds = std::max(0.0, (at - script.anchor) / speed);
    return zero +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
           lag;
  };
  for (const Step& step : script.steps) {
    SleepUntil(due(step.at));
    if (interrupted) break;
    // The capture's connections must be there first: a daemon that logged
    // in again after a drop, gateway's STC link.
    // A gate that timed out once is not waited for again.
    const auto gate_began = Clock::now();
    if (step.kind == Step::kStcSend && step.stc_connections > stc_given_up) {
      if (!stc.WaitForConnections(step.stc_connections, gate_began + kGateLimit)) {
        stc_given_up = step.stc_connections;
      }
    } else if (step.kind != Step::kStcSend && step.logins > logins_given_up) {
      if (!pbx.WaitForLogins(step.logins, gate_began + kGateLimit)) logins_given_up = step.logins;
    }
    if (step.kind == Step::kStcSend && Clock::now() < last_stc + kStcGap) {
      std::this_thread::sleep_until(last_stc + kStcGap);
    }
    const auto gate_ended = Clock::now();
    lag += gate_ended - gate_began;
    {
      std::lock_guard lock(held_mu);
      held.emplace_back(gate_began, gate_ended);
    }
    Replayed sent;
    sent.at = capture_clock(Clock::now());
    if (step.kind == Step::kStcSend) {
      stc.Send(step.bytes);
      last_stc = Clock::now();
      sent.record = capture.records[step.record];
      sent.record.stream = 2;
      sent.record.time = sent.at;
    } else if (step.kind == Step::kEvent) {
      pbx.Emit(step.event);
      sent.record = capture.records[step.record];
      sent.record.stream = 1;
      sent.record.time = sent.at;
    } else {
      pbx.Drop();
      sent.record = AmiRecord({"Event: (the PBX closes every connection)"}, Dir::kToDaemon);
      sent.record.time = sent.at;
    }
    result.sent.push_back(std::move(sent));
  }
  SleepUntil(due(script.end));
  // Past the capture's end the clock stands still: what the daemons still
  // do is drawn at the end.
  const auto end_began = Clock::now();
  {
    std::lock_guard lock(held_mu);
    held.emplace_back(end_began, Clock::time_point::max());
  }
  if (script.logins > logins_given_up && !interrupted) {
    pbx.WaitForLogins(script.logins, Clock::now() + kGateLimit);
  }
  SleepUntil(Clock::now() + kSettle);
  result.seconds = std::chrono::duration<double>(Clock::now() - zero).count();
  gateway.Stop();
  bridgewatch.Stop();
  console.Stop();
  result.end = watch.Finish(result.changes);
  pbx.Stop();
  stc.Stop();

  for (const auto& a : pbx.Actions()) {
    Replayed r;
    r.at = capture_clock(a.at);
    r.record = AmiRecord(a.lines, Dir::kFromDaemon);
    r.record.time = r.at;
    result.received.push_back(std::move(r));
  }
  for (const auto& a : pbx.Answers()) {
    ami::Parser parser;
    parser.Feed(a.text);
    Replayed r;
    r.at = capture_clock(a.at);
    r.record.time = r.at;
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
  std::stable_sort(result.sent.begin(), result.sent.end(),
                   [](const Replayed& a, const Replayed& b) { return a.at < b.at; });
  for (const auto& p : stc.Pieces()) {
    Replayed r;
    r.at = capture_clock(p.at);
    r.record.time = r.at;
    r.record.stream = 2;
    r.record.proto = Proto::kStc;
    r.record.dir = Dir::kFromDaemon;
    r.record.piece = p.piece;
    result.received.push_back(std::move(r));
  }
  std::stable_sort(result.received.begin(), result.received.end(),
                   [](const Replayed& a, const Replayed& b) { return a.at < b.at; });
  result.logins = pbx.Logins();
  result.capture_end = capture_clock(end_began);
  if (options.keep) fmt::print("the run's folder: {}\n", work);
  if (interrupted) result.error = "interrupted; everything it started is stopped";
  return result;
}

}  // namespace stcreplay
