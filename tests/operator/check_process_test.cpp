// gateway --check and bridgewatch --check as processes, against a real
// MariaDB, the PBX simulator and the STC simulator in the test's own
// network namespace; each check made to fail once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/e2e/site.h"
#include "tests/support/mariadb_server.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;

struct Outcome {
  int status = -1;  // exit status, -1 for anything else
  std::string out;
  std::string err;
};

Outcome RunCheck(const std::string& program, const std::string* config) {
  testproc::TempDir dir;
  if (config != nullptr) dir.Write("configs/config.yaml", *config);
  testproc::Options options;
  options.argv = {program, "--check"};
  options.cwd = dir.path();
  testproc::ChildProcess child(options);
  auto status = child.Wait(60s);
  Outcome o;
  if (status && WIFEXITED(*status)) o.status = WEXITSTATUS(*status);
  child.WaitForStdout(std::string_view("\0end", 4), 2s);
  o.out = child.Stdout();
  o.err = child.Stderr();
  return o;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What a case changes about the healthy site.
struct Fault {
  std::function<std::string(std::string)> config = [](std::string c) { return c; };
  std::function<void(pbxsim::Options&)> pbx = [](pbxsim::Options&) {};
  bool pbx_down = false;
  bool stc_down = false;
  const char* sql = "";  // as root, undone by `undo`
  const char* undo = "";
};

class CheckProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetns()) << "run through scripts/in-netns.sh";
    auto started = db_.Start();
    ASSERT_TRUE(started) << started.error().message();
  }

  Outcome Run(const std::string& program, const Fault& fault) {
    pbxsim::Options options;
    options.port = kAmiPort;
    options.username = kAmiUser;
    options.secret = kAmiSecret;
    options.auth_fail_delay = 100ms;
    fault.pbx(options);
    std::unique_ptr<pbxsim::Server> pbx;
    if (!fault.pbx_down) {
      pbx = std::make_unique<pbxsim::Server>(options);
      EXPECT_TRUE(pbx->Start().has_value());
    }
    std::unique_ptr<StcSim> stc;
    if (!fault.stc_down) {
      stc = std::make_unique<StcSim>(StcSim::Role::kStc);
      EXPECT_TRUE(stc->Ready()) << stc->Output();
    }
    if (*fault.sql != '\0') {
      EXPECT_TRUE(db_.Sql(fault.sql)) << fault.sql;
    }
    std::string config = fault.config(SiteConfig());
    Outcome o = RunCheck(program, &config);
    if (*fault.undo != '\0') {
      EXPECT_TRUE(db_.Sql(fault.undo)) << fault.undo;
    }
    if (stc) stc_output_ = stc->Output();
    return o;
  }

  MariaDbServer db_;
  std::string stc_output_;
};

void ExpectNoSecret(const Outcome& o) {
  for (const char* secret : {kAmiSecret, MariaDbServer::kPassword}) {
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(secret)));
  }
}

TEST_F(CheckProcessTest, GatewayHealthySitePassesAndTheStcSeesOneConnection) {
  Outcome o = Run(GatewayPath(), {});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("FAIL"))) << o.out;
  for (const char* line : {
           "ok   configuration ./configs/config.yaml\n",
           "ok   asteriskAMISecret ******\n",
           "ok   mysqlDBSecret ******\n",
           "ok   metricsListen (absent: no metrics listener)\n",
           "ok   database gateway@127.0.0.1:3306/pbx login\n",
           "ok   database table pbx.t_extension columns and SELECT\n",
           "ok   database table pbx.t_extension UPDATE\n",
           "ok   PBX 127.0.0.1:5038 reachable\n",
           "ok   PBX 127.0.0.1:5038 greeting \"Asterisk Call Manager/9.0.0\"\n",
           "ok   PBX login as admin\n",
           "ok   PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for "
           "admin\n",
           "ok   PBX sends events to admin\n",
           "ok   STC 192.168.17.14:6090 routable (from 192.168.17.14:",
           "ok   STC 192.168.17.14:6090 accepts a connection (closed again)\n",
           "ok   log folder logs (logInfoPath) writable (made at start-up)\n",
           "ok   log folder logs (logErrorPath) writable (made at start-up)\n",
       }) {
    EXPECT_THAT(o.out, HasSubstr(line));
  }
  EXPECT_EQ(o.err, "");
  ExpectNoSecret(o);
  EXPECT_EQ(Occurrences(stc_output_, "\nconnected peer=192.168.17.14:"), 1u) << stc_output_;
  EXPECT_EQ(Occurrences(stc_output_, "\ndisconnected peer=192.168.17.14:"), 1u) << stc_output_;
}

TEST_F(CheckProcessTest, GatewayEachCheckFailsOnce) {
  struct Case {
    const char* name;
    Fault fault;
    const char* fail;  // the start of the FAIL line the fault gives
  } cases[] = {
      {"bad port value",
       {.config =
            [](std::string c) {
              return Replace(c, "asteriskAMIPort: 5038", "asteriskAMIPort: 99999");
            }},
       "FAIL asteriskAMIPort: is not a port number from 1 to 65535 — "},
      {"bad metricsListen",
       {.config = [](std::string c) { return c + "metricsListen: localhost:9464\n"; }},
       "FAIL metricsListen: metricsListen \"localhost:9464\": host must be a dotted IPv4 address"},
      {"database login refused",
       {.config =
            [](std::string c) { return Replace(c, MariaDbServer::kPassword, "not-the-password"); }},
       "FAIL database gateway@127.0.0.1:3306/pbx login: Access denied for user 'gateway'@"},
      {"column missing",
       {.sql = "ALTER TABLE t_extension DROP COLUMN devtype",
        .undo = "ALTER TABLE t_extension ADD COLUMN devtype VARCHAR(32) NOT NULL DEFAULT ''"},
       "FAIL database table pbx.t_extension columns and SELECT: Unknown column 'devtype'"},
      {"no UPDATE grant",
       {.sql = "REVOKE UPDATE ON pbx.* FROM 'gateway'@'%'",
        .undo = "GRANT UPDATE ON pbx.* TO 'gateway'@'%'"},
       "FAIL database table pbx.t_extension UPDATE: UPDATE command denied"},
      {"PBX down",
       {.pbx_down = true},
       "FAIL PBX 127.0.0.1:5038 reachable: connect 127.0.0.1:5038: Connection refused — "},
      {"AMI login refused",
       {.pbx = [](pbxsim::Options& o) { o.secret = "another"; }},
       "FAIL PBX login as admin: Authentication failed — check asteriskAMIUser and "
       "asteriskAMISecret"},
      {"an action not allowed",
       {.pbx = [](pbxsim::Options& o) { o.denied_actions = {"Hangup"}; }},
       "FAIL PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for admin: "
       "not allowed: Hangup — add call to the write = line of [admin]"},
      {"no events",
       {.pbx = [](pbxsim::Options& o) { o.reads_events = false; }},
       "FAIL PBX sends events to admin: no event within 3000 ms of the login"},
      {"STC not listening",
       {.stc_down = true},
       "FAIL STC 192.168.17.14:6090 accepts a connection: Connection refused — check that the STC "
       "is up"},
      {"log folder is a file",
       {.config =
            [](std::string c) {
              return Replace(c, "logInfoPath: logs/info.log",
                             "logInfoPath: configs/config.yaml/i.log");
            }},
       "FAIL log folder configs/config.yaml (logInfoPath) writable: configs/config.yaml: Not a "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(GatewayPath(), c.fault);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(std::string("\n") + c.fail)) << o.out;
    ExpectNoSecret(o);
  }
}

TEST_F(CheckProcessTest, GatewayWithoutConfigurationOrRouteFails) {
  Outcome none = RunCheck(GatewayPath(), nullptr);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out,
            "FAIL configuration ./configs/config.yaml: No such file or directory — start the "
            "daemon in the folder that holds configs/config.yaml, readable by its user\n");

  // Without the STC's address this namespace has no route there.
  ASSERT_EQ(std::system("ip addr del 192.168.17.14/32 dev lo"), 0);
  Outcome o = Run(GatewayPath(), {.stc_down = true});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("\nFAIL STC 192.168.17.14:6090 routable: Network is unreachable — "
                               "give this server an address and route for 192.168.17.14"))
      << o.out;
}

TEST_F(CheckProcessTest, Bridgewatch) {
  Outcome ok = Run(BridgewatchPath(), {.stc_down = true});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_THAT(ok.out, Not(HasSubstr("FAIL")));
  EXPECT_THAT(ok.out, HasSubstr("\nok   PBX actions Ping allowed for admin\n"));
  EXPECT_THAT(ok.out, HasSubstr("\nok   console peer 127.0.0.1:10601 routable (from 127.0.0.1:"));
  // bridgewatch uses no database and dials no STC.
  EXPECT_THAT(ok.out, Not(HasSubstr("database")));
  EXPECT_THAT(ok.out, Not(HasSubstr("mysqlDB")));
  EXPECT_THAT(ok.out, Not(HasSubstr("accepts a connection")));

  Outcome refused = Run(BridgewatchPath(),
                        {.pbx = [](pbxsim::Options& o) { o.username = "x"; }, .stc_down = true});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("\nFAIL PBX login as admin: Authentication failed — "));
  ExpectNoSecret(refused);
}

TEST(CommandLineTest, HelpAndVersion) {
  for (const std::string& program : {GatewayPath(), BridgewatchPath()}) {
    for (const char* arg : {"--help", "--version"}) {
      testproc::Options options;
      options.argv = {program, arg};
      testproc::ChildProcess child(options);
      auto status = child.Wait(10s);
      ASSERT_TRUE(status && WIFEXITED(*status)) << program << " " << arg;
      child.WaitForStdout(std::string_view("\0end", 4), 1s);
      std::string name = program.substr(program.rfind('/') + 1);
      if (std::string(arg) == "--help") {
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(child.Stdout().rfind("usage: " + name + " [--check | --help | --version]\n", 0),
                  0u);
      } else {
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(child.Stdout().rfind(name + " " STC_PBX_VERSION "\n", 0), 0u) << child.Stdout();
      }
    }
  }
  testproc::Options options;
  options.argv = {GatewayPath(), "--help"};
  testproc::ChildProcess child(options);
  child.Wait(10s);
  EXPECT_THAT(child.Stdout(), HasSubstr("the STC will see it"));
}

}  // namespace
}  // namespace e2e
