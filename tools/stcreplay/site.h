// The replay itself, inside a private network namespace: MariaDB with
// t_extension set up, the PBX and STC simulators in replay mode, gateway
// and bridgewatch of this build (and bridgewatch's console peer), the
// capture's timeline played, and everything the daemons did collected.
#pragma once

#include <string>
#include <vector>

#include "tools/stcreplay/capture.h"
#include "tools/stcreplay/options.h"
#include "tools/stcreplay/script.h"
#include "tools/stcreplay/table.h"

namespace stcreplay {

struct Replayed {
  double at = 0;  // on the capture's clock: anchor + elapsed * speed
  Record record;  // stream 1 for AMI, 2 for the STC
};

struct TableChange {
  double at = 0;
  std::string exten, before, after;  // row texts, "" for none
};

struct RunResult {
  std::string table_source;  // said before the run
  Rows start, end;
  std::vector<Replayed> sent;      // by the simulators: events, drops, STC commands
  std::vector<Replayed> received;  // from the daemons: actions, frames
  std::vector<TableChange> changes;
  size_t logins = 0;
  bool bridgewatch = true;  // run: the capture holds its connection
  double capture_end = 0;   // on the capture's clock: what came later is past it
  double seconds = 0;       // how long the replay took
  std::string error;        // the site could not be brought up
};

RunResult RunSite(const Options& options, const Capture& capture, const Script& script);

}  // namespace stcreplay
