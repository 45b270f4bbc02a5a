// stcpbx-ha: keepalived's notify FIFO to the active node's target. See
// --help.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ha/fifo_reader.h"
#include "ha/options.h"

namespace {

// One write per line, within PIPE_BUF, so lines never interleave in the
// journal; a longer one is cut.
void PrintLine(const std::string& line) {
  char out[1024];
  int n = std::snprintf(out, sizeof out, "stcpbx-ha: %s\n", line.c_str());
  if (n <= 0) return;
  size_t size = std::min(static_cast<size_t>(n), sizeof out - 1);
  if (size == sizeof out - 1) out[size - 1] = '\n';
  (void)!::write(STDERR_FILENO, out, size);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ha::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    PrintLine(options.error().message() + " (see --help)");
    return 2;
  }
  if (options->help) {
    std::fputs(ha::kHelp, stdout);
    return 0;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  netx::Fd signals(::signalfd(-1, &mask, SFD_CLOEXEC));

  ha::TargetControl target(options->systemctl);
  ha::FifoReader reader(options->reader, target, PrintLine);
  if (auto opened = reader.Open(); !opened) {
    PrintLine(opened.error().message());
    return 1;
  }
  PrintLine("reading " + options->reader.fifo);
  if (auto ran = reader.Run(signals.get()); !ran) {
    PrintLine(ran.error().message());
    return 1;
  }
  return 0;
}
