/*
 * Checks how opening the database at start-up succeeds, fails and logs, against a running MariaDB
 * server. CreateDBInstance may end its process, so the fixture's tests call it inside EXPECT_EXIT:
 * the parent prepares the settings, the forked child runs ChildStartup and then opens the
 * database, and the parent judges the exit code or signal before it reads the files the child
 * left. What a child changes in memory never comes back. The ConnectionText test at the end needs
 * neither server nor child.
 */
#include "gateway/store/db_instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/config/config.h"
#include "gateway/store/alarm_row.h"
#include "pkg/log/startup_logging.h"
#include "tests/support/mariadb_test.h"

namespace gateway::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;

// An absent file reads as empty text, not as an error, so tests that use the last line first
// assert that there is one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One or two blanks follow the level because it is padded: "[info]" takes two and "[debug]" one,
// both 8 characters, so the timestamps line up. regex_match must cover the whole line, hence the
// closing wildcard.
const std::regex kLayerLine(
    R"(\[sqlx\] \[(debug|info|warn|error)\] {1,2}\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} .*)");

// Each case runs start-up's database step in a child process (forked, so
// the server of this test serves it), with logging configured as start-up
// does and standard output and error kept in files.
class CreateDBInstanceTest : public testsupport::MariaDbTest {
 protected:
  void SetUp() override {
    // The "threadsafe" style would start the test binary anew and run SetUp again in the child;
    // "fast" only forks, so the child keeps this dir_ and settings_.
    GTEST_FLAG_SET(death_test_style, "fast");
    MariaDbTest::SetUp();
    dir_ = fs::path(server_.dir()) / "daemon";
    fs::create_directories(dir_);
    settings_.User = MariaDbServer::kUser;
    settings_.Secret = MariaDbServer::kPassword;
    settings_.Host = MariaDbServer::kHost;
    settings_.Name = MariaDbServer::kDatabase;
    // The same file as info_log(): the process logger and the layer both write to it, and tests
    // tell their lines apart by the "[sqlx]" prefix.
    settings_.LogInfoPath = (dir_ / "info.log").string();
  }

  // In the child: start-up's logging, output to files.
  void ChildStartup() {
    int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Replacing the descriptors, not the stdio streams, also catches output that bypasses stdio.
    // O_TRUNC above means out() and err() show only the latest child.
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    logging::ConfigureLogging(info_log(), error_log());
  }

  std::string info_log() const { return (dir_ / "info.log").string(); }
  std::string error_log() const { return (dir_ / "error.log").string(); }
  std::string out() const { return ReadFile(dir_ / "stdout"); }
  std::string err() const { return ReadFile(dir_ / "stderr"); }

  fs::path dir_;
  DbSettings settings_;
};

// LogLevel keeps its default, Info, which counts as below Debug, so the layer's log moves to the
// info file once the ping is done. Exit code 3 marks a failed lookup, apart from a start-up that
// ended the child itself.
TEST_F(CreateDBInstanceTest, OpensTheDatabaseMasksThePasswordAndLogsTheLayerToTheInfoFile) {
  EXPECT_EXIT(
      {
        ChildStartup();
        sqlx::Engine& db = CreateDBInstance(settings_, logging::ProcessLogger());
        // With the ping's connection held, the lookup opens a second one:
        // a line of the layer's own log.
        auto held = db.pool().Acquire();
        store::AlarmRow ext;
        auto found = db.Get(ext, "exttype = ? and exten = ?", {"PAIU", "2401"});
        if (!held || !found || !*found || ext.Extension != "2401") std::_Exit(3);
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string masked = "mysql url gateway:****@tcp(127.0.0.1:3306)/pbx?charset=utf8";
  EXPECT_THAT(err(), HasSubstr(masked));
  std::string info = ReadFile(info_log());
  EXPECT_THAT(info, HasSubstr(masked));

  // The ping on standard output in the layer's line format.
  auto out_lines = Lines(out());
  // The ping runs before UseLogFile switches the logger, so exactly one line also shows that
  // nothing later from the layer reached standard output.
  ASSERT_EQ(out_lines.size(), 1u) << out();
  EXPECT_TRUE(std::regex_match(out_lines[0], kLayerLine)) << out_lines[0];
  EXPECT_THAT(out_lines[0], HasSubstr("[sqlx] [info]  "));
  EXPECT_THAT(out_lines[0], HasSubstr(" ping database mysql"));

  // Then the layer's own lines in the info file, statements not shown.
  std::vector<std::string> layer_lines;
  for (const auto& line : Lines(info)) {
    if (line.starts_with("[sqlx]")) layer_lines.push_back(line);
  }
  ASSERT_FALSE(layer_lines.empty()) << info;
  for (const auto& line : layer_lines) {
    EXPECT_TRUE(std::regex_match(line, kLayerLine)) << line;
  }
  EXPECT_THAT(layer_lines[0], HasSubstr("[sqlx] [debug] "));
  // The count includes the held connection: one held plus the one just opened for the lookup makes
  // 2.
  EXPECT_THAT(layer_lines[0], HasSubstr("connected to 127.0.0.1:3306 (2 open)"));
  EXPECT_THAT(info, Not(HasSubstr("SELECT")));

  // The text with the real password is built as well, for Engine::Open, so every output is
  // searched for it.
  for (const std::string& text : {err(), out(), info, ReadFile(error_log())}) {
    EXPECT_THAT(text, Not(HasSubstr(MariaDbServer::kPassword)));
  }
}

TEST_F(CreateDBInstanceTest, AnUnusableDatabaseEndsStartUpBySigintAfterTheErrorLine) {
  struct Case {
    const char* name;
    std::function<void(DbSettings&)> change;
    const char* error;
  };
  // All three connection texts parse, so the failure comes from the ping. "server gone" has to
  // stay last: it stops the server that must answer "Access denied" in the other two.
  const Case cases[] = {
      {"wrong password", [](DbSettings& s) { s.Secret = "wrong"; },
       "Access denied for user 'gateway'@'127.0.0.1' (using password: YES)"},
      {"missing database", [](DbSettings& s) { s.Name = "nodb"; },
       "Access denied for user 'gateway'@'%' to database 'nodb'"},
      {"server gone", [this](DbSettings&) { ASSERT_TRUE(server_.Stop()); },
       "Can't connect to server on '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that one case's change does not carry over into the next.
    DbSettings settings = settings_;
    c.change(settings);
    // Removed so that the last line read below can only come from this case's child.
    fs::remove(error_log());
    EXPECT_EXIT(
        {
          ChildStartup();
          CreateDBInstance(settings, logging::ProcessLogger());
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
    auto lines = Lines(ReadFile(error_log()));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("level=\"error\""));
    EXPECT_THAT(lines.back(), HasSubstr(c.error));
    EXPECT_THAT(ReadFile(info_log()), HasSubstr("mysql url gateway:****@tcp("));
    // A failed ping is reported too. EndBySigint flushes stdout before raising, since death by a
    // signal flushes no stdio buffers.
    EXPECT_THAT(out(), HasSubstr(" ping database mysql"));
  }
}

// The child ignores SIGINT as if it had inherited that. Unless EndBySigint restored the default
// action, raise would return and the child would end through _Exit(EXIT_FAILURE), which
// KilledBySignal does not accept.
TEST_F(CreateDBInstanceTest, SigintEndsStartUpEvenWhenTheParentIgnoredIt) {
  settings_.Secret = "wrong";
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        ChildStartup();
        CreateDBInstance(settings_, logging::ProcessLogger());
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(CreateDBInstanceTest, ARejectedConnectionTextIsLoggedAtPanicAndEndsTheProcess) {
  // ConnectionText inserts the name unescaped, giving "/pbx?x=1?charset=utf8", so the parser meets
  // x first. Engine::Open fails on it before any connection is tried.
  settings_.Name = "pbx?x=1";  // the name turns into an unknown parameter
  EXPECT_EXIT(
      {
        ChildStartup();
        CreateDBInstance(settings_, logging::ProcessLogger());
        std::_Exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "");
  auto lines = Lines(err());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("level=panic"));
  EXPECT_THAT(lines.back(), HasSubstr("invalid DSN: unsupported parameter x"));
  EXPECT_THAT(err(), Not(HasSubstr(MariaDbServer::kPassword)));
  EXPECT_EQ(out(), "");  // no ping
}

TEST_F(CreateDBInstanceTest, AnUnopenableLayerLogIsReportedOnStandardErrorAndStartUpGoesOn) {
  // A regular file used as a directory makes the open fail with "Not a directory" even for root,
  // which missing permissions would not ensure.
  std::ofstream(dir_ / "afile") << "x";
  settings_.LogInfoPath = (dir_ / "afile" / "info.log").string();
  EXPECT_EXIT(
      {
        ChildStartup();
        sqlx::Engine& db = CreateDBInstance(settings_, logging::ProcessLogger());
        store::AlarmRow ext;
        auto found = db.Get(ext, "exttype = ? and exten = ?", {"PAIU", "2403"});
        std::_Exit(found && *found ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // Contains compares whole lines, so the message must stand alone, without a logger's prefix.
  EXPECT_THAT(Lines(err()),
              ::testing::Contains("open " + settings_.LogInfoPath + ": Not a directory"));
  EXPECT_THAT(out(), HasSubstr(" ping database mysql"));
}

TEST_F(CreateDBInstanceTest, ReadsItsSettingsFromTheConfiguration) {
  std::ofstream(dir_ / "config.yaml") << "mysqlDBHost: 127.0.0.1\n"
                                      << "mysqlDBUser: gateway\n"
                                      << "mysqlDBSecret: " << MariaDbServer::kPassword << "\n"
                                      << "mysqlDBName: pbx\n"
                                      << "logInfoPath: " << info_log() << "\n"
                                      << "loglevel: info\n";
  // The configuration path and the decoded configuration are set in the child only, so other tests
  // do not see them.
  EXPECT_EXIT(
      {
        ChildStartup();
        configs::ConfigPath() = (dir_ / "config.yaml").string();
        configs::DecodeConfig(logging::ProcessLogger());
        sqlx::Engine& db =
            CreateDBInstance(DbSettingsFrom(*configs::AppConfig()), logging::ProcessLogger());
        (void)db;  // start-up went on: the layer is open
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(err(), HasSubstr("mysql url gateway:****@tcp(127.0.0.1:3306)/pbx?charset=utf8"));
  EXPECT_THAT(out(), HasSubstr(" ping database mysql"));
}

}  // namespace
}  // namespace gateway::store

namespace gateway::store {
namespace {

TEST(ConnectionText, OneHostAsBeforeAndAListInItsOrder) {
  // A lone empty host still gets its port, ":3306", because ServerList returns early when there is
  // no comma. An empty entry in a list gets none, which leaves two commas side by side.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "gw:pw@tcp(127.0.0.1:3306)/pbx?charset=utf8"},
      {"", "gw:pw@tcp(:3306)/pbx?charset=utf8"},
      {"db1,db2", "gw:pw@tcp(db1:3306,db2:3306)/pbx?charset=utf8"},
      {" db1 , db2 ,db3", "gw:pw@tcp(db1:3306,db2:3306,db3:3306)/pbx?charset=utf8"},
      // Refused later by the parser, not mended here.
      {"db1,,db2", "gw:pw@tcp(db1:3306,,db2:3306)/pbx?charset=utf8"},
  };
  for (const auto& [hosts, text] : cases) {
    // Secret is left unset: the password in the text comes from the second argument, which lets
    // the caller pass the mask instead.
    EXPECT_EQ(ConnectionText({.User = "gw", .Host = hosts, .Name = "pbx"}, "pw"), text) << hosts;
  }
}

}  // namespace
}  // namespace gateway::store
