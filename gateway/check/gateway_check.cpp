#include "gateway/check/gateway_check.h"

#include "common/check/pair_check.h"
#include "gateway/check/db_check.h"
#include "gateway/stclink/stc_peer.h"

namespace gateway::check {
namespace {

// The actions gateway sends.
const std::vector<std::string_view> kActions = {"Originate", "Redirect", "Hangup",
                                                "CoreShowChannels", "Ping"};

}  // namespace

int RunGatewayCheck(const std::string& config_path, std::FILE* out, const ::check::Timing& timing) {
  ::check::Report report(out);
  auto config = ::check::CheckConfigFile(report, config_path);
  if (config) {
    const auto ami_keys = ::check::AmiKeys();
    const auto db_keys = DatabaseKeys();
    auto keys = ami_keys;
    const auto others = ::check::LogAndMetricsKeys();
    keys.insert(keys.end(), others.begin(), others.end());
    keys.insert(keys.end(), db_keys.begin(), db_keys.end());
    const auto failed = ::check::CheckKeys(report, *config, keys);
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
