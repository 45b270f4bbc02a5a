// The AMI client end to end over loopback, against the pbxsim program
// running on a core of its own while this process keeps to one core:
//  - a flood of realistic events parsed and dispatched to a counting
//    listener, and the same stream through a raw splitter that only finds
//    the blank lines; resident memory is sampled during the client's flood;
//  - Ping round trips one after another through the client and through a
//    bare socket doing the same exchange, and many at once through the client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ami/client.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t g_events = 1'000'000;
size_t g_pings = 20'000;
constexpr int kConcurrency = 16;

struct Figures {
  double client_events_per_s = 0;
  double raw_events_per_s = 0;
  double peak_rss_mib = 0;
  double client_ping_us = 0;
  double bare_ping_us = 0;
  double concurrent_pings_per_s = 0;
} g_figures;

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

// The pbxsim program, driven through its standard input.
class Sim {
 public:
  explicit Sim(int cpu) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (cpu >= 0) PinTo(cpu);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(PBXSIM_PATH, PBXSIM_PATH, "--port", "0", static_cast<char*>(nullptr));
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

class NullWriter : public lfshook::Writer {
 public:
  errors::Status Write(std::string_view) override { return {}; }
};

lfshook::EntryTemplate& QuietLog() {
  static lfshook::Logger* logger = [] {
    auto* l = new lfshook::Logger();
    l->SetOutput(std::make_shared<NullWriter>());
    return l;
  }();
  static lfshook::EntryTemplate log(*logger, {{"appname", "quillon"}});
  return log;
}

ami::Settings SimSettings() {
  ami::Settings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(g_sim->port());
  s.username = "admin";
  s.secret = "s3cret";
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
    client.Subscribe(ami::kEventNotification, [this](std::vector<ami::NotificationValue>& values) {
      benchmark::DoNotOptimize(std::get<ami::Message>(values[0]).Get("Event").size());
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

void BM_FloodThroughClient(benchmark::State& state) {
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
    g_sim->Post("flood " + std::to_string(g_events));
    done.wait();
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    double cpu = ProcessCpuSeconds() - cpu_started;
    sampling = false;
    sampler.join();
    g_sim->Await();
    state.SetIterationTime(elapsed);
    client.reset();
    g_sim->WaitNoSessions();
    g_figures.client_events_per_s = static_cast<double>(g_events) / elapsed;
    g_figures.peak_rss_mib = peak;
    state.counters["events/s"] = g_figures.client_events_per_s;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["cpu_busy"] = cpu / elapsed;  // 1.0: the one core never waited
  }
}
BENCHMARK(BM_FloodThroughClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int DialSim() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_sim->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads and counts blank-line terminators until `want` of them came; the
// raw C floor of framing.
void CountTerminators(int fd, size_t want, char* buf, size_t size) {
  size_t seen = 0;
  char tail[3] = {0, 0, 0};
  while (seen < want) {
    ssize_t n = ::recv(fd, buf + 3, size - 3, 0);
    if (n <= 0) std::abort();
    std::memcpy(buf, tail, 3);  // a terminator may straddle two reads
    const char* p = buf;
    const char* end = buf + 3 + n;
    while ((p = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "\r\n\r\n", 4)))) {
      ++seen;
      p += 4;
    }
    std::memcpy(tail, end - 3, 3);
    if (end - 3 < buf + 3) std::memset(tail, 0, 3);  // never count a terminator twice
  }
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
  std::vector<char> buf(256 * 1024);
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
    g_figures.raw_events_per_s = static_cast<double>(g_events) / elapsed;
    state.counters["events/s"] = g_figures.raw_events_per_s;
  }
}
BENCHMARK(BM_FloodThroughRawSplitter)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The client and a bare socket take turns, a round of each at a time, so
// that a change in the machine's load falls on both alike.
void BM_PingSequential(benchmark::State& state) {
  auto client = ConnectedClient(nullptr);
  std::vector<char> buf(64 * 1024);
  int fd = BareSession(buf);
  constexpr size_t kRound = 250;
  for (auto _ : state) {
    double client_seconds = 0, bare_seconds = 0;
    size_t done = 0;
    for (; done < g_pings; done += kRound) {
      auto started = Clock::now();
      for (size_t i = 0; i < kRound; ++i) {
        if (!client->Send(ami::Message{{"Action", "Ping"}})) std::abort();
      }
      auto middle = Clock::now();
      for (size_t i = 0; i < kRound; ++i) {
        // The same exchange as the client's, with an ActionID of UUID length.
        char action[128];
        int n = std::snprintf(action, sizeof action, "Action:Ping\r\nActionID:%036zu\r\n\r\n", i);
        WriteAll(fd, std::string_view(action, static_cast<size_t>(n)));
        CountTerminators(fd, 1, buf.data(), buf.size());
      }
      auto finished = Clock::now();
      client_seconds += std::chrono::duration<double>(middle - started).count();
      bare_seconds += std::chrono::duration<double>(finished - middle).count();
    }
    state.SetIterationTime(client_seconds + bare_seconds);
    g_figures.client_ping_us = client_seconds / static_cast<double>(done) * 1e6;
    g_figures.bare_ping_us = bare_seconds / static_cast<double>(done) * 1e6;
    state.counters["client_us"] = g_figures.client_ping_us;
    state.counters["bare_us"] = g_figures.bare_ping_us;
    state.counters["ratio"] = g_figures.client_ping_us / g_figures.bare_ping_us;
  }
  ::close(fd);
  client.reset();
  g_sim->WaitNoSessions();
}
BENCHMARK(BM_PingSequential)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PingConcurrentClient(benchmark::State& state) {
  auto client = ConnectedClient(nullptr);
  for (auto _ : state) {
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConcurrency; ++t) {
      threads.emplace_back([&] {
        for (size_t i = 0; i < g_pings / kConcurrency; ++i) {
          if (!client->Send(ami::Message{{"Action", "Ping"}})) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(elapsed);
    g_figures.concurrent_pings_per_s =
        static_cast<double>(g_pings / kConcurrency * kConcurrency) / elapsed;
    state.counters["pings/s"] = g_figures.concurrent_pings_per_s;
  }
  client.reset();
  g_sim->WaitNoSessions();
}
BENCHMARK(BM_PingConcurrentClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Takes --events=N and --pings=M out of the arguments.
void TakeOwnFlags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--events=", 0) == 0) {
      g_events = std::stoul(arg.substr(9));
    } else if (arg.rfind("--pings=", 0) == 0) {
      g_pings = std::stoul(arg.substr(8));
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
  Sim sim(cpus.size() > 1 ? cpus[1] : -1);
  PinTo(cpus[0]);
  g_sim = &sim;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& f = g_figures;
  std::printf(
      "\nflood of %zu events: client %.0f events/s, raw splitter %.0f events/s, "
      "client at %.1f%% of the splitter; peak RSS %.2f MiB\n",
      g_events, f.client_events_per_s, f.raw_events_per_s,
      f.raw_events_per_s > 0 ? 100.0 * f.client_events_per_s / f.raw_events_per_s : 0.0,
      f.peak_rss_mib);
  std::printf(
      "sequential Ping: client %.1f us, bare socket %.1f us, ratio %.2f; "
      "%d at once through the client: %.0f pings/s\n",
      f.client_ping_us, f.bare_ping_us,
      f.bare_ping_us > 0 ? f.client_ping_us / f.bare_ping_us : 0.0, kConcurrency,
      f.concurrent_pings_per_s);
  g_sim = nullptr;
  return 0;
}
