// A capture turned into what the replay needs: the PBX's recorded answers
// and login events, and one timeline of what the PBX and the STC sent on
// their own (events, dropped connections, STC commands), each step with
// the logins or STC connections that had happened before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pbxsim/replay.h"
#include "tools/stcreplay/capture.h"

namespace stcreplay {

struct Step {
  // kConsoleSend: bytes the console peer sent bridgewatch; kConsoleType: a
  // line bridgewatch sent its console peer, typed on its standard input.
  enum Kind { kEvent, kDrop, kStcSend, kStcDrop, kConsoleSend, kConsoleType };
  Kind kind = kEvent;
  double at = 0;  // capture time
  pbxsim::Headers event;
  std::vector<uint8_t> bytes;  // kStcSend
  // The logins and, for kStcSend and kStcDrop, the STC connections the
  // capture had before the step.
  size_t logins = 0;           // AMI logins before it, in the capture
  size_t stc_connections = 0;  // STC connections opened before it
  // How long after the last login before it the step came in the capture
  // (a large value when none came before it in the capture).
  double after_login = 1e9;
  size_t record = 0;  // index into Capture::records of its message (not kDrop)
};

struct Script {
  pbxsim::ReplayScript pbx;
  std::vector<Step> steps;  // by time
  // The first Login's capture time: the replay's zero. A capture without
  // one starts at its first packet, once the daemons have logged in.
  double anchor = 0;
  bool login_captured = false;
  double end = 0;  // the last message's capture time
  // Logins in all, those before the capture counted: one for each AMI
  // connection that was open when it began.
  size_t logins = 0;
  size_t logins_before = 0;
};

Script MakeScript(const Capture& capture);

// The headers of a message, a repeated header as repeated lines.
pbxsim::Headers HeadersOf(const ami::Message& m);

}  // namespace stcreplay
