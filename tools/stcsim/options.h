// Command-line options of stcsim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "tools/stcsim/commands.h"

namespace stcsim {

struct Options {
  Mode mode = Mode::kStc;
  std::string host;    // empty: the mode's default
  int port = -1;       // -1: the mode's default
  std::string script;  // file of commands, or empty
  bool read_stdin = true;
  bool once = false;
  bool time = false;
  bool help = false;
  // Keeps every connection that arrives instead of one at a time, and
  // counts them: the links a pair of gateways holds open at once.
  bool all_links = false;
  int rcvbuf = 0;                     // SO_RCVBUF of the peer's socket; 0 keeps the system's
  std::vector<std::string> commands;  // from the arguments, after the script
};

errors::Result<Options> ParseOptions(const std::vector<std::string>& args);

extern const char kHelp[];

}  // namespace stcsim
