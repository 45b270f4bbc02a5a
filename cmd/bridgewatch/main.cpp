#include <cstdio>
#include <cstdlib>

#include "bridgewatch/check/bridgewatch_check.h"
#include "bridgewatch/start_app.h"
#include "common/cli/options.h"
#include "common/startup/main_frame.h"

namespace {

const cli::Program kProgram{
    "bridgewatch",
    "Keeps a registry of the PBX's bridges and runs the console link to the local STC "
    "endpoint.",
    "             bridgewatch checks: the configuration; the PBX (reachable, greeting,\n"
    "             login, the actions bridgewatch sends, events); the console peer at\n"
    "             127.0.0.1:10601 (a route, and a connection opened and closed at\n"
    "             once: the peer will see it); the log folders.\n"};

int Check() {
  return bridgewatch::check::RunBridgewatchCheck("./configs/config.yaml", stdout);
}

}  // namespace

// Without arguments: the daemon. std::_Exit: detached threads are still
// running and must not meet destroyed statics.
int main(int argc, char** argv) {
  cli::Parsed parsed = cli::Parse(argc, argv);
  int status = parsed.mode == cli::Mode::kRun
                   ? startup::Main(bridgewatch::StartApp, metrics::Daemon::kBridgewatch)
                   : cli::RunMode(parsed, kProgram, Check);
  // std::_Exit need not flush stdio buffers, so output still held in them could be lost without
  // these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
