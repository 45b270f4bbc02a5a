// the daemon's metrics in Prometheus's model, read from a snapshot at each
// scrape: nothing is kept twice and nothing is counted on a hot path
// beyond the daemon state's own atomics.
//
//   stcpbx_link_up{link}                       gauge 0/1: stc (console for
//                                              bridgewatch), ami, database
//   stcpbx_link_state{link,state}              gauge, 1 for the current state
//   stcpbx_stc_frames_sent_total{type}         counter
//   stcpbx_stc_frames_failed_total{type}       counter
//   stcpbx_stc_commands_total{message_id}      counter (gateway)
//   stcpbx_alarm_reports_total{status}         counter (gateway)
//   stcpbx_ami_actions_total{action,result}    counter (gateway)
//   stcpbx_alarm_reports_failed_total{reason}  counter (gateway)
//   stcpbx_ami_reconnects_total                counter
//   stcpbx_ami_action_timeouts_total           counter
//   stcpbx_database_errors_total               counter (gateway)
//   stcpbx_log_write_failures_total            counter
//   stcpbx_bridges                             gauge (bridgewatch)
//   stcpbx_ami_tls_certificate_expiry_timestamp_seconds
//                                              gauge, 0 on a plain link
//   process_start_time_seconds                 gauge
//   stcpbx_build_info{daemon,version,commit,toolchain,build_date,features}
//                                              gauge, always 1
//   stcpbx_pair_role{role}                     gauge, 1 for the role (a pair's node)
//   stcpbx_pair_role_changed_timestamp_seconds gauge (a pair's node)
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "common/health/daemon_state.h"
#include "common/health/pair_role.h"
#include "common/metrics/build_info.h"

namespace metrics {

class SiteCollector : public prometheus::Collectable {
 public:
  // `state` lives as long as the collector.
  SiteCollector(const health::DaemonState& state, Daemon daemon, BuildInfo build);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const health::DaemonState& state_;
  const Daemon daemon_;
  const BuildInfo build_;
};

// The families of one snapshot (what Collect returns).
std::vector<prometheus::MetricFamily> Families(const health::Snapshot& s, Daemon daemon,
                                               const BuildInfo& build);

// A node of a pair: its role, and when it took it.
void AddPairRole(std::vector<prometheus::MetricFamily>& out, const health::PairRole& role);

// The text exposition format of families.
std::string Serialize(const std::vector<prometheus::MetricFamily>& families);

}  // namespace metrics
