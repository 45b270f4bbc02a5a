#include "common/metrics/loader.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/metrics/plugin.h"

namespace metrics {
namespace {

// The folder of the running program.
std::string ProgramFolder() {
  char path[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string_view p(path, static_cast<size_t>(n));
  return std::string(p.substr(0, p.rfind('/')));
}

// Where the module is: beside the installed program in ../lib/stc-pbx, or,
// for a program still in the build tree, in this folder of the build tree.
// Opened by full name rather than through the run path: a sanitizer
// runtime that intercepts dlopen would search its own.
std::string ModulePath() {
  const std::string folder = ProgramFolder();
  const std::string_view build_programs = STCPBX_METRICS_BUILD_PROGRAMS;
  if (folder.starts_with(build_programs)) {
    return fmt::format("{}/{}", STCPBX_METRICS_BUILD_DIR, STCPBX_METRICS_MODULE);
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
