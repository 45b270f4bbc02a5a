// The database check against a real MariaDB, each fault made once.
#include "gateway/check/db_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "common/check/printed.h"
#include "pkg/net/tcp.h"
#include "tests/support/mariadb_test.h"

namespace gateway::check {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;

// Drives CheckDatabase against the fixture's server: a fault goes in through MustSql or through
// one changed config key, and the result is judged only by the printed lines and the exit status.
class DbCheckTest : public testsupport::MariaDbTest {
 protected:
  // Gives CheckDatabase three seconds where RunGatewayCheck passes its connect timing, and returns
  // the text the report printed. `status` may stay null when the caller wants the text alone.
  std::string Check(const configs::Config& config, int* status = nullptr) {
    return ::check::Printed(
        [&](::check::Report& report) { CheckDatabase(report, config, std::chrono::seconds(3)); },
        status);
  }
  // The four database keys that make the check pass. Each call returns a fresh copy, so a test can
  // spoil one key without touching the next case.
  static configs::Config Site() {
    configs::Config c;
    c.MysqlDBHost = MariaDbServer::kHost;
    c.MysqlDBUser = MariaDbServer::kUser;
    c.MysqlDBSecret = MariaDbServer::kPassword;
    c.MysqlDBName = MariaDbServer::kDatabase;
    return c;
  }
};

// A healthy or faulty database gives the same three lines in the same order: login, SELECT,
// UPDATE. A failed login turns the other two into skips, while a failed SELECT still lets the
// UPDATE line be tried, as the missing column shows.
TEST_F(DbCheckTest, EachFaultFailsItsOwnLine) {
  const std::string db = "database gateway@127.0.0.1:3306/pbx";
  const std::string table = "database table pbx.t_extension";
  // `fault` and `undo` must cancel each other, because all cases share one server and one table.
  // `host` comes last with a default, so only the case that needs another address names it.
  struct Case {
    const char* name;
    const char* fault;  // SQL as root, "" for none
    const char* undo;
    std::string secret;
    std::vector<std::string> lines;  // prefixes
    std::string host = MariaDbServer::kHost;
  } cases[] = {
      {"healthy",
       "",
       "",
       MariaDbServer::kPassword,
       {"ok   " + db + " login", "ok   " + table + " columns and SELECT",
        "ok   " + table + " UPDATE"}},
      {"wrong secret",
       "",
       "",
       "not-the-secret",
       {"FAIL " + db + " login: " + "Access denied for user 'gateway'@",
        "skip " + table + " columns and SELECT: no database login",
        "skip " + table + " UPDATE: no database login"}},
      // Nothing listens there: the cause in words, not the client's errno.
      {"no server",
       "",
       "",
       MariaDbServer::kPassword,
       {"FAIL database gateway@127.0.0.2:3306/pbx login: no database server accepts connections "
        "at 127.0.0.2:3306 — start the database server, or correct mysqlDBHost (the port is "
        "always 3306)",
        "skip " + table + " columns and SELECT: no database login",
        "skip " + table + " UPDATE: no database login"},
       "127.0.0.2"},
      {"column missing",
       "ALTER TABLE t_extension DROP COLUMN remark",
       "ALTER TABLE t_extension ADD COLUMN remark VARCHAR(255) NULL",
       MariaDbServer::kPassword,
       {"ok   " + db + " login",
        "FAIL " + table +
            " columns and SELECT: Unknown column 'remark' in 'SELECT' — give "
            "t_extension the columns",
        "ok   " + table + " UPDATE"}},
      {"table missing",
       "RENAME TABLE t_extension TO t_other",
       "RENAME TABLE t_other TO t_extension",
       MariaDbServer::kPassword,
       {"ok   " + db + " login",
        "FAIL " + table +
            " columns and SELECT: Table 'pbx.t_extension' "
            "doesn't exist — create table t_extension in pbx",
        "FAIL " + table + " UPDATE: Table 'pbx.t_extension' doesn't exist"}},
      {"no UPDATE",
       "REVOKE UPDATE ON pbx.* FROM 'gateway'@'%'",
       "GRANT UPDATE ON pbx.* TO 'gateway'@'%'",
       MariaDbServer::kPassword,
       {"ok   " + db + " login", "ok   " + table + " columns and SELECT",
        "FAIL " + table +
            " UPDATE: UPDATE command denied to user 'gateway'@'127.0.0.1' for table "
            "`pbx`.`t_extension` — GRANT UPDATE ON pbx.t_extension TO 'gateway'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string means the fault lies in the config, so no statement is run for it.
    if (*c.fault != '\0') MustSql(c.fault);
    configs::Config config = Site();
    config.MysqlDBSecret = c.secret;
    config.MysqlDBHost = c.host;
    // Neither 0 nor 1, so a status that is never written fails the comparison below.
    int status = -1;
    std::string out = Check(config, &status);
    // Undone before the first assertion: the ASSERT below leaves the test at once and would
    // otherwise leave the table renamed or the grant revoked.
    if (*c.undo != '\0') MustSql(c.undo);
    // Holds for the wrong secret too: a refused login must not print what was tried.
    EXPECT_THAT(out, Not(HasSubstr(c.secret)));
    std::vector<std::string> got;
    // Splits the output at newlines; `nl` is set anew by each condition. Text after the last
    // newline is not collected, so "a\nb\nc" would give "a" and "b".
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != out.npos; at = nl + 1) {
      got.push_back(out.substr(at, nl - at));
    }
    // The loop below indexes c.lines by the position in `got`, so unequal sizes must stop here.
    ASSERT_EQ(got.size(), c.lines.size()) << out;
    for (size_t i = 0; i < got.size(); ++i) {
      // A search that may start only at position 0 finds the prefix there or not at all. The rest
      // of the line, such as the advice after a cause, is left open where a case stops short of
      // it.
      EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << got[i] << "\nwant: " << c.lines[i];
    }
    // One FAIL line is enough for status 1. The name is made a std::string because comparing two
    // char pointers would compare addresses.
    EXPECT_EQ(status, std::string(c.name) == "healthy" ? 0 : 1);
  }
  // Nothing changed in the table.
  EXPECT_EQ(MustSql("SELECT COUNT(*) FROM t_extension WHERE status <> 'Idle'"),
            (std::vector<MariaDbServer::Row>{{"0"}}));
}

// Something on port 3306 that is no database server: it hangs up at once.
TEST_F(DbCheckTest, AServerThatBreaksOffTheLoginIsNamedInWords) {
  // The check's port is fixed at 3306, so a second listener beside MariaDB needs another loopback
  // address. It listens before the check starts, so the connection finds it.
  auto listener = netx::ListenTcp("127.0.0.2", 3306);
  ASSERT_TRUE(listener) << listener.error().message();
  // Runs on its own thread because Check holds this one until the login has failed.
  std::thread peer([&] {
    if (auto conn = netx::Accept(listener->get()); conn) conn->Reset();
  });
  configs::Config config = Site();
  config.MysqlDBHost = "127.0.0.2";
  int status = -1;
  std::string out = Check(config, &status);
  // The thread uses `listener` by reference and must end before it goes away; destroying a
  // std::thread that was not joined also ends the whole program.
  peer.join();
  EXPECT_EQ(status, 1);
  // Compares the whole first line, not a prefix; the skip lines that follow it are covered by the
  // test above.
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "FAIL database gateway@127.0.0.2:3306/pbx login: the server at 127.0.0.2:3306 broke "
            "off the login, as a server that is no database server or is overloaded does — check "
            "that mysqlDBHost names the database server, and that it is healthy");
}

}  // namespace
}  // namespace gateway::check
