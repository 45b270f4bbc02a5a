// The timeline page: one self-contained HTML file (its style and script
// inline, nothing fetched) with a lane each for the STC, gateway, the PBX
// and the database. Every message sits at its time; after a run the
// replayed run is drawn under the captured one and what differs is marked.
// Hovering shows a message's fields, a click its bytes; secrets are masked
// before anything is written.
#pragma once

#include <string>

#include "tools/stcreplay/capture.h"
#include "tools/stcreplay/compare.h"
#include "tools/stcreplay/site.h"

namespace stcreplay {

// run and comparison may be null (show).
bool WriteTimeline(const std::string& path, const Capture& capture, const RunResult* run,
                   const Comparison* comparison);

}  // namespace stcreplay
