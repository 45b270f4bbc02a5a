// A realistic event load: the call events seen in the captures (channel
// creation, dialplan steps, variables, dialling, bridging, hang-up), each
// between 300 and 900 bytes, about 450 on average, all without ActionID.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pbxsim {

struct FloodCycle {
  std::string bytes;         // the events back to back, wire form
  std::vector<size_t> ends;  // offset just past each event
};

// One repeatable cycle of `calls` simulated calls; a flood sends it over and
// over. The same arguments always give the same bytes.
FloodCycle BuildFloodCycle(size_t calls = 64);

}  // namespace pbxsim
