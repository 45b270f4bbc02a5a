// Idle footprint of both daemons in a whole site, with metricsListen absent
// and present: resident memory and threads once they have settled. Run:
// bench/idle/idle_bench (it enters a private network namespace by itself).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/site.h"
#include "tests/operator/operator_site.h"
#include "tests/support/mariadb_server.h"

namespace {

using namespace std::chrono_literals;

struct Footprint {
  size_t rss_kib = 0;
  size_t anon_kib = 0;  // of that, anonymous (heap, stacks, written data)
  size_t threads = 0;
};

// "RssAnon:" of /proc/PID/status, in KiB.
size_t AnonKib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %zu", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

Footprint Idle(opsite::Daemon& d) {
  // Settled threads, then a few seconds of heartbeats and pings.
  e2e::Resources r = e2e::Settled(d.pid());
  std::this_thread::sleep_for(5s);
  return {opsite::RssKib(d.pid()), AnonKib(d.pid()), r.threads};
}

// The programs measured: the build's own, or others given as
// IDLE_GATEWAY and IDLE_BRIDGEWATCH (a build to compare with).
std::string Program(const char* env, std::string built) {
  const char* other = std::getenv(env);
  return other != nullptr ? other : built;
}

void Measure(const char* label, const std::string& gateway_extra,
             const std::string& bridgewatch_extra) {
  auto pbx = e2e::StartPbx();
  e2e::StcSim stc(e2e::StcSim::Role::kStc);
  e2e::StcSim console(e2e::StcSim::Role::kConsole);
  if (!pbx || !stc.Ready() || !console.Ready()) {
    std::fprintf(stderr, "site did not start\n");
    return;
  }
  opsite::Daemon gateway(Program("IDLE_GATEWAY", e2e::GatewayPath()),
                         e2e::SiteConfig() + gateway_extra);
  opsite::Daemon bridgewatch(Program("IDLE_BRIDGEWATCH", e2e::BridgewatchPath()),
                             e2e::SiteConfig() + bridgewatch_extra);
  gateway.WaitStderr("msg=\"ami callback\"");
  bridgewatch.WaitStderr("msg=\"ami callback\"");
  Footprint gw = Idle(gateway), bw = Idle(bridgewatch);
  std::printf(
      "%-16s gateway %4.1f MiB RSS (%5zu KiB anonymous), %2zu threads; "
      "bridgewatch %4.1f MiB RSS (%5zu KiB anonymous), %2zu threads\n",
      label, gw.rss_kib / 1024.0, gw.anon_kib, gw.threads, bw.rss_kib / 1024.0, bw.anon_kib,
      bw.threads);
  console.Quit();  // the peer closes first: port 10201 is free for the next run
  gateway.Stop();
  bridgewatch.Stop();
}

}  // namespace

int main(int, char** argv) {
  if (!e2e::InPrivateNetns()) {
    std::string script = std::string(IDLE_BENCH_SOURCE_DIR) + "/scripts/in-netns.sh";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 1;
    execl(script.c_str(), script.c_str(), self, static_cast<char*>(nullptr));
    std::perror("exec in-netns.sh");
    return 1;
  }
  (void)argv;
  testsupport::MariaDbServer db;
  if (!db.Start()) return 1;
  Measure("metrics absent", "", "");
  Measure("metrics present", "metricsListen: 127.0.0.1:9464\n", "metricsListen: 127.0.0.1:9465\n");
  return 0;
}
