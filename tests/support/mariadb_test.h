// GoogleTest fixture that gives each test its own running MariaDB server
// (see mariadb_server.h). Register such tests with add_db_test
// (db_test.cmake) so that every test case runs in a private network
// namespace of its own.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/mariadb_server.h"

namespace testsupport {

class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server_.Start();
    ASSERT_TRUE(started) << started.error().message();
  }

  // Runs SQL that must succeed and returns its rows.
  std::vector<MariaDbServer::Row> MustSql(std::string_view statements) {
    auto rows = server_.Sql(statements);
    EXPECT_TRUE(rows) << statements << ": " << rows.error().message();
    return rows ? *rows : std::vector<MariaDbServer::Row>{};
  }

  MariaDbServer server_;
};

}  // namespace testsupport
