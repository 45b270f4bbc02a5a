#include "common/startup/main_frame.h"

#include <signal.h>

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_ADDRESS 1
#endif
#endif
#if SANITIZED_ADDRESS
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "common/config/config.h"
#include "common/startup/build_info.h"
#include "common/startup/signal_wait.h"
#include "pkg/log/logger.h"
#include "pkg/log/startup_logging.h"

namespace startup {
namespace {

void CheckLeaks() {
#if SANITIZED_ADDRESS
  __lsan_do_leak_check();
#endif
}

}  // namespace

void initVersion(logging::EntryTemplate& log) {
  if (gitCommitCode[0] == '\0') return;
  log.Infof("git commit code: {}", gitCommitCode);
  log.Infof("build date: {}", buildDateTime);
  log.Infof("{} version: {}", toolchainLabel, toolchainVersion);
}

int Main(StartAppFunction StartApp, metrics::Daemon daemon) {
  // A reader of standard output that goes away must not end the daemon: a
  // write there fails like any other.
  ::signal(SIGPIPE, SIG_IGN);
  // A daemon has no terminal to lose; a stray hang-up must not end it
  // without its "Exiting" line (nor count as a clean stop for systemd).
  ::signal(SIGHUP, SIG_IGN);
  // The one logger of the process; every part gets it from here.
  auto& log = logging::ProcessLogger();
  initVersion(log);
  configs::ConfigPath() = "./configs/config.yaml";
  configs::DecodeConfig(log);
  configs::Config* config = configs::AppConfig();
  if (config == nullptr) return EXIT_FAILURE;
  // Whatever the file says, the level in use is Info.
  config->LogLevel = logging::Level::Info;
  auto& ops = operations::Operations::Create(daemon);
  logging::ConfigureLogging(config->LogInfoPath, config->LogErrorPath,
                            [&ops] { ops.state().LogWriteFailed(); });
  ops.StartMetrics(*config, log);
  // Never destroyed: the tasks use the parts until the process ends.
  static Owner& owner = *new Owner;
  StartApp(*config, log, ops, owner);
  const bool waited = WaitForSignal(log, {.on_waiting = [&ops] { ops.Ready(); },
                                          .beat = [&ops] { ops.signal_wait().Beat(); },
                                          .beat_period = ops.beat_period()})
                          .has_value();
  // Detached threads still run: the caller ends the process without static
  // destructors, so flush what is buffered here.
  std::fflush(stdout);
  std::fflush(stderr);
  // std::_Exit skips the leak check LeakSanitizer makes at exit: an
  // address-sanitized build makes it here, on a clean stop (a leak ends the
  // process with the sanitizer's status).
  if (waited) CheckLeaks();
  return waited ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace startup
