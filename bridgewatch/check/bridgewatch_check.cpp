#include "bridgewatch/check/bridgewatch_check.h"

namespace bridgewatch::check {
namespace {

// bridgewatch's fixed console peer.
constexpr const char* kConsoleHost = "127.0.0.1";
constexpr uint16_t kConsolePort = 10601;

// The only action bridgewatch sends itself.
const std::vector<std::string_view> kActions = {"Ping"};

}  // namespace

int RunBridgewatchCheck(const std::string& config_path, std::FILE* out,
                        const ::check::Timing& timing) {
  ::check::Report report(out);
  auto config = ::check::CheckConfigFile(report, config_path);
  if (!config) return report.ExitStatus();
  ::check::CheckKeys(report, *config, ::check::AmiAndLogKeys());
  ::check::CheckPbx(report, *config, kActions, timing);
  ::check::CheckRoute(report, "console peer", kConsoleHost, kConsolePort);
  ::check::CheckLogFolders(report, *config);
  return report.ExitStatus();
}

}  // namespace bridgewatch::check
