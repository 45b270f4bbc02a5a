#include "gateway/check/gateway_check.h"

#include "gateway/check/db_check.h"

namespace gateway::check {
namespace {

// gateway's fixed STC peer.
constexpr const char* kStcHost = "192.168.17.14";
constexpr uint16_t kStcPort = 6090;

// The actions gateway sends.
const std::vector<std::string_view> kActions = {"Originate", "Redirect", "Hangup",
                                                "CoreShowChannels", "Ping"};

}  // namespace

int RunGatewayCheck(const std::string& config_path, std::FILE* out, const ::check::Timing& timing) {
  ::check::Report report(out);
  auto config = ::check::CheckConfigFile(report, config_path);
  if (!config) return report.ExitStatus();
  auto keys = ::check::AmiAndLogKeys();
  auto db_keys = DatabaseKeys();
  keys.insert(keys.end(), db_keys.begin(), db_keys.end());
  ::check::CheckKeys(report, *config, keys);
  CheckDatabase(report, *config, std::chrono::duration_cast<std::chrono::seconds>(timing.connect));
  ::check::CheckPbx(report, *config, kActions, timing);
  ::check::CheckRoute(report, "STC", kStcHost, kStcPort);
  ::check::CheckConnect(report, "STC", kStcHost, kStcPort, timing.connect);
  ::check::CheckLogFolders(report, *config);
  return report.ExitStatus();
}

}  // namespace gateway::check
