// bridgewatch --check: everything bridgewatch depends on, one line each.
#pragma once

#include <cstdio>
#include <string>

#include "common/check/checks.h"

namespace bridgewatch::check {

// Reads `config_path` as the daemon would; 0 when every check passes.
// Opens and closes one TCP connection to the console peer, which sees it.
int RunBridgewatchCheck(const std::string& config_path, std::FILE* out,
                        const ::check::Timing& timing = {});

}  // namespace bridgewatch::check
