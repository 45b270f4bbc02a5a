#include "gateway/check/gateway_check.h"

#include <fmt/format.h>

#include "common/check/pair_check.h"
#include "gateway/check/db_check.h"
#include "gateway/instance/instance_lock.h"
#include "gateway/stclink/stc_peer.h"

namespace gateway::check {
namespace {

// The actions gateway sends.
const std::vector<std::string_view> kActions = {"Originate", "Redirect", "Hangup",
                                                "CoreShowChannels", "Ping"};

// The keys of gateway alone, besides its database's.
std::vector<::check::Key> StcLinkKeys() {
  return {
      {"stcReconnectSeconds", ::check::Field(&configs::Config::StcReconnectSeconds),
       ::check::KeyKind::kOptional, ::check::RuleOf<configs::StcReconnectPeriod>,
       "(absent: the STC link is never reopened)"},
      // A pair's addresses are checked with the pair's own lines below.
      {"pairVirtualAddress", ::check::Field(&configs::Config::PairVirtualAddress),
       ::check::KeyKind::kOptional, nullptr, "(absent: no pair)"},
      {"pairPeerAddress", ::check::Field(&configs::Config::PairPeerAddress),
       ::check::KeyKind::kOptional, nullptr, "(absent: no pair)"},
  };
}

// A running gateway is no fault here: the check runs beside it, and says
// that a second one would not start.
void CheckRunningGateway(::check::Report& report) {
  if (auto holder = instance::FindHolder(); holder) {
    report.Ok(fmt::format("gateway runs on this host ({}); a second one would not start",
                          instance::Describe(*holder)));
  } else {
    report.Ok("no gateway runs on this host yet");
  }
}

}  // namespace

std::vector<::check::Key> GatewayKeys() {
  std::vector<::check::Key> keys;
  for (auto&& part :
       {::check::AmiKeys(), ::check::LogAndMetricsKeys(), DatabaseKeys(), StcLinkKeys()}) {
    keys.insert(keys.end(), part.begin(), part.end());
  }
  return keys;
}

int RunGatewayCheck(const std::string& config_path, std::FILE* out, const ::check::Timing& timing) {
  ::check::Report report(out);
  CheckRunningGateway(report);
  auto config = ::check::CheckConfigFile(report, config_path);
  if (config) {
    const auto ami_keys = ::check::AmiKeys();
    const auto db_keys = DatabaseKeys();
    const auto failed = ::check::CheckKeys(report, *config, GatewayKeys());
    if (auto why = ::check::FailedAmong(failed, db_keys); why.empty()) {
      CheckDatabase(report, *config,
                    std::chrono::duration_cast<std::chrono::seconds>(timing.connect));
    } else {
      report.Skip("database", why);
    }
    if (auto why = ::check::FailedAmong(failed, ami_keys); why.empty()) {
      ::check::CheckPbx(report, *config, kActions, timing);
    } else {
      report.Skip("PBX", why);
    }
  } else {
    for (const char* what : {"configuration keys", "database", "PBX"}) {
      report.Skip(what, "the configuration could not be used");
    }
  }
  // The STC's address is compiled in: it is checked whatever the file says.
  ::check::CheckPeer(report, "STC", stclink::kStcHost, stclink::kStcPort, timing.connect);
  if (config) ::check::CheckPair(report, *config, stclink::kStcHost, stclink::kStcPort);
  if (config) {
    ::check::CheckLogFolders(report, *config);
  } else {
    report.Skip("log folders", "the configuration could not be used");
  }
  return report.ExitStatus();
}

}  // namespace gateway::check
