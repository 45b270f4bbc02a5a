// Command-line options of stcreplay.
#pragma once

#include <string>
#include <vector>

#include "tools/stcreplay/capture.h"

namespace stcreplay {

struct Options {
  std::string command;  // "show" or "run"
  std::string capture;
  Ports ports;
  std::string html;   // --html FILE
  std::string table;  // --table FILE, a SQL dump of t_extension
  double speed = 1;
  std::string build;   // --build DIR: the build holding the daemons and the simulators
  std::string source;  // the folder holding scripts/ and tests/support/
  // The programs run uses: from the build, or installed beside stcreplay.
  std::string gateway, bridgewatch, stcsim;
  bool help = false;
  bool keep = false;  // --keep-work: leave the run's folder
  // The daemons' AMI users: --ami-user, and the asteriskAMIUser of each
  // --config file.
  std::vector<std::string> ami_users;
  std::vector<std::string> configs;
  // --site ADDRESS (may be repeated): the sites of several to take together.
  std::vector<std::string> sites;
};

// Fills `out`; on a mistake returns false with `error` set.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

extern const char kUsage[];

}  // namespace stcreplay
