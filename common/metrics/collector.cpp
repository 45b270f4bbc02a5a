/*
 * Turns a snapshot of the daemon state into Prometheus metric families, built afresh on each
 * collection. Collect takes the snapshot, has Families lay out the links, frames and counters that
 * suit the daemon, and adds the pair role when a role file is set. A Builder appends each family
 * to the output vector, and samples are then added to that family. Known states, words and
 * outcomes are written even at zero, so a reader meets their series before anything has happened.
 * Serialize turns the families into text.
 */
#include "common/metrics/collector.h"

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The commands the STC sends gateway; these are always shown, so a rate
// starts from zero. Other IDs appear once one has arrived.
constexpr uint8_t kCommandIds[] = {0x02, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

// Appends to a vector it does not own, which must outlive it; the order of the Family calls is the
// order of the families in the vector.
class Builder {
 public:
  explicit Builder(std::vector<MetricFamily>& out) : out_(out) {}

  // The reference points into the output vector, so appending a further family can invalidate it.
  MetricFamily& Family(std::string name, std::string help, MetricType type) {
    out_.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
    return out_.back();
  }
  // The value goes into the member that matches the family's type: counter for a counter, gauge
  // for anything else, so a histogram would need a branch of its own.
  static void Add(MetricFamily& f, double value, Labels labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
  }
  // For a family with one sample and no labels. A double holds counts exactly up to 2^53.
  void Counter(std::string name, std::string help, uint64_t value) {
    Add(Family(std::move(name), std::move(help), MetricType::Counter), static_cast<double>(value));
  }

 private:
  std::vector<MetricFamily>& out_;
};

// One link as both link families need it: `up` feeds stcpbx_link_up, while `state` and the list of
// `states` it can take feed stcpbx_link_state.
struct LinkRow {
  const char* link;
  bool up;
  std::string_view state;
  std::vector<std::string_view> states;
};

std::vector<LinkRow> Links(const health::Snapshot& s, Daemon daemon) {
  using health::AmiState;
  using health::DbState;
  using health::StcState;
  // The same StcState is worded per daemon: kBroken is "broken" for gateway and "closed" for
  // bridgewatch. The current state and the list both use this function, so they match when
  // compared.
  auto stc_name = daemon == Daemon::kGateway ? health::StcStateName : health::ConsoleStateName;
  std::vector<std::string_view> stc_states, ami_states, db_states;
  // These lists must name the enums in full: a state left out would leave its link with no sample
  // at 1 while it is in that state.
  for (auto st : {StcState::kConnecting, StcState::kLinked, StcState::kBroken}) {
    stc_states.push_back(stc_name(st));
  }
  for (auto st :
       {AmiState::kConnecting, AmiState::kLoggedIn, AmiState::kDisconnected, AmiState::kRefused}) {
    ami_states.push_back(health::AmiStateName(st));
  }
  for (auto st : {DbState::kUnknown, DbState::kOk, DbState::kFailing}) {
    db_states.push_back(health::DbStateName(st));
  }
  std::vector<LinkRow> rows;
  rows.push_back({daemon == Daemon::kGateway ? "stc" : "console", s.stc == StcState::kLinked,
                  stc_name(s.stc), stc_states});
  rows.push_back({"ami", s.ami == AmiState::kLoggedIn, health::AmiStateName(s.ami), ami_states});
  if (daemon == Daemon::kGateway) {
    rows.push_back({"database", s.db == DbState::kOk, health::DbStateName(s.db), db_states});
  }
  return rows;
}

void AddLinks(Builder& b, const health::Snapshot& s, Daemon daemon) {
  auto rows = Links(s, daemon);
  auto& up =
      b.Family("stcpbx_link_up", "Whether the link is up (1) or not (0).", MetricType::Gauge);
  for (const auto& r : rows) Builder::Add(up, r.up ? 1 : 0, {{"link", r.link}});
  auto& state = b.Family("stcpbx_link_state",
                         "The link's current state: 1 for the state it is in, 0 for the others.",
                         MetricType::Gauge);
  for (const auto& r : rows) {
    for (auto name : r.states) {
      // The words are compared, so the state a link is in gets the 1. A client logged in to the
      // PBX gives 0, 1, 0, 0 for connecting, logged_in, disconnected and refused.
      Builder::Add(state, name == r.state ? 1 : 0,
                   {{"link", r.link}, {"state", std::string(name)}});
    }
  }
}

void AddFrames(Builder& b, const health::Snapshot& s, Daemon daemon) {
  std::vector<health::FrameType> types;
  // Heartbeats are shown for both daemons, alarm_status for gateway and console for bridgewatch,
  // so neither carries a series for the other's frames.
  if (daemon == Daemon::kGateway) {
    types = {health::FrameType::kHeartbeat, health::FrameType::kAlarmStatus};
  } else {
    types = {health::FrameType::kHeartbeat, health::FrameType::kConsole};
  }
  auto& sent = b.Family("stcpbx_stc_frames_sent_total",
                        "Frames written to the STC link, by frame type.", MetricType::Counter);
  auto& failed = b.Family("stcpbx_stc_frames_failed_total",
                          "Frames that could not be written to the STC link, by frame type.",
                          MetricType::Counter);
  for (auto t : types) {
    size_t i = static_cast<size_t>(t);
    Labels labels{{"type", std::string(health::FrameTypeName(t))}};
    Builder::Add(sent, static_cast<double>(s.frames_sent[i]), labels);
    Builder::Add(failed, static_cast<double>(s.frames_failed[i]), labels);
  }
}

void AddGatewayCounters(Builder& b, const health::Snapshot& s) {
  auto& commands = b.Family("stcpbx_stc_commands_total",
                            "Commands read from the STC, by message ID.", MetricType::Counter);
  // An int, since a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int id = 0; id < 256; ++id) {
    bool known = false;
    for (uint8_t k : kCommandIds) known = known || k == id;
    if (!known && s.commands[id] == 0) continue;
    // ID 10 becomes "0x0A": two upper-case digits, so the labels all have the same width.
    Builder::Add(commands, static_cast<double>(s.commands[id]),
                 {{"message_id", fmt::format("0x{:02X}", id)}});
  }
  auto& reports = b.Family("stcpbx_alarm_reports_total",
                           "Alarm intercom status reports made for the STC, by status word.",
                           MetricType::Counter);
  for (size_t i = 0; i < health::kAlarmStatuses.size(); ++i) {
    Builder::Add(reports, static_cast<double>(s.alarm_reports[i]),
                 {{"status", std::string(health::kAlarmStatuses[i])}});
  }
  b.Counter("stcpbx_database_errors_total", "Database statements that failed.", s.db_errors);
  auto& actions = b.Family("stcpbx_ami_actions_total",
                           "AMI actions sent, by action and outcome: ok, error (answered with an "
                           "error or not sent), timeout (no answer in time).",
                           MetricType::Counter);
  // Five actions with three outcomes each make fifteen samples, zeros included. The cast of r to
  // ActionResult relies on kActionResults matching the number of enumerators, counted from 0.
  for (size_t a = 0; a < health::kActions.size(); ++a) {
    for (size_t r = 0; r < health::kActionResults; ++r) {
      Builder::Add(actions, static_cast<double>(s.actions[a][r]),
                   {{"action", std::string(health::kActions[a])},
                    {"result",
                     std::string(health::ActionResultName(static_cast<health::ActionResult>(r)))}});
    }
  }
  auto& failed = b.Family("stcpbx_alarm_reports_failed_total",
                          "Alarm reports that could not be made, by reason: unknown_unit, "
                          "lookup_failed (database), link_down (STC link).",
                          MetricType::Counter);
  for (size_t i = 0; i < health::kReportFailures; ++i) {
    Builder::Add(failed, static_cast<double>(s.report_failures[i]),
                 {{"reason",
                   std::string(health::ReportFailureName(static_cast<health::ReportFailure>(i)))}});
  }
  auto& breaks = b.Family("stcpbx_stc_link_breaks_total",
                          "Times the STC link broke after it was open, by whether it broke soon "
                          "after opening (short) or not (long).",
                          MetricType::Counter);
  Builder::Add(breaks, static_cast<double>(s.stc_short_breaks), {{"lived", "short"}});
  // stc_breaks counts the short breaks too, so they are taken out here: 5 breaks of which 2 were
  // short give short 2 and long 3, and the two samples add up to the total.
  Builder::Add(breaks, static_cast<double>(s.stc_breaks - s.stc_short_breaks), {{"lived", "long"}});
  auto& flapping =
      b.Family("stcpbx_stc_link_flapping", "1 while STC links keep breaking soon after opening.",
               MetricType::Gauge);
  Builder::Add(flapping, s.stc_flapping ? 1 : 0);
}

}  // namespace

SiteCollector::SiteCollector(const health::DaemonState& state, Daemon daemon, BuildInfo build)
    : state_(state), daemon_(daemon), build_(std::move(build)) {}

// The snapshot and the role file are read anew on each call, so a changed role shows at the next
// one without a restart.
std::vector<MetricFamily> SiteCollector::Collect() const {
  auto families = Families(state_.Read(), daemon_, build_);
  // An empty path means no pair, and then the role families are absent rather than "unknown".
  if (!state_.pair_role_file().empty()) {
    AddPairRole(families, health::ReadPairRole(state_.pair_role_file()));
  }
  return families;
}

// A role that could not be read arrives as "unknown" with time 0, and both families are still
// written.
void AddPairRole(std::vector<MetricFamily>& out, const health::PairRole& role) {
  Builder b(out);
  auto& roles = b.Family("stcpbx_pair_role",
                         "1 for this node's role in its pair: active, standby, or unknown "
                         "(stcpbx-ha has written none).",
                         MetricType::Gauge);
  // Standby gives 0, 1, 0. The role is compared as text, so these words have to match the ones
  // ReadPairRole returns.
  for (const char* name : {"active", "standby", "unknown"}) {
    Builder::Add(roles, role.role == name ? 1 : 0, {{"role", name}});
  }
  auto& since = b.Family("stcpbx_pair_role_changed_timestamp_seconds",
                         "When this node took its role, in seconds since the Unix epoch (0 when "
                         "unknown).",
                         MetricType::Gauge);
  Builder::Add(since, static_cast<double>(role.since_seconds));
}

// Works from its arguments alone and reads neither the live state nor a file, so a hand-made
// snapshot is enough to call it.
std::vector<MetricFamily> Families(const health::Snapshot& s, Daemon daemon,
                                   const BuildInfo& build) {
  std::vector<MetricFamily> out;
  Builder b(out);
  AddLinks(b, s, daemon);
  AddFrames(b, s, daemon);
  if (daemon == Daemon::kGateway) AddGatewayCounters(b, s);
  b.Counter("stcpbx_ami_reconnects_total", "Logins to the PBX after the first one.",
            s.ami_reconnects);
  // Shown for both daemons and without an action label, unlike the "timeout" outcomes of
  // stcpbx_ami_actions_total, which gateway alone shows.
  b.Counter("stcpbx_ami_action_timeouts_total", "AMI actions whose answer did not come in time.",
            s.action_timeouts);
  b.Counter("stcpbx_log_write_failures_total", "Log lines that could not be written to a file.",
            s.log_write_failures);
  // Always there, so that the rules and the dashboard meet it on every
  // scrape; 0 says no certificate was seen (a plain link).
  auto& expiry = b.Family("stcpbx_ami_tls_certificate_expiry_timestamp_seconds",
                          "When the PBX's TLS certificate expires, since the Unix epoch, as of "
                          "the last verified handshake; 0 without one (a plain link).",
                          MetricType::Gauge);
  Builder::Add(expiry, static_cast<double>(s.ami_tls_not_after));
  if (daemon == Daemon::kBridgewatch) {
    auto& bridges =
        b.Family("stcpbx_bridges", "Bridges in the bridge registry.", MetricType::Gauge);
    Builder::Add(bridges, static_cast<double>(s.bridges));
  }
  auto& start =
      b.Family("process_start_time_seconds",
               "Start time of the process since the Unix epoch, in seconds.", MetricType::Gauge);
  Builder::Add(start, s.start_time_seconds);
  auto& info =
      b.Family("stcpbx_build_info", "Build information; the value is always 1.", MetricType::Gauge);
  // The facts are in the labels; the constant 1 lets a query join them to other series.
  Builder::Add(info, 1,
               {{"daemon", daemon == Daemon::kGateway ? "gateway" : "bridgewatch"},
                {"version", build.version},
                {"commit", build.commit},
                {"toolchain", build.toolchain},
                {"build_date", build.build_date},
                {"features", build.features}});
  return out;
}

std::string Serialize(const std::vector<MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace metrics
