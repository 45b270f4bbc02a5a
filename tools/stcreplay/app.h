// The two commands of stcreplay.
#pragma once

#include <string>
#include <vector>

namespace stcreplay {

// Exit status 0 (done, or the replay matched), 1 (the replay differed) or 2
// (bad options or an unreadable capture).
int Main(const std::vector<std::string>& args);

}  // namespace stcreplay
