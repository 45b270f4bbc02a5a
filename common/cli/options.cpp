/*
 * Turns the command line into a mode and serves the modes that print or check instead of running
 * the daemon. Parse looks at one argument only, and RunMode acts on its result, taking its text
 * from Usage and VersionText or its status from the caller's check function. The build facts come
 * from constants in the startup namespace.
 */
#include "common/cli/options.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/startup/build_info.h"

namespace cli {

Parsed Parse(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  std::string_view arg = argv[1];
  if (arg == "--check") return {Mode::kCheck};
  if (arg == "--help" || arg == "-h") return {Mode::kHelp};
  if (arg == "--version") return {Mode::kVersion};
  return {};
}

// The check text goes in as it stands, directly before the --help line, so it has to end with a
// newline of its own.
std::string Usage(const Program& p) {
  return fmt::format(
      "usage: {0} [--check | --help | --version]\n"
      "{1}\n"
      "\n"
      "Started without arguments, in a working directory that holds\n"
      "configs/config.yaml, it runs until SIGINT or SIGTERM.\n"
      "\n"
      "  --check    check the configuration and every dependency, one line each:\n"
      "             \"ok   <what>\" or \"FAIL <what>: <reason> — <what to do>\";\n"
      "             \"skip <what>: <why>\" where it needs a check that failed;\n"
      "             exit status 0 when all pass, 1 otherwise. Secrets are never shown.\n"
      "{2}"
      "  --help     this text\n"
      "  --version  the build information\n",
      p.name, p.summary, p.check);
}

std::string VersionText(std::string_view name) {
  // The first line is what scripts read; the others say what the binary is.
  std::string text = fmt::format("{} {}\n", name, startup::packageVersion);
  text += fmt::format("package version: {}\n", startup::packageVersion);
  // An empty commit code means the build had no git data; the line is still printed with a reason,
  // so the number of lines stays the same.
  if (startup::gitCommitCode[0] != '\0') {
    text += fmt::format("git commit code: {}{}\n", startup::gitCommitCode, startup::gitTreeState);
  } else {
    text += "git commit code: none (not built from a git checkout)\n";
  }
  text += fmt::format("build date: {}\n", startup::buildDateTime[0] != '\0'
                                              ? startup::buildDateTime
                                              : "none (no SOURCE_DATE_EPOCH, no commit)");
  text += fmt::format("{} version: {}\n", startup::toolchainLabel, startup::toolchainVersion);
  text += fmt::format("features: {}\n", startup::kFeatures);
  return text;
}

// For kRun this prints nothing and returns 0, the same value as a successful --help. The caller
// must look at the mode itself to know whether to go on and run the daemon.
int RunMode(const Parsed& parsed, const Program& program, int (*check)()) {
  switch (parsed.mode) {
    case Mode::kRun:
      return 0;
    case Mode::kCheck:
      return check();
    case Mode::kHelp:
      std::fputs(Usage(program).c_str(), stdout);
      return 0;
    case Mode::kVersion:
      std::fputs(VersionText(program.name).c_str(), stdout);
      return 0;
  }
  return 0;
}

}  // namespace cli
