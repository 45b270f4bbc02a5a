// The simulator's text commands, read from standard input or from a
// loopback control socket. Each command is one line; "event" is followed by
// the event's header lines and a blank line. Every command answers with its
// output lines, then "ok" or "error: <reason>".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/pbxsim/server.h"

namespace pbxsim {

// The command summary printed by "help" and --help.
extern const char kControlHelp[];

class Control {
 public:
  explicit Control(Server& server) : server_(server) {}

  // Runs one command. `next_line` supplies the lines that follow it (the
  // block of "event"); it returns false at the end of input.
  std::string Execute(std::string_view line, const std::function<bool(std::string&)>& next_line);

  bool quit() const { return quit_; }

 private:
  Server& server_;
  bool quit_ = false;
};

}  // namespace pbxsim
