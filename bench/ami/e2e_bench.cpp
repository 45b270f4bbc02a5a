// The AMI client end to end over loopback, each server on a core of its own
// while this process keeps to one core:
//  - a flood of realistic events from the pbxsim program, parsed and
//    dispatched to a counting listener, and the same stream through a raw
//    splitter that only finds the blank lines (an SSE2 scan over large
//    reads); resident memory is sampled during the client's flood;
//  - against a synthetic server that only answers Pings: Pings 16 and 256
//    in flight through the client, as many threads each in Send, and
//    through a bare socket that keeps as many pipelined;
//  - Ping round trips one after another through the client and through a
//    bare blocking socket, with the synthetic server on this process's
//    core, wall and CPU time per action;
//  - a pipe round trip between this core and the server's, beside one on
//    this core alone: what two wake-ups across cores cost this machine;
//  - the client's flood again over TLS (a second pbxsim with --tls-cert,
//    certificates made by openssl at start), and sequential Pings over TLS
//    against the synthetic server speaking TLS, each beside the same
//    through plain TCP.
// The floods run three times each, as a busy machine makes one run vary by
// a third: the table takes the median and shows every run beside it.
// It ends with one table of every figure, its floor and their ratio.
//   ami_e2e_bench [--events=N] [--pings=M] [--one-core]
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/ami/ping_server.h"
#include "pkg/ami/client.h"
#include "pkg/net/fd.h"
#include "pkg/net/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t g_events = 1'000'000;
size_t g_pings = 20'000;
constexpr int kFloodRuns = 3;
constexpr int kInFlight[] = {16, 256};

struct Figures {
  double client_events_per_s = 0;  // the median of the runs below
  double raw_events_per_s = 0;
  std::vector<double> client_flood_runs;
  std::vector<double> raw_flood_runs;
  double peak_rss_mib = 0;
  double client_ping_us = 0;
  double bare_ping_us = 0;
  double client_cpu_us = 0;
  double bare_cpu_us = 0;
  double threads_per_s[2] = {0, 0};  // by kInFlight, a thread each in Send
  double pipelined_per_s[2] = {0, 0};
  double wake_cross_us = 0;  // a pipe round trip between this core and the server's
  double wake_same_us = 0;   // the same on this core alone
  // Over TLS, each beside the same through plain TCP against pbxsim.
  std::vector<double> tls_flood_runs;
  double tls_events_per_s = 0;
  double tls_ping_us = 0;
  double plain_client_ping_us = 0;  // beside tls_ping_us, in the same turns
} g_figures;

int g_sim_cpu = -1;   // the simulator's own core
int g_self_cpu = -1;  // this process's core
// --one-core: the Pings in flight with the synthetic server on this
// process's core too, where no wake-up crosses cores.
bool g_one_core = false;

int PingServerCpu() {
  return g_one_core ? g_self_cpu : g_sim_cpu;
}

// The CPUs this process may use; the first two are handed out.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Every allowed CPU but `except`, for the calling thread and the threads it
// starts from then on.
void SpreadOver(const std::vector<int>& cpus, int except) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    if (cpu != except || cpus.size() == 1) CPU_SET(cpu, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

std::vector<int> g_cpus;

// The pbxsim program, driven through its standard input.
class Sim {
 public:
  explicit Sim(int cpu, std::vector<std::string> extra = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (cpu >= 0) PinTo(cpu);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<std::string> args = {PBXSIM_PATH, "--port", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(PBXSIM_PATH, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    std::string line = ReadUntil("\n");
    port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ~Sim() {
    Post("quit");
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(in_);
    ::close(out_);
  }

  uint16_t port() const { return port_; }
  void Post(const std::string& command) {
    std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  std::string Await() { return ReadUntil("ok\n"); }
  std::string Command(const std::string& command) {
    Post(command);
    return Await();
  }
  // Waits until the simulator has noticed every session closed.
  void WaitNoSessions() {
    while (Command("sessions") != "0\nok\n")
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::string ReadUntil(std::string_view until) {
    while (buffer_.find(until) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    size_t end = buffer_.find(until) + until.size();
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
};

Sim* g_sim = nullptr;
Sim* g_tls_sim = nullptr;  // the same over TLS
uint16_t g_port = 0;       // the server the next client or bare socket talks to
// Set: the next client speaks TLS, verifying as the daemons do.
std::shared_ptr<const tls::ClientContext> g_tls;
std::string g_certs;  // made in main

// The client context, made at first use: the plain runs before it hold no
// more memory than a plain client does.
std::shared_ptr<const tls::ClientContext> BenchTls() {
  static auto ctx = [] {
    tls::ClientOptions options;
    options.ca_file = g_certs + "/ca.pem";
    options.server_name = "pbx.test";
    auto made = tls::ClientContext::Make(options);
    if (!made) std::abort();
    return *made;
  }();
  return ctx;
}

class NullWriter : public logging::Writer {
 public:
  errors::Status Write(std::string_view) override { return {}; }
};

logging::EntryTemplate& QuietLog() {
  static logging::Logger* logger = [] {
    auto* l = new logging::Logger();
    l->SetOutput(std::make_shared<NullWriter>());
    return l;
  }();
  static logging::EntryTemplate log(*logger, {{"appname", "quillon"}});
  return log;
}

double Median(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  const size_t mid = runs.size() / 2;
  return runs.size() % 2 ? runs[mid] : (runs[mid - 1] + runs[mid]) / 2;
}

ami::Settings SimSettings() {
  ami::Settings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(g_port);
  s.username = "admin";
  s.secret = "s3cret";
  s.tls = g_tls;
  return s;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Counts events on the client's event task and says when `target` is met.
class CountingListener {
 public:
  void Attach(ami::Client& client) {
    client.OnEvent([this](ami::Message& event) {
      benchmark::DoNotOptimize(event.Get("Event").size());
      uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n == target_.load(std::memory_order_relaxed)) done_.set_value();
    });
  }
  uint64_t count() const { return count_.load(); }
  std::future<void> Expect(uint64_t target) {
    done_ = std::promise<void>();
    target_ = target;
    return done_.get_future();
  }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> target_{~uint64_t{0}};
  std::promise<void> done_;
};

std::unique_ptr<ami::Client> ConnectedClient(CountingListener* counter) {
  auto client = std::make_unique<ami::Client>(SimSettings(), QuietLog());
  if (counter) counter->Attach(*client);
  client->Connect();
  while (!client->Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return client;
}

// The flood from `sim` through a client; its runs and their median.
// Resident memory is taken on plain runs only (`peak_rss` null over TLS).
void FloodThroughClient(benchmark::State& state, Sim& sim, std::vector<double>& runs,
                        double& median, double* peak_rss) {
  g_port = sim.port();
  double cpu_busy = 0;
  for (auto _ : state) {
    CountingListener counter;
    auto client = ConnectedClient(&counter);
    while (counter.count() < 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // FullyBooted
    auto done = counter.Expect(1 + g_events);
    std::atomic<bool> sampling{true};
    double peak = RssMiB();
    std::thread sampler([&] {
      while (sampling.load()) {
        peak = std::max(peak, RssMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto started = Clock::now();
    double cpu_started = ProcessCpuSeconds();
    sim.Post("flood " + std::to_string(g_events));
    done.wait();
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    double cpu = ProcessCpuSeconds() - cpu_started;
    sampling = false;
    sampler.join();
    sim.Await();
    state.SetIterationTime(elapsed);
    client.reset();
    sim.WaitNoSessions();
    runs.push_back(static_cast<double>(g_events) / elapsed);
    if (peak_rss != nullptr) *peak_rss = std::max(*peak_rss, peak);
    cpu_busy = std::max(cpu_busy, cpu / elapsed);
  }
  median = Median(runs);
  state.counters["events/s"] = median;
  if (peak_rss != nullptr) state.counters["peak_rss_MiB"] = *peak_rss;
  state.counters["cpu_busy"] = cpu_busy;  // 1.0: the one core never waited
}
void BM_FloodThroughClient(benchmark::State& state) {
  FloodThroughClient(state, *g_sim, g_figures.client_flood_runs, g_figures.client_events_per_s,
                     &g_figures.peak_rss_mib);
}
BENCHMARK(BM_FloodThroughClient)
    ->Iterations(kFloodRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int DialSim() {
  auto fd = netx::DialTcp("127.0.0.1", g_port);
  if (!fd) std::abort();
  return fd->Release();
}

// Counts the ends of messages ("\r\n\r\n") in a stream: an SSE2 scan for
// line feeds, sixteen bytes at a time, each one checked against the three
// bytes before it. `tail` carries the last three bytes of the previous piece.
class BlankLineCounter {
 public:
  size_t Count(const char* p, size_t n) {
    size_t seen = 0;
    size_t i = 0;
    // The first three bytes may end a terminator begun in the last piece.
    for (; i < n && i < 3; ++i) seen += Ends(p, i);
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
      while (mask != 0) {
        size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        seen += p[at - 1] == '\r' && p[at - 2] == '\n' && p[at - 3] == '\r';
        mask &= mask - 1;
      }
    }
    for (; i < n; ++i) seen += Ends(p, i);
    char merged[6];
    std::memcpy(merged, tail_, 3);
    std::memcpy(merged + 3, p, std::min<size_t>(n, 3));
    std::memcpy(tail_, n >= 3 ? p + n - 3 : merged + n, 3);
    return seen;
  }

 private:
  // Whether the line feed at p[i] ends a terminator.
  bool Ends(const char* p, size_t i) const {
    if (p[i] != '\n') return false;
    auto before = [&](size_t back) { return i >= back ? p[i - back] : tail_[3 - (back - i)]; };
    return before(1) == '\r' && before(2) == '\n' && before(3) == '\r';
  }

  char tail_[3] = {0, 0, 0};
};

// Reads and counts message ends until `want` of them came; the raw C floor
// of framing.
void CountTerminators(int fd, size_t want, char* buf, size_t size, BlankLineCounter& counter) {
  size_t seen = 0;
  while (seen < want) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n <= 0) std::abort();
    seen += counter.Count(buf, static_cast<size_t>(n));
  }
}

void CountTerminators(int fd, size_t want, char* buf, size_t size) {
  BlankLineCounter counter;
  CountTerminators(fd, want, buf, size, counter);
}

void WriteAll(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
}

// A bare socket logged in: greeting read, Login answered, FullyBooted read.
int BareSession(std::vector<char>& buf) {
  int fd = DialSim();
  char greeting[64];
  size_t got = 0;
  while (got < 29) got += static_cast<size_t>(::recv(fd, greeting + got, 29 - got, 0));
  WriteAll(fd, "Action: Login\r\nUsername: admin\r\nSecret: s3cret\r\nActionID: l\r\n\r\n");
  CountTerminators(fd, 2, buf.data(), buf.size());
  return fd;
}

void BM_FloodThroughRawSplitter(benchmark::State& state) {
  g_port = g_sim->port();
  std::vector<char> buf(1024 * 1024);
  for (auto _ : state) {
    int fd = BareSession(buf);
    auto started = Clock::now();
    g_sim->Post("flood " + std::to_string(g_events));
    CountTerminators(fd, g_events, buf.data(), buf.size());
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    g_sim->Await();
    state.SetIterationTime(elapsed);
    ::close(fd);
    g_sim->WaitNoSessions();
    g_figures.raw_flood_runs.push_back(static_cast<double>(g_events) / elapsed);
  }
  g_figures.raw_events_per_s = Median(g_figures.raw_flood_runs);
  state.counters["events/s"] = g_figures.raw_events_per_s;
}
BENCHMARK(BM_FloodThroughRawSplitter)
    ->Iterations(kFloodRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same flood over TLS: decryption on this process's one core.
void BM_FloodThroughClientTls(benchmark::State& state) {
  g_tls = BenchTls();
  FloodThroughClient(state, *g_tls_sim, g_figures.tls_flood_runs, g_figures.tls_events_per_s,
                     nullptr);
  g_tls.reset();
}
BENCHMARK(BM_FloodThroughClientTls)
    ->Iterations(kFloodRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Pings one after another through a client over TLS and one over plain
// TCP, each against a synthetic server of its own on this process's core
// (as BM_PingSequential's), taking turns a round at a time.
void BM_PingSequentialTls(benchmark::State& state) {
  auto certificate = tls::MakeServerContext(g_certs + "/server.pem", g_certs + "/server.key");
  if (!certificate) std::abort();
  amibench::PingServer plain_server(g_self_cpu);
  amibench::PingServer tls_server(g_self_cpu, certificate->get());
  g_port = plain_server.port();
  auto plain = ConnectedClient(nullptr);
  g_port = tls_server.port();
  g_tls = BenchTls();
  auto secured = ConnectedClient(nullptr);
  g_tls.reset();
  constexpr size_t kRound = 250;
  for (auto _ : state) {
    double plain_seconds = 0, tls_seconds = 0;
    size_t done = 0;
    for (; done < g_pings; done += kRound) {
      auto started = Clock::now();
      for (size_t i = 0; i < kRound; ++i) {
        if (!plain->Send(ami::Message{{"Action", "Ping"}})) std::abort();
      }
      auto middle = Clock::now();
      for (size_t i = 0; i < kRound; ++i) {
        if (!secured->Send(ami::Message{{"Action", "Ping"}})) std::abort();
      }
      auto finished = Clock::now();
      plain_seconds += std::chrono::duration<double>(middle - started).count();
      tls_seconds += std::chrono::duration<double>(finished - middle).count();
    }
    state.SetIterationTime(plain_seconds + tls_seconds);
    auto per = [&](double seconds) { return seconds / static_cast<double>(done) * 1e6; };
    g_figures.plain_client_ping_us = per(plain_seconds);
    g_figures.tls_ping_us = per(tls_seconds);
    state.counters["plain_us"] = g_figures.plain_client_ping_us;
    state.counters["tls_us"] = g_figures.tls_ping_us;
  }
}
BENCHMARK(BM_PingSequentialTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The client and a bare socket take turns, a round of each at a time, so
// that a change in the machine's load falls on both alike. The simulator
// runs on this process's core: one core for both ends, as a busy small box
// has it, where a wake-up or a spin shows at once.
void BM_PingSequential(benchmark::State& state) {
  amibench::PingServer server(g_self_cpu);
  g_port = server.port();
  auto client = ConnectedClient(nullptr);
  std::vector<char> buf(64 * 1024);
  int fd = BareSession(buf);
  constexpr size_t kRound = 250;
  for (auto _ : state) {
    double client_seconds = 0, bare_seconds = 0, client_cpu = 0, bare_cpu = 0;
    size_t done = 0;
    for (; done < g_pings; done += kRound) {
      auto started = Clock::now();
      double cpu_started = ProcessCpuSeconds();
      for (size_t i = 0; i < kRound; ++i) {
        if (!client->Send(ami::Message{{"Action", "Ping"}})) std::abort();
      }
      auto middle = Clock::now();
      double cpu_middle = ProcessCpuSeconds();
      for (size_t i = 0; i < kRound; ++i) {
        // The same exchange as the client's, with an ActionID of UUID length.
        char action[128];
        int n = std::snprintf(action, sizeof action, "Action:Ping\r\nActionID:%036zu\r\n\r\n", i);
        WriteAll(fd, std::string_view(action, static_cast<size_t>(n)));
        CountTerminators(fd, 1, buf.data(), buf.size());
      }
      auto finished = Clock::now();
      double cpu_finished = ProcessCpuSeconds();
      client_seconds += std::chrono::duration<double>(middle - started).count();
      bare_seconds += std::chrono::duration<double>(finished - middle).count();
      client_cpu += cpu_middle - cpu_started;
      bare_cpu += cpu_finished - cpu_middle;
    }
    state.SetIterationTime(client_seconds + bare_seconds);
    auto per = [&](double seconds) { return seconds / static_cast<double>(done) * 1e6; };
    g_figures.client_ping_us = per(client_seconds);
    g_figures.bare_ping_us = per(bare_seconds);
    g_figures.client_cpu_us = per(client_cpu);
    g_figures.bare_cpu_us = per(bare_cpu);
    state.counters["client_us"] = g_figures.client_ping_us;
    state.counters["bare_us"] = g_figures.bare_ping_us;
    state.counters["client_cpu_us"] = g_figures.client_cpu_us;
    state.counters["bare_cpu_us"] = g_figures.bare_cpu_us;
  }
  ::close(fd);
}
BENCHMARK(BM_PingSequential)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Senders that each wait for their answer in Send, a thread each.
void BM_PingThreadsClient(benchmark::State& state) {
  const size_t which = static_cast<size_t>(state.range(0));
  const int threads_n = kInFlight[which];
  // Senders of their own run where they can: every core but the simulator's.
  if (!g_one_core) SpreadOver(g_cpus, g_sim_cpu);
  amibench::PingServer server(PingServerCpu());
  g_port = server.port();
  auto client = ConnectedClient(nullptr);
  const size_t each = std::max<size_t>(g_pings * 5 / static_cast<size_t>(threads_n), 1);
  for (auto _ : state) {
    std::latch ready(threads_n + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        for (size_t i = 0; i < each; ++i) {
          if (!client->Send(ami::Message{{"Action", "Ping"}})) std::abort();
        }
      });
    }
    ready.arrive_and_wait();
    auto started = Clock::now();
    for (auto& t : threads) t.join();
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(elapsed);
    g_figures.threads_per_s[which] =
        static_cast<double>(each * static_cast<size_t>(threads_n)) / elapsed;
    state.counters["pings/s"] = g_figures.threads_per_s[which];
  }
  client.reset();
  PinTo(g_self_cpu);
}
BENCHMARK(BM_PingThreadsClient)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: one bare socket that keeps as many Pings in flight, written
// in one send per top-up and counted with the SSE2 scan.
void BM_PingPipelinedBare(benchmark::State& state) {
  const size_t which = static_cast<size_t>(state.range(0));
  const size_t window = static_cast<size_t>(kInFlight[which]);
  amibench::PingServer server(PingServerCpu());
  g_port = server.port();
  std::vector<char> buf(1024 * 1024);
  int fd = BareSession(buf);
  const size_t total = g_pings * 5;
  std::string one = "Action:Ping\r\nActionID:" + std::string(36, '7') + "\r\n\r\n";
  std::string burst;
  for (size_t i = 0; i < window; ++i) burst += one;
  BlankLineCounter counter;
  for (auto _ : state) {
    auto started = Clock::now();
    size_t sent = 0, answered = 0;
    while (answered < total) {
      size_t room = std::min(window - (sent - answered), total - sent);
      if (room > 0) {
        WriteAll(fd, std::string_view(burst).substr(0, room * one.size()));
        sent += room;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) std::abort();
      answered += counter.Count(buf.data(), static_cast<size_t>(n));
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(elapsed);
    g_figures.pipelined_per_s[which] = static_cast<double>(total) / elapsed;
    state.counters["pings/s"] = g_figures.pipelined_per_s[which];
  }
  ::close(fd);
}
BENCHMARK(BM_PingPipelinedBare)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A byte bounced through two pipes between a thread on `a` and one on `b`,
// microseconds per round trip. Across cores this is two wake-ups of an idle
// core: on a virtual machine whose idle cores halt without polling, each goes
// through the hypervisor and costs tens of microseconds, which bounds what
// any loop with a fixed number in flight can do against a server on another
// core (16 in flight: at most 16 per round trip).
double WakeRoundTripUs(int a, int b, int rounds) {
  int to[2], back[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) std::abort();
  netx::Fd to_read(to[0]), to_write(to[1]), back_read(back[0]), back_write(back[1]);
  std::thread echo([&] {
    PinTo(b);
    char c;
    while (::read(to_read.get(), &c, 1) == 1) {
      if (::write(back_write.get(), &c, 1) != 1) std::abort();
    }
  });
  PinTo(a);
  auto bounce = [&] {
    char c = 'x';
    if (::write(to_write.get(), &c, 1) != 1 || ::read(back_read.get(), &c, 1) != 1) std::abort();
  };
  for (int i = 0; i < rounds / 10; ++i) bounce();  // both threads settle on their cores
  auto started = Clock::now();
  for (int i = 0; i < rounds; ++i) bounce();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / rounds;
  to_write.Reset();  // the echo thread reads end of file and returns
  echo.join();
  return us;
}

void BM_WakeRoundTrip(benchmark::State& state) {
  if (g_sim_cpu < 0) {
    state.SkipWithError("needs two cores");
    return;
  }
  for (auto _ : state) {
    g_figures.wake_cross_us = WakeRoundTripUs(g_self_cpu, g_sim_cpu, 10'000);
    g_figures.wake_same_us = WakeRoundTripUs(g_self_cpu, g_self_cpu, 10'000);
  }
  PinTo(g_self_cpu);
  state.counters["cross_us"] = g_figures.wake_cross_us;
  state.counters["same_us"] = g_figures.wake_same_us;
}
BENCHMARK(BM_WakeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// One row of the closing table: a figure, what it is set against, their
// ratio and the goal that ratio (or the figure) must meet.
void Row(const char* what, double client, double floor, const char* unit, double ratio,
         const char* goal, bool met) {
  std::printf("%-34s %14.1f %14.1f %-9s %8.3f  %-28s %s\n", what, client, floor, unit, ratio, goal,
              met ? "met" : "NOT MET");
}

// One row per flood run, each beside the run of the same number below it.
void RunRows(const std::vector<double>& runs, const std::vector<double>& floors) {
  for (size_t i = 0; i < runs.size(); ++i) {
    double floor = i < floors.size() ? floors[i] : 0;
    std::printf("%-34s %14.1f %14.1f %-9s %8.3f  %-28s\n",
                ("  run " + std::to_string(i + 1)).c_str(), runs[i], floor, "/s",
                floor > 0 ? runs[i] / floor : 0.0, "");
  }
}

void PrintTable() {
  const Figures& f = g_figures;
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-34s %14s %14s %-9s %8s  %-28s %s\n", "figure", "client", "floor", "unit",
              "ratio", "goal", "");
  for (size_t i = 0; i < 2; ++i) {
    char what[64];
    std::snprintf(what, sizeof what, "Pings, %d threads in Send", kInFlight[i]);
    double r = ratio(f.threads_per_s[i], f.pipelined_per_s[i]);
    if (kInFlight[i] == 16) {
      Row(what, f.threads_per_s[i], f.pipelined_per_s[i], "/s", r, ">=100000/s",
          f.threads_per_s[i] >= 100000);
    } else {
      std::printf("%-34s %14.1f %14.1f %-9s %8.3f  %-28s\n", what, f.threads_per_s[i],
                  f.pipelined_per_s[i], "/s", r, "(for comparison)");
    }
  }
  if (f.wake_cross_us > 0) {
    // Column two is one core's round trip; the line below is the bound it
    // sets on 16 in flight, for client and floor alike.
    std::printf("%-34s %14.1f %14.1f %-9s %8.3f  %-28s\n", "wake-up round trip, two cores",
                f.wake_cross_us, f.wake_same_us, "us", ratio(f.wake_cross_us, f.wake_same_us),
                "(for comparison)");
    std::printf("%-34s %14.1f %14s %-9s %8s  %-28s\n", "  16 in flight at most",
                16e6 / f.wake_cross_us, "", "/s", "", "16 per round trip");
  }
  double rtt = ratio(f.client_ping_us, f.bare_ping_us);
  Row("sequential Ping RTT, one core", f.client_ping_us, f.bare_ping_us, "us", rtt, "<2x bare",
      rtt < 2.0);
  double cpu = ratio(f.client_cpu_us, f.bare_cpu_us);
  Row("sequential Ping CPU, one core", f.client_cpu_us, f.bare_cpu_us, "us", cpu, "<2x bare",
      cpu < 2.0);
  double flood = ratio(f.client_events_per_s, f.raw_events_per_s);
  Row("event flood, median", f.client_events_per_s, f.raw_events_per_s, "/s", flood, ">=1900000/s",
      f.client_events_per_s >= 1.9e6);
  RunRows(f.client_flood_runs, f.raw_flood_runs);
  double tls_flood = ratio(f.tls_events_per_s, f.client_events_per_s);
  Row("event flood over TLS, median", f.tls_events_per_s, f.client_events_per_s, "/s", tls_flood,
      ">=0.5x plain", tls_flood >= 0.5);
  RunRows(f.tls_flood_runs, f.client_flood_runs);
  double tls_rtt = ratio(f.tls_ping_us, f.plain_client_ping_us);
  Row("sequential Ping RTT over TLS", f.tls_ping_us, f.plain_client_ping_us, "us", tls_rtt,
      "<=1.5x plain", tls_rtt <= 1.5);
  Row("event flood peak RSS", f.peak_rss_mib, 8.0, "MiB", ratio(f.peak_rss_mib, 8.0), "<8 MiB",
      f.peak_rss_mib < 8.0);
}

// Takes --events=N, --pings=M and --one-core out of the arguments.
void TakeOwnFlags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--events=", 0) == 0) {
      g_events = std::stoul(arg.substr(9));
    } else if (arg.rfind("--pings=", 0) == 0) {
      g_pings = std::stoul(arg.substr(8));
    } else if (arg == "--one-core") {
      g_one_core = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  TakeOwnFlags(argc, argv);
  benchmark::Initialize(&argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<int> cpus = AllowedCpus();
  // The simulator gets a core of its own; this process, every client thread
  // included, keeps to one.
  g_cpus = cpus;
  g_self_cpu = cpus[0];
  g_sim_cpu = cpus.size() > 1 ? cpus[1] : -1;
  // Certificates for the TLS runs, made afresh by openssl.
  std::string certs = (std::filesystem::temp_directory_path() / "ami-bench-XXXXXX").string();
  if (::mkdtemp(certs.data()) == nullptr ||
      std::system(("sh " BENCH_MAKE_CERTS " " + certs).c_str()) != 0) {
    std::abort();
  }
  g_certs = certs;
  Sim sim(g_sim_cpu);
  Sim tls_sim(g_sim_cpu, {"--tls-cert", certs + "/server.pem", "--tls-key", certs + "/server.key"});
  PinTo(g_self_cpu);
  g_sim = &sim;
  g_tls_sim = &tls_sim;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  g_sim = nullptr;
  g_tls_sim = nullptr;
  std::filesystem::remove_all(certs);
  return 0;
}
