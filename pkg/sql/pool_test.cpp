/*
 * Runs the pool through a real engine against a MariaDB server that some tests stop and start
 * again. Statements come from several threads at once, and the checks look at their results, at
 * rows in the database and at the pool's own counts. SLEEP in a condition keeps a statement, and
 * with it its connection, busy long enough for others to pile up. Each test first calls Open with
 * its own limit, as engine_ is null until then.
 */
#include "pkg/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/sql/engine.h"
#include "tests/support/mariadb_test.h"

namespace sqlx {
namespace {

struct Unit {
  std::string Exten;
  std::string Status;
  std::string TableName() const { return "t_extension"; }
  static std::span<const Field<Unit>> Fields() {
    // The array is static, so the span that Fields returns stays valid after the call.
    static constexpr Field<Unit> fields[] = {{"exten", &Unit::Exten}, {"status", &Unit::Status}};
    return fields;
  }
};

// Eight different rows, so that each of eight threads can have its own.
const char* const kUnits[] = {"2401", "2402", "2403", "2404", "2111", "2121", "2131", "2141"};

class PoolTest : public testsupport::MariaDbTest {
 protected:
  void Open(size_t max_open) {
    EngineSettings settings;
    settings.pool.max_open = max_open;
    settings.pool.connect.connect_timeout = std::chrono::seconds(2);
    auto engine = Engine::Open(testsupport::MariaDbServer::DaemonDsn(), settings);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    engine_->SetLogger(NullLogger());
  }

  errors::Result<bool> Read(const char* exten) {
    Unit u;
    return engine_->Get(u, "exten = ?", {exten});
  }

  // Runs `n` statements at once that each hold their connection a while.
  void RunSlowStatements(size_t n, double seconds) {
    std::vector<std::future<errors::Result<bool>>> results;
    for (size_t i = 0; i < n; ++i) {
      // std::launch::async gives every call its own thread; a deferred call would run inside get()
      // and the statements would follow one another.
      results.push_back(std::async(std::launch::async, [&, i] {
        Unit u;
        // SLEEP returns 0 after its full time, which makes the condition true, so the row is
        // found.
        return engine_->Get(u, "exten = ? and sleep(?) = 0",
                            {kUnits[i % 8], std::to_string(seconds)});
      }));
    }
    for (auto& r : results) {
      auto got = r.get();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
    }
  }

  std::unique_ptr<Engine> engine_;
};

TEST_F(PoolTest, ConcurrentStatementsUseOneConnectionEachUpToTheLimit) {
  Open(4);
  RunSlowStatements(8, 0.5);
  // Eight at once want eight connections; the pool opens no more than four
  // (exactly four unless a statement ended before the last one began).
  EXPECT_LE(engine_->pool().open_count(), 4u);
  // At least two open connections show that the statements overlapped instead of taking turns on
  // one.
  EXPECT_GE(engine_->pool().open_count(), 2u);
  // All leases have ended with their statements, so every open connection is idle.
  EXPECT_EQ(engine_->pool().idle_count(), engine_->pool().open_count());
}

TEST_F(PoolTest, ManyThreadsReadAndUpdateTheirOwnRows) {
  Open(4);
  constexpr int kThreads = 8, kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Unit u;
        u.Status = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto changed = engine_->Update(u, "exten = ?", {kUnits[t]}, {"status"});
        Unit back;
        auto found = engine_->Get(back, "exten = ?", {kUnits[t]});
        // Each round writes a new text, so exactly one row must change, and no other thread
        // touches that row before it is read back.
        if (!changed || *changed != 1 || !found || back.Status != u.Status) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    // The last round is 149, so thread 3 leaves t3-149 in row 2404.
    EXPECT_EQ(
        server_
            .Scalar(std::string("SELECT status FROM t_extension WHERE exten = '") + kUnits[t] + "'")
            .value(),
        "t" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
  }
  EXPECT_LE(engine_->pool().open_count(), 4u);
}

TEST_F(PoolTest, StatementsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  Open(4);
  ASSERT_TRUE(Read("2401").value_or(false));

  // A statement under way when the server stops returns its error.
  auto slow = std::async(std::launch::async, [&] {
    Unit u;
    return engine_->Get(u, "exten = ? and sleep(?) = 0", {"2401", 30});
  });
  // Wait until the server runs it, then stop the server.
  for (int i = 0; i < 500; ++i) {
    auto n = server_.Scalar(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%sleep(%' "
        "AND user = 'gateway'");
    if (n && *n == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_.Stop());
  auto interrupted = slow.get();
  // An error and a row not found both pass; only a found row would mean that the SLEEP ran to its
  // end.
  EXPECT_FALSE(interrupted && *interrupted);

  for (int i = 0; i < 3; ++i) {
    auto down = Read("2401");
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().message().empty());
    Unit u;
    u.Status = "x";
    EXPECT_FALSE(engine_->Update(u, "exten = ?", {"2401"}, {"status"}));
  }

  ASSERT_TRUE(server_.Start());
  // The first read after the start must already succeed, so no dead connection may be left for it
  // to pick up.
  auto back = Read("2401");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back);
  EXPECT_LE(engine_->pool().open_count(), 4u);
}

TEST_F(PoolTest, IdleConnectionsTheServerClosedAreNotUsedAgain) {
  Open(4);
  RunSlowStatements(3, 0.5);
  ASSERT_GE(engine_->pool().idle_count(), 2u);
  for (bool kill : {false, true}) {
    // Both ways of ending the server act on the same engine, so the second round starts with what
    // the first one left in the pool.
    ASSERT_TRUE(kill ? server_.Kill() : server_.Stop());
    ASSERT_TRUE(server_.Start());
    // Every pooled connection died with the old server; none of the next
    // statements may meet one.
    for (int i = 0; i < 4; ++i) {
      auto got = Read("2402");
      ASSERT_TRUE(got) << (kill ? "after kill: " : "after restart: ") << got.error().message();
      EXPECT_TRUE(*got);
    }
  }
}

}  // namespace
}  // namespace sqlx
