// gateway --check: everything gateway depends on, one line each.
#pragma once

#include <cstdio>
#include <string>

#include "common/check/checks.h"

namespace gateway::check {

// Reads `config_path` as the daemon would; 0 when every check passes.
// Opens and closes one TCP connection to the STC.
int RunGatewayCheck(const std::string& config_path, std::FILE* out,
                    const ::check::Timing& timing = {});

}  // namespace gateway::check
