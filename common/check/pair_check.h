// --check on a node of a pair (pairVirtualAddress set): the pair's
// addresses and the STC's route from the virtual address. Without a pair
// it adds no line.
#pragma once

#include <cstdint>
#include <string>

#include "common/check/report.h"
#include "common/config/config.h"

namespace check {

// `stc_host` is the STC's fixed address, whose route must come from the
// virtual address while this node holds it.
void CheckPair(Report& report, const configs::Config& config, const std::string& stc_host,
               uint16_t stc_port);

}  // namespace check
