/*
 * Measures a prepared single-row query with nothing but the client library in the loop.
 * BareConnect hands its connection to RunBareLookups, where one statement and one set of parameter
 * and result buffers serve all iterations, so those buffers must stay in place until the loop
 * ends.
 */
#include "bench/support/bare_lookup.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/mariadb_server.h"

namespace benchsupport {

using testsupport::MariaDbServer;

MYSQL* BareConnect(benchmark::State& state) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // The protocol must be chosen before this call; without it the library would use the Unix socket
  // for a host of localhost.
  if (!mysql_real_connect(m, MariaDbServer::kHost, MariaDbServer::kUser, MariaDbServer::kPassword,
                          MariaDbServer::kDatabase, MariaDbServer::kPort, nullptr, 0)) {
    // The message belongs to the handle, so it is read before the close.
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

void RunBareLookups(benchmark::State& state, MYSQL* m, const char* counter) {
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  mysql_stmt_prepare(stmt, kLookup, std::strlen(kLookup));
  std::string type = "PAIU", exten = "2402";
  unsigned long type_len = type.size(), exten_len = exten.size();
  MYSQL_BIND params[2];
  std::memset(params, 0, sizeof params);
  params[0].buffer_type = MYSQL_TYPE_STRING;
  params[0].buffer = type.data();
  params[0].length = &type_len;
  params[1].buffer_type = MYSQL_TYPE_STRING;
  params[1].buffer = exten.data();
  params[1].length = &exten_len;
  // The seven columns; the fourth, `special`, is a number.
  char texts[7][256];
  int64_t special = 0;
  unsigned long lengths[7];
  my_bool nulls[7];
  MYSQL_BIND results[7];
  std::memset(results, 0, sizeof results);
  for (int i = 0; i < 7; ++i) {
    results[i].is_null = &nulls[i];
    results[i].length = &lengths[i];
    results[i].buffer_type = i == 3 ? MYSQL_TYPE_LONGLONG : MYSQL_TYPE_STRING;
    results[i].buffer = i == 3 ? static_cast<void*>(&special) : texts[i];
    // Fixed-size numeric types ignore buffer_length, hence 0 for column 3.
    results[i].buffer_length = i == 3 ? 0 : sizeof texts[i];
  }
  for (auto _ : state) {
    mysql_stmt_bind_param(stmt, params);
    if (mysql_stmt_execute(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      // SkipWithError does not leave the loop by itself.
      break;
    }
    mysql_stmt_bind_result(stmt, results);
    int rows = 0;
    while (mysql_stmt_fetch(stmt) == 0) ++rows;
    mysql_stmt_free_result(stmt);
    benchmark::DoNotOptimize(rows);
  }
  // kIsRate divides by elapsed time: 5000 iterations in 2 s report 2500.
  state.counters[counter] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mysql_stmt_close(stmt);
  mysql_close(m);
}

}  // namespace benchsupport
