#include "pkg/sql/connection.h"

#include <gtest/gtest.h>

#include "tests/support/mariadb_test.h"

namespace sqlx {
namespace {

using ConnectionTest = testsupport::MariaDbTest;

// A connection whose server died must fail its statements with an error,
// never end the process (SIGPIPE on writing to the dead socket).
TEST_F(ConnectionTest, StatementsOnAConnectionWhoseServerDiedFailWithAnError) {
  auto conn = Connection::Open(*ParseDsn(testsupport::MariaDbServer::DaemonDsn()), {});
  ASSERT_TRUE(conn) << conn.error().message();
  const ColumnSpec columns[] = {{"exten", Kind::Text}};
  auto count = [&]() -> errors::Result<int> {
    int rows = 0;
    auto done = (*conn)->Query("SELECT `exten` FROM `t_extension` WHERE exten = ?", {"2401"},
                               columns, [&](std::vector<Value>&) { ++rows; });
    if (!done) return errors::Fail(done.error());
    return rows;
  };
  ASSERT_EQ(count().value_or(-1), 1);
  EXPECT_FALSE((*conn)->ClosedByServer());

  ASSERT_TRUE(server_.Kill());
  EXPECT_TRUE((*conn)->ClosedByServer());
  for (int i = 0; i < 3; ++i) {
    auto rows = count();
    ASSERT_FALSE(rows);
    EXPECT_FALSE(rows.error().message().empty());
    EXPECT_TRUE((*conn)->broken());
  }
  EXPECT_FALSE((*conn)->Ping());
  EXPECT_FALSE((*conn)->Exec("UPDATE `t_extension` SET `status` = ? WHERE exten = ?", {"x", "1"}));
}

TEST_F(ConnectionTest, APreparedStatementIsReusedUntilItFails) {
  auto conn = Connection::Open(*ParseDsn(testsupport::MariaDbServer::DaemonDsn()), {});
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string update = "UPDATE `t_extension` SET `status` = ? WHERE exten = ?";
  auto prepares = [&] {
    return std::stoi(server_
                         .Scalar("SELECT variable_value FROM information_schema.global_status "
                                 "WHERE variable_name = 'Com_stmt_prepare'")
                         .value_or("-1"));
  };
  int before = prepares();
  for (int i = 0; i < 5; ++i) {
    auto changed = (*conn)->Exec(update, {"s" + std::to_string(i), "2401"});
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, 1);
  }
  EXPECT_EQ(prepares(), before + 1);
  // A server error (too long for the column) is returned; the connection
  // stays usable and prepares the statement again.
  EXPECT_FALSE((*conn)->Exec(update, {std::string(100, 'x'), "2401"}));
  EXPECT_FALSE((*conn)->broken());
  EXPECT_TRUE((*conn)->Exec(update, {"ok", "2401"}));
  EXPECT_EQ(prepares(), before + 2);
}

}  // namespace
}  // namespace sqlx
