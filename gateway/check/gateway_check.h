// gateway --check: everything gateway depends on, one line each.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/check/checks.h"

namespace gateway::check {

// Every key gateway reads, one row each, in the order --check shows them.
std::vector<::check::Key> GatewayKeys();

// Reads `config_path` as the daemon would; 0 when every check passes.
// Opens and closes one TCP connection to the STC. Says whether a gateway
// runs on this host (gateway/instance), which is no failure.
int RunGatewayCheck(const std::string& config_path, std::FILE* out,
                    const ::check::Timing& timing = {});

}  // namespace gateway::check
