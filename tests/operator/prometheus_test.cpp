// A real Prometheus server (Debian's prometheus) scrapes both daemons on
// loopback in the test's own network namespace; promtool checks what they
// serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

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

TEST(PrometheusTest, ScrapesBothDaemonsAndSeesACounterMove) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  if (::access(kPrometheusPath, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  MariaDbServer db;
  ASSERT_TRUE(db.Start());
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  StcSim stc(StcSim::Role::kStc);
  StcSim console(StcSim::Role::kConsole);
  // The PBX and both simulators must be up before the daemons start, so that the first connection
  // attempts find their peers.
  ASSERT_TRUE(stc.Ready());
  ASSERT_TRUE(console.Ready());
  Daemon gateway(e2e::GatewayPath(), WithMetrics(kGatewayMetrics));
  Daemon bridgewatch(e2e::BridgewatchPath(), WithMetrics(kBridgewatchMetrics));
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  ASSERT_TRUE(bridgewatch.WaitStderr("msg=\"ami callback\"")) << bridgewatch.Stderr();

  // Holds the Prometheus configuration, its storage and the promtool input; declared before the
  // server, so it is removed only after that process is gone.
  testenv::TempDir dir;
  // The one-second scrape interval lets the polls below see a change soon after a daemon reports
  // it. The targets repeat the two metrics port constants by hand and must change with them.
  std::string config = dir.Write("prometheus.yml",
                                 "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "scrape_configs:\n"
                                 "  - job_name: stcpbx\n"
                                 "    static_configs:\n"
                                 "      - targets: ['127.0.0.1:9464', '127.0.0.1:9465']\n");
  testproc::Options options;
  options.argv = {kPrometheusPath, "--config.file=" + config,
                  "--storage.tsdb.path=" + dir.path() + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheus)};
  testproc::ChildProcess prometheus(options);

  // up is 1 for each target whose last scrape succeeded, so "2" means that both daemons were
  // scraped. The queries after this rely on stored samples.
  ASSERT_TRUE(e2e::WaitUntil([] { return Query("sum(up{job=\"stcpbx\"})") == "2"; }, 60s))
      << prometheus.Stderr();
  EXPECT_EQ(Query("stcpbx_link_up{link=\"stc\"}"), "1");
  EXPECT_EQ(Query("stcpbx_link_up{link=\"console\"}"), "1");
  EXPECT_EQ(Query("stcpbx_link_up{link=\"database\"}"), "1");
  EXPECT_EQ(Query("count(stcpbx_build_info)"), "2");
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

  // Reads each daemon directly, since Prometheus may accept text that promtool complains about.
  // Status 0 and empty output together mean no errors and no lint warnings.
  for (uint16_t port : {kGatewayMetrics, kBridgewatchMetrics}) {
    std::string reply = HttpGet(port, "/metrics");
    EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain; charset=utf-8"));
    auto [status, said] = Promtool(Body(reply), dir.path());
    EXPECT_EQ(status, 0) << said << Body(reply);
    EXPECT_EQ(said, "") << Body(reply);
  }
  prometheus.Signal(SIGTERM);
  prometheus.Wait(20s);
  EXPECT_TRUE(gateway.Stop()) << gateway.Stderr();
  EXPECT_TRUE(bridgewatch.Stop()) << bridgewatch.Stderr();
}

}  // namespace
}  // namespace opsite
