/*
 * Checks the test server helper against a live MariaDB: the seeded table, the daemon's login, a
 * restart and a shutdown. The fixture starts a new server for each test, so a case may change data
 * or stop the server without touching the next one. SQL goes in as root over the socket, while
 * TcpLogin takes the daemon's own way in over TCP.
 */
#include "tests/support/mariadb_server.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include "tests/support/mariadb_test.h"

namespace testsupport {
namespace {

// Logs in over TCP as the daemon would; returns the client's error text.
std::string TcpLogin(const char* password) {
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 5;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  std::string error;
  if (!mysql_real_connect(m, MariaDbServer::kHost, MariaDbServer::kUser, password,
                          MariaDbServer::kDatabase, MariaDbServer::kPort, nullptr, 0)) {
    // The text belongs to the handle, so it is copied out before mysql_close frees it.
    error = mysql_error(m);
  }
  mysql_close(m);
  return error;
}

using MariaDbServerTest = MariaDbTest;

TEST_F(MariaDbServerTest, ServesTheSeededTableToTheDaemonLogin) {
  auto rows = MustSql("SELECT exten FROM t_extension WHERE exttype = 'PAIU' ORDER BY exten");
  EXPECT_EQ(rows, (std::vector<MariaDbServer::Row>{{"2401"}, {"2402"}, {"2403"}, {"2404"}}));
  EXPECT_EQ(server_.Scalar("SELECT COUNT(*) FROM t_extension WHERE exttype = 'PACU'").value(), "8");
  EXPECT_EQ(server_.Scalar("SELECT exttype FROM t_extension WHERE exten = '2311'").value(), "ICP");
  EXPECT_EQ(TcpLogin(MariaDbServer::kPassword), "");
  EXPECT_NE(TcpLogin("wrong").find("Access denied"), std::string::npos);
}

TEST_F(MariaDbServerTest, RestartKeepsDataAndStopEndsService) {
  // A value that differs from the seed: reading it back after Restart shows the data was kept, and
  // "Idle" after Reseed shows it was overwritten.
  MustSql("UPDATE t_extension SET status = 'kept' WHERE exten = '2401'");
  ASSERT_TRUE(server_.Restart());
  EXPECT_EQ(server_.Scalar("SELECT status FROM t_extension WHERE exten = '2401'").value(), "kept");
  ASSERT_TRUE(server_.Reseed());
  EXPECT_EQ(server_.Scalar("SELECT status FROM t_extension WHERE exten = '2401'").value(), "Idle");

  ASSERT_TRUE(server_.Stop());
  EXPECT_FALSE(server_.running());
  EXPECT_NE(TcpLogin(MariaDbServer::kPassword), "");
  EXPECT_FALSE(server_.Sql("SELECT 1"));
}

}  // namespace
}  // namespace testsupport
