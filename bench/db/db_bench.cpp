// The alarm status lookup (first PAIU row of a number, api/model record) as
// a prepared SELECT: over one bare Connector/C connection back to back, over
// one of the layer's connections, and through the layer's pool from one or
// more threads. The server is a throw-away one started here.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bare_lookup.h"
#include "gateway/store/alarm_row.h"
#include "pkg/sql/connection.h"
#include "pkg/sql/engine.h"
#include "tests/support/mariadb_server.h"

namespace {

using benchsupport::BareConnect;
using benchsupport::kLookup;
using testsupport::MariaDbServer;

sqlx::Dsn ServerDsn() {
  return *sqlx::ParseDsn(MariaDbServer::DaemonDsn());
}

// The floor: one round trip that does no work on the server.
void BM_BarePing(benchmark::State& state) {
  MYSQL* m = BareConnect(state);
  if (m == nullptr) return;
  for (auto _ : state) {
    if (mysql_ping(m) != 0) {
      state.SkipWithError(mysql_error(m));
      break;
    }
  }
  state.counters["pings/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mysql_close(m);
}

// Connector/C alone: prepare once, then bind, execute and fetch per lookup.
void BM_BareConnectorSelect(benchmark::State& state) {
  if (MYSQL* m = BareConnect(state)) benchsupport::RunBareLookups(state, m, "lookups/s");
}

// One of the layer's connections with its cached prepared statement.
void BM_LayerConnectionSelect(benchmark::State& state) {
  sqlx::ConnectSettings settings;
  auto conn = sqlx::Connection::Open(ServerDsn(), settings);
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  const sqlx::ColumnSpec columns[] = {
      {"exten", sqlx::Kind::Text},    {"devtype", sqlx::Kind::Text},
      {"priority", sqlx::Kind::Text}, {"special", sqlx::Kind::Number},
      {"status", sqlx::Kind::Text},   {"patype", sqlx::Kind::Text},
      {"remark", sqlx::Kind::Text}};
  const sqlx::Args args = {"PAIU", "2402"};
  const std::string sql = kLookup;
  for (auto _ : state) {
    int rows = 0;
    auto done = (*conn)->Query(sql, args, columns, [&](std::vector<sqlx::Value>&) { ++rows; });
    if (!done || rows != 1) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

sqlx::Engine* SharedEngine() {
  static sqlx::Engine* engine = [] {
    auto e = sqlx::Engine::Open(MariaDbServer::DaemonDsn());
    if (!e) {
      std::fprintf(stderr, "%s\n", e.error().message().c_str());
      std::exit(1);
    }
    (*e)->SetLogger(sqlx::NullLogger());
    return e->release();
  }();
  return engine;
}

// The lookup as the alarm status report makes it, through the pool.
void BM_PoolGet(benchmark::State& state) {
  sqlx::Engine* engine = SharedEngine();
  const char* const numbers[] = {"2401", "2402", "2403", "2404"};
  const char* exten = numbers[state.thread_index() % 4];
  for (auto _ : state) {
    gateway::store::AlarmRow ext;
    auto found = engine->Get(ext, "exttype = ? and exten = ?", {"PAIU", exten});
    if (!found || !*found) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BarePing)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareConnectorSelect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LayerConnectionSelect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PoolGet)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(2)->Threads(4)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::InPrivateNetns()) {
    // The server takes port 3306: run in a private network namespace.
    std::vector<char*> args;
    std::string script = std::string(DB_BENCH_SOURCE_DIR) + "/scripts/in-netns.sh";
    char self_path[4096] = {};
    if (readlink("/proc/self/exe", self_path, sizeof self_path - 1) < 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    std::string self = self_path;
    args.push_back(script.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::perror("exec in-netns.sh");
    return 1;
  }
  auto server = std::make_unique<MariaDbServer>();
  if (auto started = server->Start(); !started) {
    std::fprintf(stderr, "start server: %s\n", started.error().message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  server.reset();  // stops the server and removes its folder
  // The pool's engine lives on; end without static destructors.
  std::_Exit(0);
}
