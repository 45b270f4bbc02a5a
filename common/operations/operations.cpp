#include "common/operations/operations.h"

#include <algorithm>

#include "common/health/pair_role.h"
#include "common/health/status_text.h"
#include "common/metrics/listen.h"
#include "common/metrics/listener.h"
#include "common/startup/build_info.h"

namespace operations {

metrics::BuildInfo CurrentBuild() {
  return {startup::packageVersion, std::string(startup::gitCommitCode) + startup::gitTreeState,
          std::string(startup::toolchainLabel) + " " + startup::toolchainVersion,
          startup::buildDateTime, startup::kFeatures};
}

Operations::Operations(metrics::Daemon daemon, sdnotify::Notifier notifier)
    : daemon_(daemon), notifier_(std::move(notifier)) {
  // Reads the member, since the parameter of nearly the same name has already been moved from.
  auto limit = health::BusyLimit(notifier_);
  ami_events_ = &monitor_.Register("AMI event task", limit);
  // The signal wait beats at beat_period() while a watchdog watches;
  // missing a few beats in a row is stuck.
  auto beats = notifier_.watchdog_interval() ? limit : std::chrono::milliseconds(0);
  signal_wait_ = &monitor_.Register("signal wait", limit, beats);
}

Operations& Operations::Create(metrics::Daemon daemon) {
  return *new Operations(daemon, sdnotify::Notifier::FromEnvironment());
}

void Operations::StartMetrics(const configs::Config& config, logging::EntryTemplate& log) {
  // A node of a pair shows its role in the status line and the metrics.
  if (!config.PairVirtualAddress.empty()) state_.SetPairRoleFile(health::kPairRoleFile);
  if (config.MetricsListen.empty()) return;
  auto address = metrics::ParseListen(config.MetricsListen);
  if (!address) {
    log.Errorf("metrics off: {}", address.error().message());
    return;
  }
  if (auto started = metrics::StartListener(*address, state_, daemon_, CurrentBuild()); !started) {
    log.Errorf("metrics off: {}", started.error().message());
    return;
  }
  log.Infof("metrics on http://{}/metrics", address->Text());
}

std::chrono::milliseconds Operations::beat_period() const {
  if (!notifier_.watchdog_interval()) return std::chrono::milliseconds(0);
  // Four beats fit in one limit, so 1000 ms gives 250 ms. The 1 ms floor matters for limits under
  // 4 ms: integer division would give zero, which WaitForSignal takes as no beating.
  return std::max(std::chrono::milliseconds(1), health::BusyLimit(notifier_) / 4);
}

void Operations::Ready() {
  notifier_.Ready();
  health::StatusLine line =
      daemon_ == metrics::Daemon::kGateway ? health::GatewayStatus : health::BridgewatchStatus;
  if (const std::string& file = state_.pair_role_file(); !file.empty()) {
    line = [line, file](const health::Snapshot& s) {
      return line(s) + " · " + health::PairRoleText(health::ReadPairRole(file));
    };
  }
  health::StartSupervisor(notifier_, state_, std::move(line), monitor_);
}

}  // namespace operations
