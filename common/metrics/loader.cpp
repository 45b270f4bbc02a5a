#include "common/metrics/loader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include "common/metrics/plugin.h"

namespace metrics {

errors::Status StartListener(const ListenAddress& address, const health::Site& site, Daemon daemon,
                             const BuildInfo& build) {
  // Never closed: its threads serve until the process ends.
  void* module = ::dlopen(STCPBX_METRICS_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return errors::Fail(fmt::format("metrics module {}: {}", STCPBX_METRICS_MODULE, ::dlerror()));
  }
  auto start = reinterpret_cast<StcpbxMetricsStart>(::dlsym(module, STCPBX_METRICS_START));
  if (start == nullptr) {
    return errors::Fail(
        fmt::format("metrics module {}: no {}", STCPBX_METRICS_MODULE, STCPBX_METRICS_START));
  }
  char error[512] = {};
  if (start(&site, static_cast<int>(daemon), build.version.c_str(), build.commit.c_str(),
            build.toolchain.c_str(), address.host.c_str(), address.port, error,
            sizeof error) == nullptr) {
    return errors::Fail(error);
  }
  return {};
}

}  // namespace metrics
