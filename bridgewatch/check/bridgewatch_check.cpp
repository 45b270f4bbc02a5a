/*
 * Checks the configuration file, its keys, the PBX, the console peer and the log folders in that
 * order, gathering all results in one report whose exit status is returned. A check that depends
 * on something that failed is reported as skipped with the reason.
 */
#include "bridgewatch/check/bridgewatch_check.h"

#include "bridgewatch/console/console_peer.h"

namespace bridgewatch::check {
namespace {

// The only action bridgewatch sends itself.
const std::vector<std::string_view> kActions = {"Ping"};

}  // namespace

int RunBridgewatchCheck(const std::string& config_path, std::FILE* out,
                        const ::check::Timing& timing) {
  ::check::Report report(out);
  auto config = ::check::CheckConfigFile(report, config_path);
  if (config) {
    const auto ami_keys = ::check::AmiKeys();
    // The AMI keys are kept apart from the full list: a wrong log or metrics key is reported but
    // does not stop the PBX check, while a wrong AMI key does.
    auto keys = ami_keys;
    const auto others = ::check::LogAndMetricsKeys();
    keys.insert(keys.end(), others.begin(), others.end());
    const auto failed = ::check::CheckKeys(report, *config, keys);
    if (auto why = ::check::FailedAmong(failed, ami_keys); why.empty()) {
      ::check::CheckPbx(report, *config, kActions, timing);
    } else {
      report.Skip("PBX", why);
    }
  } else {
    // Both are named as skipped, so the report has an entry for them even without a usable file.
    for (const char* what : {"configuration keys", "PBX"}) {
      report.Skip(what, "the configuration could not be used");
    }
  }
  // The console peer's address is compiled in: it is checked whatever the
  // file says.
  ::check::CheckPeer(report, "console peer", console::kConsoleHost, console::kConsolePort,
                     timing.connect);
  if (config) {
    ::check::CheckLogFolders(report, *config);
  } else {
    report.Skip("log folders", "the configuration could not be used");
  }
  return report.ExitStatus();
}

}  // namespace bridgewatch::check
