#include <cstdio>
#include <cstdlib>

#include "common/cli/options.h"
#include "common/startup/main_frame.h"
#include "gateway/check/gateway_check.h"
#include "gateway/start_app.h"

namespace {

const cli::Program kProgram{
    "gateway", "Carries STC commands to the PBX and reports alarm intercom calls back to the STC.",
    "             gateway checks: the configuration; the database login, table\n"
    "             t_extension with its columns, SELECT and UPDATE; the PBX (reachable,\n"
    "             greeting, login, the actions gateway sends, events); the STC at\n"
    "             192.168.17.14:6090 (a route, and a connection opened and closed at\n"
    "             once: the STC will see it); the log folders.\n"};

int Check() {
  return gateway::check::RunGatewayCheck("./configs/config.yaml", stdout);
}

}  // namespace

// Without arguments: the daemon. std::_Exit: detached threads are still
// running and must not meet destroyed statics.
int main(int argc, char** argv) {
  cli::Parsed parsed = cli::Parse(argc, argv);
  int status = parsed.mode == cli::Mode::kRun
                   ? startup::Main(gateway::StartApp, metrics::Daemon::kGateway)
                   : cli::RunMode(parsed, kProgram, Check);
  // Needed before std::_Exit, which may end the process with text still in the stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
