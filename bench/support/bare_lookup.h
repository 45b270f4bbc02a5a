// The floor for gateway's alarm status lookup: the same prepared SELECT over
// one bare Connector/C connection to the test server, prepared once, then
// bound, executed and fetched back to back.
#pragma once

#include <benchmark/benchmark.h>
#include <mysql.h>

namespace benchsupport {

// The lookup as the row layer sends it for the first PAIU row of a number.
inline constexpr const char* kLookup =
    "SELECT `exten`, `devtype`, `priority`, `special`, `status`, `patype`, `remark` "
    "FROM `t_extension` WHERE exttype = ? and exten = ? LIMIT 1";

// A bare TCP connection to the test server as the daemon's user; nullptr
// (and the benchmark skipped with the server's error) when it fails.
MYSQL* BareConnect(benchmark::State& state);

// Runs the lookup of PAIU 2402 once per iteration over `m`, which it
// closes, and reports the rate as the counter `counter`.
void RunBareLookups(benchmark::State& state, MYSQL* m, const char* counter);

}  // namespace benchsupport
