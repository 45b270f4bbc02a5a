// gateway's report path with a real MariaDB: the PBX simulator sends PAIU
// DialBegin events (as captured from a real PBX), the real AMI client's
// event task offers them to the report worker, as in the daemon, whose
// thread looks each number up and writes the alarm status frame to a
// loopback STC link, where a peer timestamps it. Measured:
// event-to-frame latency at a steady 1,000 events/s, the highest sustained
// rate (events sent as fast as the path takes them), and, against the same
// server, the lookup alone at the same steady rate, and back to back both
// through gateway's database handle and as one bare connection issuing the
// lookup's prepared SELECT.
// The latency runs also split each event's time into stages (simulator
// send to the client's offer, the wait in the report queue, the report's
// lookup and frame write, frame write to the STC's read), and report the time the hypervisor took
// from the CPUs the process may use (steal_ms, from /proc/stat): on a virtual machine the
// multi-millisecond tail follows it and the cost of waking idle virtual CPUs,
// not the code; read the figures beside it.
// Then the daemon's route under a burst: 200,000 events over 100 units
// offered to the report worker, with healthy peers and with the database
// stopped for 20 s; how soon every unit's last frame and row are right
// after the burst's last event, and the largest report queue seen.
// Run: bench/gateway/gateway_bench (it enters a private network namespace by
// itself). Bounded: about a minute.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_lookup.h"
#include "common/amisession/session.h"
#include "gateway/report/handle_ami.h"
#include "gateway/report/report_worker.h"
#include "gateway/store/alarm_row.h"
#include "gateway/store/sql_store.h"
#include "pkg/ami/client.h"
#include "pkg/net/tcp.h"
#include "tests/support/mariadb_server.h"
#include "tools/pbxsim/replies.h"
#include "tools/pbxsim/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::MariaDbServer;
using namespace std::chrono_literals;

// A PAIU calling the intercom panel, header for header as the PBX sent it.
std::string DialBegin(const std::string& paiu) {
  return "Event: DialBegin\nPrivilege: call,all\nChannel: Local/" + paiu +
         "@paiu-00000000;2\nChannelState: 4\nChannelStateDesc: Ring\nCallerIDNum: " + paiu +
         "\nCallerIDName: <unknown>\nConnectedLineNum: " + paiu +
         "\nConnectedLineName: <unknown>\nLanguage: en\nAccountCode: \nContext: paiu\nExten: " +
         paiu +
         "\nPriority: 3\nUniqueid: 1797739338.1\nLinkedid: 1797739338.0\n"
         "DestChannel: Local/2311@icp-00000001;1\nDestChannelState: 0\n"
         "DestChannelStateDesc: Down\nDestCallerIDNum: 2311\nDestCallerIDName: 2311\n"
         "DestConnectedLineNum: " +
         paiu +
         "\nDestConnectedLineName: <unknown>\nDestLanguage: en\nDestAccountCode: \n"
         "DestContext: set-callee-cid\nDestExten: 2311\nDestPriority: 2\n"
         "DestUniqueid: 1797739338.2\nDestLinkedid: 1797739338.0\nDialString: 2311@icp/n\n";
}

// Timestamps every 14-byte frame that reaches the STC's end of the link.
class StcPeer {
 public:
  explicit StcPeer(netx::Fd fd) : fd_(std::move(fd)), reader_([this] { Read(); }) {}
  ~StcPeer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    reader_.join();
  }

  void Reset() {
    std::lock_guard lock(mu_);
    arrivals_.clear();
    wrong_ = 0;
    last_.clear();
  }

  // The status code of the last frame of each unit, by its two digits.
  std::map<uint16_t, uint8_t> LastCodes() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }

  // Waits for n frames; their arrival times, or fewer on time-out.
  std::vector<Clock::time_point> Wait(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return arrivals_.size() >= n; });
    return arrivals_;
  }
  // Waits for n frames, without copying their times.
  bool WaitCount(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return arrivals_.size() >= n; });
  }
  size_t wrong() const {
    std::lock_guard lock(mu_);
    return wrong_;
  }

 private:
  void Read() {
    uint8_t frame[14];
    size_t got = 0;
    for (;;) {
      ssize_t r = ::read(fd_.get(), frame + got, sizeof frame - got);
      if (r <= 0) return;
      got += static_cast<size_t>(r);
      if (got < sizeof frame) continue;
      got = 0;
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      if (frame[5] != 0x26 || frame[10] != 0x02) ++wrong_;
      last_[static_cast<uint16_t>(frame[8] << 8 | frame[9])] = frame[10];
      arrivals_.push_back(now);
      arrived_.notify_all();
    }
  }

  netx::Fd fd_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> arrivals_;
  size_t wrong_ = 0;
  std::map<uint16_t, uint8_t> last_;
  std::thread reader_;
};

// The stages of each of the benchmark's DialBegin events on the daemon's
// route, in order: when the client's event task offered it to the report
// worker, and when the worker began and ended its report. Other events
// (the simulator's own after login may come late) are not counted.
class StageClock {
 public:
  void Reset(size_t n) {
    std::lock_guard lock(mu_);
    offered_.assign(n, {});
    began_.assign(n, {});
    made_.assign(n, {});
    next_offer_ = next_report_ = 0;
  }
  void Offered(const ami::Message& event) {
    const auto now = Clock::now();
    if (event.Get("Event") != "DialBegin") return;
    std::lock_guard lock(mu_);
    if (next_offer_ < offered_.size()) offered_[next_offer_] = now;
    ++next_offer_;
  }
  void Around(const gateway::report::Report& report, const std::function<void()>& make) {
    // Made, the report is cut to nothing: which one it is is seen first.
    const bool counted = report.status == "dial";
    const auto begin = Clock::now();
    make();
    const auto end = Clock::now();
    if (!counted) return;
    std::lock_guard lock(mu_);
    if (next_report_ < began_.size()) {
      began_[next_report_] = begin;
      made_[next_report_] = end;
    }
    ++next_report_;
  }
  std::vector<Clock::time_point> offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }
  std::vector<Clock::time_point> began() const {
    std::lock_guard lock(mu_);
    return began_;
  }
  std::vector<Clock::time_point> made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> offered_, began_, made_;
  size_t next_offer_ = 0, next_report_ = 0;
};

// Ticks the hypervisor took from the CPUs this process may run on.
double StealMillis() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  std::ifstream stat("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(stat, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || !CPU_ISSET(cpu, &mine)) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    double value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
      if (i == 7) ticks += value;  // user nice system idle iowait irq softirq steal
    }
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The path under test, made once: server, simulator, client, link.
struct Rig {
  sqlx::Engine* db = nullptr;  // gateway's database layer, never closed
  std::unique_ptr<gateway::store::SqlStore> store;
  health::DaemonState state;
  std::unique_ptr<gateway::report::AlarmReporter> report;
  std::unique_ptr<gateway::report::GatewayEvents> events_handler;
  std::unique_ptr<pbxsim::Server> pbx;
  std::unique_ptr<ami::Client> client;
  std::shared_ptr<netx::Link> link;
  std::unique_ptr<StcPeer> stc;
  StageClock stages;
  std::vector<std::string> events;  // wire form, one per PAIU, sent in turn
  // The daemon's route: the event task offers, the report worker makes
  // the reports. A burst run puts a fresh one in for its figures.
  std::mutex worker_mu;
  std::shared_ptr<gateway::report::ReportWorker> worker;
  MariaDbServer* server = nullptr;

  std::shared_ptr<gateway::report::ReportWorker> Worker() {
    std::lock_guard lock(worker_mu);
    return worker;
  }
  void SetWorker(std::shared_ptr<gateway::report::ReportWorker> next) {
    std::shared_ptr<gateway::report::ReportWorker> old;
    {
      std::lock_guard lock(worker_mu);
      old = std::exchange(worker, std::move(next));
    }
  }
};
Rig* rig = nullptr;

class NullWriter : public logging::Writer {
 public:
  errors::Status Write(std::string_view) override { return {}; }
};

// A report worker as gateway's start-up makes it, each report timed.
std::shared_ptr<gateway::report::ReportWorker> NewWorker() {
  return std::make_shared<gateway::report::ReportWorker>(
      [](gateway::report::Report& r) {
        bool made = false;
        rig->stages.Around(r, [&] { made = rig->events_handler->Make(r); });
        return made;
      },
      logging::ProcessLogger());
}

bool MakeRig() {
  rig = new Rig;
  // gateway's database handle, its own log off.
  auto engine = sqlx::Engine::Open(MariaDbServer::DaemonDsn());
  if (!engine) return false;
  (*engine)->SetLogger(sqlx::NullLogger());
  rig->db = engine->release();
  rig->store = std::make_unique<gateway::store::SqlStore>(*rig->db);

  pbxsim::Options options;
  options.port = 0;
  rig->pbx = std::make_unique<pbxsim::Server>(options);
  if (!rig->pbx->Start()) return false;

  auto listener = netx::ListenTcp("127.0.0.1", 0);
  if (!listener) return false;
  auto dialled = netx::DialTcp("127.0.0.1", netx::LocalPort(listener->get()));
  auto accepted = netx::Accept(listener->get());
  if (!dialled || !accepted) return false;
  rig->link = std::make_shared<netx::Link>(std::move(*dialled));
  rig->stc = std::make_unique<StcPeer>(std::move(*accepted));

  logging::ProcessLogger().Bare().SetOutput(std::make_shared<NullWriter>());
  ami::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(rig->pbx->port());
  settings.username = "admin";
  settings.secret = "s3cret";
  rig->client = std::make_unique<ami::Client>(settings, logging::ProcessLogger());
  // As gateway's start-up plugs it in.
  rig->report = std::make_unique<gateway::report::AlarmReporter>(
      *rig->store, rig->link, logging::ProcessLogger(), rig->state);
  rig->events_handler = std::make_unique<gateway::report::GatewayEvents>(*rig->store, *rig->report,
                                                                         logging::ProcessLogger());
  rig->SetWorker(NewWorker());
  StageClock* stages = &rig->stages;
  rig->client->OnEvent(amisession::EventListener(
      [stages](ami::Message& event) {
        stages->Offered(event);
        rig->Worker()->Offer(event);
      },
      {}));
  rig->client->Connect();
  if (!rig->pbx->WaitForLoggedIn(1, 10s)) return false;
  for (const char* paiu : {"2401", "2402", "2403", "2404"})
    rig->events.push_back(pbxsim::EventFromText(DialBegin(paiu)));
  return true;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[i];
}

std::vector<double> Micros(const std::vector<Clock::time_point>& from,
                           const std::vector<Clock::time_point>& to) {
  std::vector<double> micros;
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(to[i] - from[i]).count());
  }
  return micros;
}

void SetPercentiles(benchmark::State& state, const std::string& prefix,
                    const std::vector<double>& micros) {
  state.counters[prefix + "p50_us"] = Percentile(micros, 0.50);
  state.counters[prefix + "p99_us"] = Percentile(micros, 0.99);
}

// Events at a steady rate; latency from the moment each event is handed to
// the simulator's socket to the moment its frame is read at the STC.
void BM_ReportLatency(benchmark::State& state) {
  const auto rate = static_cast<size_t>(state.range(0));
  const size_t count = rate * 5;  // five seconds
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
  std::vector<Clock::time_point> sent(count);
  std::vector<Clock::time_point> arrived;
  double steal = 0;
  for (auto _ : state) {
    rig->stc->Reset();
    rig->stages.Reset(count);
    steal = StealMillis();
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + gap * i);
      sent[i] = Clock::now();
      rig->pbx->EmitRaw(rig->events[i % rig->events.size()]);
    }
    arrived = rig->stc->Wait(count, 30s);
    steal = StealMillis() - steal;
  }
  if (arrived.size() != count || rig->stc->wrong() != 0) {
    state.SkipWithError("frames lost or wrong");
    return;
  }
  std::vector<double> micros = Micros(sent, arrived);
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["max_us"] = Percentile(micros, 1.0);
  state.counters["events"] = static_cast<double>(count);
  state.counters["steal_ms"] = steal;
  // Each event waits in the report queue for the ones before it: a slow
  // lookup shows in "queue" of the events that follow.
  const auto offered = rig->stages.offered();
  const auto began = rig->stages.began();
  const auto made = rig->stages.made();
  SetPercentiles(state, "dispatch_", Micros(sent, offered));
  SetPercentiles(state, "queue_", Micros(offered, began));
  SetPercentiles(state, "handle_", Micros(began, made));
  // The STC's read may come before the report's return: negative is fine.
  SetPercentiles(state, "deliver_", Micros(made, arrived));
}

// Events as fast as the path takes them: the feeder keeps at most kWindow
// events ahead of the frames out (a few milliseconds of reports, far below
// the report queue's max_wait, so nothing folds), and the rate at which
// frames come out is the most the path sustains with every event its own
// frame.
void BM_ReportSustained(benchmark::State& state) {
  const size_t count = 20000;
  constexpr size_t kWindow = 64;
  double seconds = 0;
  for (auto _ : state) {
    rig->stc->Reset();
    const auto start = Clock::now();
    std::thread feeder([&] {
      for (size_t i = 0; i < count; ++i) {
        if (i >= kWindow && !rig->stc->WaitCount(i - kWindow, 10s)) return;
        rig->pbx->EmitRaw(rig->events[i % rig->events.size()]);
      }
    });
    auto arrived = rig->stc->Wait(count, 60s);
    feeder.join();
    if (arrived.size() != count) {
      state.SkipWithError("frames lost");
      return;
    }
    seconds = std::chrono::duration<double>(arrived.back() - start).count();
  }
  state.counters["events/s"] = static_cast<double>(count) / seconds;
}

// The same lookup through gateway's database handle, back to back: what the
// report path pays for it.
void BM_LookupBackToBack(benchmark::State& state) {
  for (auto _ : state) {
    gateway::store::AlarmRow ext;
    auto found = rig->db->Get(ext, "exttype = ? and exten = ?", {"PAIU", "2402"});
    if (!found || !*found) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  state.counters["selects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor for the lookup: one bare Connector/C connection, the statement
// prepared once, then bind, execute and fetch back to back.
void BM_BarePreparedSelect(benchmark::State& state) {
  if (MYSQL* m = benchsupport::BareConnect(state)) {
    benchsupport::RunBareLookups(state, m, "selects/s");
  }
}

// The lookup alone at the same steady rate, through gateway's database
// handle: the part of the path's latency that the server and the machine
// account for.
void BM_LookupLatency(benchmark::State& state) {
  const auto rate = static_cast<size_t>(state.range(0));
  const size_t count = rate * 5;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
  std::vector<double> micros;
  double steal = 0;
  for (auto _ : state) {
    steal = StealMillis();
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + gap * i);
      const auto before = Clock::now();
      gateway::store::AlarmRow ext;
      auto found = rig->db->Get(ext, "exttype = ? and exten = ?", {"PAIU", "2402"});
      if (!found || !*found) {
        state.SkipWithError("lookup failed");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    steal = StealMillis() - steal;
  }
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["max_us"] = Percentile(micros, 1.0);
  state.counters["steal_ms"] = steal;
}

// A burst as a PBX sends it when many units change at once: 200,000
// reportable events over the 100 units 2400 to 2499, each unit going
// through dial, queue, connect, a status and the end of the call in turn,
// and ending on a state of its own. The frames and rows each unit must end
// with.
struct Burst {
  std::string bytes;
  std::map<uint16_t, uint8_t> codes;        // last frame's status code, by digits
  std::map<std::string, std::string> rows;  // last ExtensionStatus, by unit

  static constexpr int kUnits = 100;
  static constexpr int kEvents = 200'000;

  Burst() {
    for (int i = 0; i < kEvents; ++i) {
      const int unit = i % kUnits;
      const int step = i / kUnits + unit;  // units are at different steps
      const std::string u = "24" + std::to_string(unit / 10) + std::to_string(unit % 10);
      const uint16_t digits = static_cast<uint16_t>(u[3] << 8 | u[2]);
      std::string text;
      switch (step % 5) {
        case 0:
          text = "Event: DialBegin\r\nChannel: Local/" + u +
                 "@paiu-00000000;2\r\nCallerIDNum: " + u +
                 "\r\nDestCallerIDNum: 2311\r\nUniqueid: 1797739338.1\r\n\r\n";
          codes[digits] = 2;
          break;
        case 1:
          text = "Event: QueueCallerJoin\r\nChannel: PJSIP/" + u +
                 "-00000001\r\nCallerIDNum: " + u + "\r\nQueue: alarm\r\nPosition: 1\r\n\r\n";
          codes[digits] = 3;
          break;
        case 2:
          text = "Event: BridgeEnter\r\nChannel: PJSIP/" + u + "-00000001\r\nCallerIDNum: " + u +
                 "\r\nBridgeUniqueid: b-" + u + "\r\n\r\n";
          codes[digits] = 4;
          break;
        case 3: {
          const std::string status = (step / 5) % 2 ? "Idle" : "Unavailable";
          text = "Event: ExtensionStatus\r\nExten: " + u + "\r\nContext: default\r\nHint: PJSIP/" +
                 u + "\r\nStatus: 0\r\nStatusText: " + status + "\r\n\r\n";
          codes[digits] = status == "Idle" ? 1 : 0;
          rows[u] = status;
          break;
        }
        default:
          text = "Event: DialEnd\r\nChannel: Local/" + u + "@paiu-00000000;2\r\nCallerIDNum: " + u +
                 "\r\nDialStatus: ANSWER\r\n\r\n";
          codes[digits] = 1;
      }
      bytes += text;
    }
  }
};

std::map<std::string, std::string> PaiuRows() {
  std::map<std::string, std::string> rows;
  auto read = rig->server->Sql("SELECT exten, status FROM t_extension WHERE exttype = 'PAIU'");
  for (const auto& row : read.value_or(std::vector<MariaDbServer::Row>{})) rows[row[0]] = row[1];
  return rows;
}

// The burst through the daemon's route (the event task offers, the report
// worker makes the reports): how soon after the burst's last event every
// unit's last frame and every row are right, and at what rate reports were
// made meanwhile. With `stall`, the database is stopped (SIGSTOP) for that
// long from the burst's start; the largest report queue seen is the figure.
void RunBurst(benchmark::State& state, std::chrono::seconds stall) {
  static const Burst burst;
  (void)rig->server->Sql(
      "INSERT IGNORE INTO t_extension (exten, exttype, devtype, status) SELECT "
      "CONCAT('24', LPAD(n, 2, '0')), 'PAIU', 'intercom', 'InUse' FROM (SELECT a.i * 10 + b.i AS n "
      "FROM (SELECT 0 i UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 "
      "UNION SELECT 6 UNION SELECT 7 UNION SELECT 8 UNION SELECT 9) a, (SELECT 0 i UNION SELECT 1 "
      "UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7 "
      "UNION SELECT 8 UNION SELECT 9) b) units");
  double to_frames_ms = 0, to_rows_ms = 0, burst_ms = 0;
  size_t frames = 0, peak = 0;
  for (auto _ : state) {
    (void)rig->server->Sql("UPDATE t_extension SET status = 'InUse' WHERE exttype = 'PAIU'");
    rig->stc->Reset();
    rig->stages.Reset(0);
    auto worker = NewWorker();
    rig->SetWorker(worker);
    if (stall.count() > 0) ::kill(rig->server->pid(), SIGSTOP);
    const auto start = Clock::now();
    rig->pbx->EmitRaw(burst.bytes);
    const auto last_sent = Clock::now();
    if (stall.count() > 0) {
      std::this_thread::sleep_until(start + stall);
      ::kill(rig->server->pid(), SIGCONT);
    }
    const auto end = last_sent + 120s;
    while (rig->stc->LastCodes() != burst.codes && Clock::now() < end) {
      std::this_thread::sleep_for(200us);
    }
    const auto frames_right = Clock::now();
    while (PaiuRows() != burst.rows && Clock::now() < end) std::this_thread::sleep_for(1ms);
    const auto rows_right = Clock::now();
    if (rig->stc->LastCodes() != burst.codes || PaiuRows() != burst.rows) {
      state.SkipWithError("a unit's last state did not arrive");
    }
    // Drain before the worker goes: nothing may still be in hand.
    while (worker->stats().waiting > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    rig->SetWorker(NewWorker());
    peak = worker->stats().peak;
    frames = rig->stc->count();
    burst_ms = std::chrono::duration<double, std::milli>(last_sent - start).count();
    to_frames_ms = std::chrono::duration<double, std::milli>(frames_right - last_sent).count();
    to_rows_ms = std::chrono::duration<double, std::milli>(rows_right - last_sent).count();
    // Reports are made from the burst's start, or from the database's
    // return after a stall.
    const auto made_from = start + stall;
    state.counters["reports/s"] = static_cast<double>(frames) /
                                  std::chrono::duration<double>(frames_right - made_from).count();
    state.counters["events/s"] =
        Burst::kEvents / std::chrono::duration<double>(frames_right - start).count();
    if (stall.count() > 0) {
      state.counters["right_after_resume_ms"] =
          std::chrono::duration<double, std::milli>(frames_right - made_from).count();
    }
  }
  state.counters["events"] = Burst::kEvents;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["burst_ms"] = burst_ms;
  state.counters["last_frame_right_ms"] = to_frames_ms;
  state.counters["last_row_right_ms"] = to_rows_ms;
  state.counters["peak_queue"] = static_cast<double>(peak);
}

void BM_BurstHealthy(benchmark::State& state) {
  RunBurst(state, std::chrono::seconds(0));
}
void BM_BurstDatabaseStalled(benchmark::State& state) {
  RunBurst(state, std::chrono::seconds(20));
}

BENCHMARK(BM_ReportLatency)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportSustained)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupLatency)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupBackToBack)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BarePreparedSelect)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BurstHealthy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstDatabaseStalled)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::InPrivateNetns()) {
    // The server takes port 3306: run in a private network namespace.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    std::string script = std::string(GATEWAY_BENCH_SOURCE_DIR) + "/scripts/in-netns.sh";
    std::vector<char*> args = {script.data(), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::perror("exec in-netns.sh");
    return 1;
  }
  MariaDbServer server;
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "start server: %s\n", started.error().message().c_str());
    return 1;
  }
  if (!MakeRig()) {
    std::fprintf(stderr, "could not set up the report path\n");
    (void)server.Stop();
    return 1;
  }
  rig->server = &server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  (void)server.Stop();
  // _Exit runs no destructor: the server's folder goes here.
  std::error_code ignored;
  std::filesystem::remove_all(server.dir(), ignored);
  // The client and the engine live on with their threads: no destructors.
  std::_Exit(0);
}
