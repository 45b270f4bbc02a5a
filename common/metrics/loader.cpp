#include "common/metrics/loader.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/metrics/plugin.h"

namespace metrics {
namespace {

// The running program's full name.
std::string ProgramPath() {
  char path[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./program";
  return std::string(path, static_cast<size_t>(n));
}

// Where the module is: beside the installed program in ../lib/stc-pbx, or,
// for a program still in the build tree (<build>/cmd/<daemon>/<daemon>), in
// that tree's folder of the module. Both are found from the program's own
// name, so that no build path is compiled into a shipped program.
// Opened by full name rather than through the run path: a sanitizer
// runtime that intercepts dlopen would search its own.
std::string ModulePath() {
  const std::string program = ProgramPath();
  const std::string_view folder = std::string_view(program).substr(0, program.rfind('/'));
  const std::string_view name = std::string_view(program).substr(program.rfind('/') + 1);
  if (folder.ends_with(fmt::format("/{}/{}", STCPBX_METRICS_BUILD_PROGRAMS, name))) {
    return fmt::format("{}/{}/{}", folder, STCPBX_METRICS_BUILD_MODULE_DIR, STCPBX_METRICS_MODULE);
  }
  return fmt::format("{}/../lib/stc-pbx/{}", folder, STCPBX_METRICS_MODULE);
}

}  // namespace

errors::Status StartListener(const ListenAddress& address, const health::DaemonState& state,
                             Daemon daemon, const BuildInfo& build) {
  // Never closed: its threads serve until the process ends.
  void* module = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return errors::Fail(fmt::format("metrics module: {}", ::dlerror()));
  }
  auto start = reinterpret_cast<StcpbxMetricsStart>(::dlsym(module, STCPBX_METRICS_START));
  if (start == nullptr) {
    return errors::Fail(
        fmt::format("metrics module {}: no {}", STCPBX_METRICS_MODULE, STCPBX_METRICS_START));
  }
  char error[512] = {};
  if (start(&state, static_cast<int>(daemon), build.version.c_str(), build.commit.c_str(),
            build.toolchain.c_str(), address.host.c_str(), address.port, error,
            sizeof error) == nullptr) {
    return errors::Fail(error);
  }
  return {};
}

}  // namespace metrics
