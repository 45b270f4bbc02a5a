// gateway's database as its login sees it: the login, table t_extension
// with the columns gateway reads and writes, and SELECT and UPDATE on it.
#pragma once

#include <chrono>

#include "common/check/checks.h"
#include "common/check/report.h"
#include "common/config/config.h"

namespace gateway::check {

// The keys gateway uses beyond the shared ones.
std::vector<::check::Key> DatabaseKeys();

// Nothing in the table changes: the update matches no row.
void CheckDatabase(::check::Report& report, const configs::Config& config,
                   std::chrono::seconds timeout = std::chrono::seconds(5));

}  // namespace gateway::check
