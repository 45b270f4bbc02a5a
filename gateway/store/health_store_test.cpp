/*
 * Drives a HealthStore over a MemoryStore whose failures are switched on and off, and checks the
 * link state and the error count after each phase.
 */
#include "gateway/store/health_store.h"

#include <gtest/gtest.h>

#include "gateway/store/memory_store.h"

namespace gateway::store {
namespace {

TEST(HealthStoreTest, EachStatementTellsTheSite) {
  MemoryStore inner;
  health::DaemonState state;
  HealthStore store(inner, state);
  EXPECT_EQ(state.Read().db, health::DbState::kUnknown);
  EXPECT_TRUE(store.SetStatus("2401", "dial"));
  EXPECT_EQ(state.Read().db, health::DbState::kOk);
  inner.FailWith("server gone");
  EXPECT_FALSE(store.IsPaiu("2401"));
  std::vector<std::string> numbers;
  EXPECT_FALSE(store.PaiuExtensions(numbers));
  EXPECT_EQ(state.Read().db, health::DbState::kFailing);
  // One for IsPaiu and one for PaiuExtensions.
  EXPECT_EQ(state.Read().db_errors, 2u);
  inner.FailWith("");
  EXPECT_TRUE(store.ClearAnnouncement());
  EXPECT_EQ(state.Read().db, health::DbState::kOk);
  // A success changes the state but does not reset the count.
  EXPECT_EQ(state.Read().db_errors, 2u);
}

}  // namespace
}  // namespace gateway::store
