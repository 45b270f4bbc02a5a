// The daemons' command line. Without arguments a daemon runs as always;
// the options only ask for something else instead of running.
#pragma once

#include <string>
#include <string_view>

namespace cli {

enum class Mode {
  kRun,      // no arguments
  kCheck,    // --check
  kHelp,     // --help, -h
  kVersion,  // --version
};

struct Parsed {
  Mode mode = Mode::kRun;
};

// The first argument names the mode. Any other command line runs the
// daemon as if it had none: the daemons have always ignored arguments, and
// a service started with stray ones must keep running.
Parsed Parse(int argc, const char* const* argv);

struct Program {
  std::string_view name;     // "gateway"
  std::string_view summary;  // one line
  std::string_view check;    // what --check looks at, lines of text
};

std::string Usage(const Program& program);

// "<name> <version>", then the commit, build date and toolchain lines.
std::string VersionText(std::string_view name);

// Returns the exit status for modes other than kRun: prints the usage or
// the version, or runs `check` (which returns 0 or 1).
int RunMode(const Parsed& parsed, const Program& program, int (*check)());

}  // namespace cli
