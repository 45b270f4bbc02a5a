// A real Prometheus server (Debian's prometheus) scrapes both daemons on
// loopback in the test's own network namespace; promtool checks what they
// serve.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>

#include "tests/operator/operator_site.h"

namespace opsite {
namespace {

using e2e::StcSim;
using ::testing::HasSubstr;
using testsupport::MariaDbServer;

constexpr uint16_t kGatewayMetrics = 9464;
constexpr uint16_t kBridgewatchMetrics = 9465;
constexpr uint16_t kPrometheus = 9090;
constexpr const char* kPrometheusPath = "/usr/bin/prometheus";
constexpr const char* kPromtoolPath = "/usr/bin/promtool";

// The key is glued straight onto the site's YAML, so that text has to end with a newline.
std::string WithMetrics(uint16_t port) {
  return e2e::SiteConfig() + "metricsListen: 127.0.0.1:" + std::to_string(port) + "\n";
}

// The value of the first sample of an instant query, or "" while none.
std::string Query(const std::string& expr) {
  std::string path = "/api/v1/query?query=";
  // The unsigned type keeps isalnum defined for bytes above 127 and keeps %02X at two digits,
  // which is what fits in hex[4] with the percent sign and the NUL.
  for (unsigned char c : expr) {
    if (std::isalnum(c) || c == '_') {
      path.push_back(static_cast<char>(c));
    } else {
      // A brace becomes %7B and a quote %22, so label selectors survive the request line.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      path += hex;
    }
  }
  std::string body = Body(HttpGet(kPrometheus, path));
  std::smatch m;
  // Picks the second element of the pair: "value":[1700000000.5,"2"] gives 2. An empty result has
  // no such pair, so callers see "" and can keep polling.
  static const std::regex value("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]");
  return std::regex_search(body, m, value) ? m[1].str() : "";
}

// promtool's verdict on a scrape: its exit status and what it said.
std::pair<int, std::string> Promtool(const std::string& exposition, const std::string& dir) {
  std::string file = dir + "/scrape.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fwrite(exposition.data(), 1, exposition.size(), f);
  std::fclose(f);
  // Lint messages may come on either stream, so stderr is merged into the captured text. The file
  // is overwritten by the next call with the same folder.
  std::string cmd = std::string(kPromtoolPath) + " check metrics < " + file + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // -1 stands for an end other than a normal exit, so it can't be mistaken for promtool's own
  // status.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A Prometheus server scraping `targets` every second, with a one-second
// time-out, and evaluating the shipped alert rules every second.
class Prometheus {
 public:
  Prometheus(const testenv::TempDir& dir, const std::string& targets) {
    std::string rules =
        std::string(std::getenv("SOURCE_DIR")) + "/deploy/prometheus/stcpbx-rules.yml";
    std::string config = dir.Write("prometheus.yml",
                                   "global:\n"
                                   "  scrape_interval: 1s\n"
                                   "  scrape_timeout: 1s\n"
                                   "  evaluation_interval: 1s\n"
                                   "rule_files: ['" +
                                       rules +
                                       "']\n"
                                       "scrape_configs:\n"
                                       "  - job_name: stcpbx\n"
                                       "    static_configs:\n"
                                       "      - targets: [" +
                                       targets + "]\n");
    testproc::Options options;
    options.argv = {kPrometheusPath, "--config.file=" + config,
                    "--storage.tsdb.path=" + dir.path() + "/data",
                    "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheus)};
    process_ = std::make_unique<testproc::ChildProcess>(options);
  }
  ~Prometheus() {
    process_->Signal(SIGTERM);
    process_->Wait(20s);
  }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  std::unique_ptr<testproc::ChildProcess> process_;
};

// A real scrape's samples: each family's label sets, label names and
// values as the exposition text shows them ("a=\"x\",b=\"y\"").
struct Scrape {
  std::map<std::string, std::set<std::string>> labels;  // by family (sample name)
  void Add(const std::string& exposition) {
    static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([^}]*)\})? \S+$)");
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!line.starts_with("#") && std::regex_match(line, m, sample)) {
        labels[m[1].str()].insert(m[3].str());
      }
    }
  }
};

std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(std::getenv("SOURCE_DIR")) + "/" + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The metric names in a text: stcpbx_* and process_*.
std::set<std::string> MetricNames(const std::string& text) {
  static const std::regex name(R"(\b(stcpbx_[a-z_]+|process_[a-z_]+)\b)");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The names that the shipped alert rules and dashboard use are all in the
// daemons' real scrapes, and every stcpbx_* family of those scrapes is used
// by some alert or panel. The series that promtool's tests of both feed in
// are shaped like the scrapes: each name with a label set a scrape shows
// (job and instance aside; the build facts are this build's own).
void ExpectNamesClosedBothWays(const Scrape& scrape) {
  std::string rules = ReadSource("deploy/prometheus/stcpbx-rules.yml");
  std::string exprs;
  static const std::regex expr_line(R"re("expr": "((?:[^"\\]|\\.)*)")re");
  std::string dashboard = ReadSource("deploy/grafana/stcpbx.json");
  for (std::sregex_iterator it(dashboard.begin(), dashboard.end(), expr_line), end; it != end;
       ++it) {
    exprs += (*it)[1].str() + "\n";
  }
  ASSERT_FALSE(exprs.empty());
  // Only the rules' expressions, not their texts.
  std::string rule_exprs;
  {
    std::istringstream in(rules);
    static const std::regex key(R"(^\s*-? ?[a-z_]+:)");
    bool in_expr = false;
    for (std::string line; std::getline(in, line);) {
      if (line.find("expr:") != std::string::npos) {
        in_expr = true;
      } else if (std::regex_search(line, key)) {
        in_expr = false;
      }
      if (in_expr) rule_exprs += line + "\n";
    }
  }
  std::set<std::string> used = MetricNames(exprs);
  for (const auto& n : MetricNames(rule_exprs)) used.insert(n);
  for (const auto& n : used) EXPECT_EQ(scrape.labels.count(n), 1u) << n << ": not in a real scrape";
  for (const auto& [family, sets] : scrape.labels) {
    if (family.starts_with("stcpbx_")) EXPECT_EQ(used.count(family), 1u) << family << ": unused";
  }

  static const std::regex series(R"(- series: '([a-z_]+)\{([^}]*)\}')");
  static const std::regex common(R"((job|instance)="[^"]*",?)");
  for (const char* file : {"tests/grafana/dashboard_test.yml", "tests/prometheus/rules_test.yml"}) {
    std::string text = ReadSource(file);
    size_t seen = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), series), end; it != end; ++it, ++seen) {
      const std::string name = (*it)[1].str();
      if (name == "up") continue;  // Prometheus's own
      std::string labels = std::regex_replace((*it)[2].str(), common, "");
      if (labels.ends_with(',')) labels.pop_back();
      auto sets = scrape.labels.find(name);
      ASSERT_NE(sets, scrape.labels.end()) << file << ": " << name << " is in no scrape";
      if (name == "stcpbx_build_info") continue;
      EXPECT_EQ(sets->second.count(labels), 1u)
          << file << ": " << name << "{" << labels << "} is not a sample of a scrape";
    }
    EXPECT_GT(seen, 0u) << file;
  }
}

TEST(PrometheusTest, ScrapesBothDaemonsAndSeesACounterMove) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  if (::access(kPrometheusPath, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  MariaDbServer db;
  ASSERT_TRUE(db.Start());
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  StcSim stc(StcSim::Role::kStc);
  StcSim console(StcSim::Role::kConsole);
  ASSERT_TRUE(stc.Ready());
  ASSERT_TRUE(console.Ready());
  Daemon gateway(e2e::GatewayPath(), WithMetrics(kGatewayMetrics));
  Daemon bridgewatch(e2e::BridgewatchPath(), WithMetrics(kBridgewatchMetrics));
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  ASSERT_TRUE(bridgewatch.WaitStderr("msg=\"ami callback\"")) << bridgewatch.Stderr();

  testenv::TempDir dir;
  Prometheus prometheus(dir, "'127.0.0.1:9464', '127.0.0.1:9465'");

  ASSERT_TRUE(e2e::WaitUntil([] { return Query("sum(up{job=\"stcpbx\"})") == "2"; }, 60s))
      << prometheus.Stderr();
  EXPECT_EQ(Query("stcpbx_link_up{link=\"stc\"}"), "1");
  EXPECT_EQ(Query("stcpbx_link_up{link=\"console\"}"), "1");
  EXPECT_EQ(Query("stcpbx_link_up{link=\"database\"}"), "1");
  EXPECT_EQ(Query("count(stcpbx_build_info)"), "2");
  // The shipped rules on live metrics: both daemons have just started, and
  // nothing critical fires on a healthy site.
  EXPECT_TRUE(e2e::WaitUntil(
      [] {
        return Query(R"(count(ALERTS{alertname="StcPbxDaemonRestarted",alertstate="firing"}))") ==
               "2";
      },
      20s));
  EXPECT_EQ(Query(R"(count(ALERTS{severity="critical"}))"), "");
  // Both daemons beat every 2 seconds.
  EXPECT_TRUE(e2e::WaitUntil(
      [] { return Query("count(stcpbx_stc_frames_sent_total{type=\"heartbeat\"} > 0)") == "2"; },
      20s));

  // The PBX drops both connections: both log in again, and the reconnect
  // counter moves from 0 to 1 in what Prometheus stored.
  EXPECT_EQ(Query("sum(stcpbx_ami_reconnects_total)"), "0");
  pbx->Drop();
  ASSERT_TRUE(e2e::WaitUntil([] { return Query("sum(stcpbx_ami_reconnects_total)") == "2"; }, 30s))
      << gateway.Stderr();

  Scrape scrape;
  for (uint16_t port : {kGatewayMetrics, kBridgewatchMetrics}) {
    std::string reply = HttpGet(port, "/metrics");
    EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain; charset=utf-8"));
    auto [status, said] = Promtool(Body(reply), dir.path());
    EXPECT_EQ(status, 0) << said << Body(reply);
    EXPECT_EQ(said, "") << Body(reply);
    scrape.Add(Body(reply));
  }
  ExpectNamesClosedBothWays(scrape);
  EXPECT_TRUE(gateway.Stop()) << gateway.Stderr();
  EXPECT_TRUE(bridgewatch.Stop()) << bridgewatch.Stderr();
}

int DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that hold the metrics listener: `idle` connect and never send;
// `slow` send a request one byte every 100 ms, and connect again whenever
// the daemon closes theirs.
class HostileClients {
 public:
  HostileClients(uint16_t port, size_t idle, size_t slow) : port_(port) {
    for (size_t i = 0; i < idle; ++i) idle_.push_back(DialLoopback(port));
    slow_.resize(slow, -1);
    trickle_ = std::jthread([this](std::stop_token stop) { Trickle(stop); });
  }
  ~HostileClients() {
    trickle_.request_stop();
    trickle_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : slow_) ::close(fd);
  }
  // Idle connections the kernel took (connect succeeded).
  size_t idle_held() const {
    return std::count_if(idle_.begin(), idle_.end(), [](int fd) { return fd >= 0; });
  }

 private:
  void Trickle(const std::stop_token& stop) {
    static constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<size_t> sent(slow_.size(), 0);
    while (!stop.stop_requested()) {
      for (size_t i = 0; i < slow_.size(); ++i) {
        if (slow_[i] < 0 || sent[i] == kRequest.size()) {
          if (slow_[i] >= 0) ::close(slow_[i]);
          slow_[i] = DialLoopback(port_);
          sent[i] = 0;
        }
        if (::send(slow_[i], kRequest.data() + sent[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 &&
            sent[i] + 1 < kRequest.size()) {
          ++sent[i];  // the last byte is never sent: the request never ends
        } else if (sent[i] + 1 < kRequest.size()) {
          ::close(slow_[i]);
          slow_[i] = -1;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const uint16_t port_;
  std::vector<int> idle_;
  std::vector<int> slow_;
  std::jthread trickle_;
};

// While 1,000 idle and 50 slow clients hold the listener, every scrape is
// answered within a second, by hand and by Prometheus; the daemon's
// threads and descriptors stay within the listener's bounds, and its
// heartbeats go on.
TEST(PrometheusTest, ScrapesGetThroughHeldAndSlowClients) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 1200) GTEST_SKIP() << "needs 1,200 descriptors, the hard limit is lower";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  StcSim console(StcSim::Role::kConsole);
  ASSERT_TRUE(console.Ready());
  Daemon bridgewatch(e2e::BridgewatchPath(), WithMetrics(kBridgewatchMetrics));
  ASSERT_TRUE(bridgewatch.WaitStderr("msg=\"ami callback\"")) << bridgewatch.Stderr();
  ASSERT_FALSE(Body(HttpGet(kBridgewatchMetrics, "/metrics")).empty());
  const e2e::Resources before = e2e::Settled(bridgewatch.pid());
  const size_t rss_before = RssKib(bridgewatch.pid());

  HostileClients hostile(kBridgewatchMetrics, 1000, 50);
  ASSERT_EQ(hostile.idle_held(), 1000u);
  const size_t beats = console.Count("recv console-heartbeat");
  std::this_thread::sleep_for(4s);  // past the request time-out: slow clients come back
  double worst_ms = 0;
  for (int i = 0; i < 10; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = HttpGet(kBridgewatchMetrics, "/metrics");
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_THAT(Body(reply), HasSubstr("\nstcpbx_bridges 0\n")) << i;
    EXPECT_LT(ms, 1000) << i;
    worst_ms = std::max(worst_ms, ms);
    std::this_thread::sleep_for(300ms);
  }
  auto held = e2e::ResourcesOf(bridgewatch.pid());
  ASSERT_TRUE(held);
  // civetweb's workers start with the listener; held connections take at
  // most one descriptor per worker and queue place (64 + 32).
  EXPECT_EQ(held->threads, before.threads);
  EXPECT_LE(held->fds, before.fds + 96) << e2e::ToString(*held);
  EXPECT_LE(RssKib(bridgewatch.pid()), rss_before + 8 * 1024);
  std::printf(
      "held 1000 idle + 50 slow: worst scrape %.1f ms; threads %zu -> %zu, "
      "descriptors %zu -> %zu, RSS %zu -> %zu KiB\n",
      worst_ms, before.threads, held->threads, before.fds, held->fds, rss_before,
      RssKib(bridgewatch.pid()));

  const bool have_prometheus = ::access(kPrometheusPath, X_OK) == 0;
  if (have_prometheus) {
    testenv::TempDir dir;
    Prometheus prometheus(dir, "'127.0.0.1:9465'");
    ASSERT_TRUE(e2e::WaitUntil([] { return Query("up{job=\"stcpbx\"}") == "1"; }, 60s))
        << prometheus.Stderr();
    std::this_thread::sleep_for(6s);
    // Every scrape of the last 5 seconds went through, within its time-out.
    EXPECT_EQ(Query("count_over_time(up{job=\"stcpbx\"}[5s])"),
              Query("sum_over_time(up{job=\"stcpbx\"}[5s])"));
    EXPECT_EQ(Query("min_over_time(up{job=\"stcpbx\"}[5s])"), "1");
    std::printf("Prometheus: longest scrape of the last 5 s %s s\n",
                Query("max_over_time(scrape_duration_seconds{job=\"stcpbx\"}[5s])").c_str());
  }
  // Heartbeats every 2 seconds throughout.
  EXPECT_GE(console.Count("recv console-heartbeat"), beats + 2);
  EXPECT_TRUE(bridgewatch.Stop()) << bridgewatch.Stderr();
  if (!have_prometheus) {
    GTEST_SKIP() << "prometheus is not installed (" << kPrometheusPath
                 << "): the scrapes were made by hand only, not by a real Prometheus";
  }
}

}  // namespace
}  // namespace opsite
