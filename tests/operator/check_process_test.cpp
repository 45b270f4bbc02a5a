// gateway --check and bridgewatch --check as processes, against a real
// MariaDB, the PBX simulator and the STC simulator in the test's own
// network namespace; each check made to fail once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/e2e/site.h"
#include "tests/support/mariadb_server.h"
#include "tools/pbxsim/manager_conf.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;

// What one run of a program left behind. `dir` is kept as text because the folder object itself
// ends with RunCheck, while Expected still needs the path for {dir}.
struct Outcome {
  int status = -1;  // exit status, -1 for anything else
  std::string out;
  std::string err;
  std::string dir;  // the working directory it ran in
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
  o.dir = dir.path();
  // A run that outlasts the 60 s or dies by a signal leaves status at -1, so it fails a comparison
  // with 0 as well as one with 1.
  if (status && WIFEXITED(*status)) o.status = WEXITSTATUS(*status);
  // Waits up to 2 s for a text the checks do not print, which gives the last output time to arrive
  // before it is copied. The length 4 is spelled out because the text begins with a NUL, where a
  // plain C string would end.
  child.WaitForStdout(std::string_view("\0end", 4), 2s);
  o.out = child.Stdout();
  o.err = child.Stderr();
  return o;
}

// Changes the first occurrence only, and returns the text as it was when `from` is not in it.
// Expected relies on the latter, as most expected lines hold no placeholder.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The user the checks run as, as they name it.
std::string UserName() {
  // An account without a passwd entry, as a container may have, is named by its number: "uid
  // 1234".
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

// An expected line with {dir} (the check's working directory) and {user}
// filled in.
std::string Expected(std::string line, const Outcome& o) {
  // Each placeholder is filled in once, so a line may hold {dir} and {user} at most once each.
  line = Replace(line, "{dir}", o.dir);
  return Replace(line, "{user}", UserName());
}

// What a case changes about the healthy site.
struct Fault {
  // The defaults change nothing, so a case names only what it breaks: {} is the healthy site, and
  // {.pbx_down = true} differs from it in the PBX alone.
  std::function<std::string(std::string)> config = [](std::string c) { return c; };
  std::function<void(pbxsim::Options&)> pbx = [](pbxsim::Options&) {};
  bool pbx_down = false;
  bool stc_down = false;
  // Statements for the test database; an empty text means there is nothing to run. A case that
  // sets `sql` needs an `undo` that restores the schema or grant, because the cases of one test
  // share a single database.
  const char* sql = "";  // as root, undone by `undo`
  const char* undo = "";
};

class CheckProcessTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each has its own database server and a
  // change made in one does not reach the next. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetns()) << "run through scripts/in-netns.sh";
    auto started = db_.Start();
    ASSERT_TRUE(started) << started.error().message();
  }

  // Builds the healthy site with the fault worked in, runs the check against it and takes it down
  // again. The simulators and the SQL change must be in place before RunCheck, and the undo comes
  // after it. The simulators are local to the call, so each case gets new ones on the same fixed
  // ports.
  Outcome Run(const std::string& program, const Fault& fault) {
    pbxsim::Options options;
    options.port = kAmiPort;
    options.username = kAmiUser;
    options.secret = kAmiSecret;
    options.auth_fail_delay = 100ms;
    // Comes after the healthy settings so that the fault has the last word. With o.secret =
    // "another", for example, the site's configuration still holds the usual secret and the login
    // is refused.
    fault.pbx(options);
    std::unique_ptr<pbxsim::Server> pbx;
    if (!fault.pbx_down) {
      pbx = std::make_unique<pbxsim::Server>(options);
      EXPECT_TRUE(pbx->Start().has_value());
    }
    std::unique_ptr<StcSim> stc;
    if (!fault.stc_down) {
      // The STC, or bridgewatch's console peer.
      stc = std::make_unique<StcSim>(program == GatewayPath() ? StcSim::Role::kStc
                                                              : StcSim::Role::kConsole);
      EXPECT_TRUE(stc->Ready()) << stc->Output();
    }
    if (*fault.sql != '\0') {
      EXPECT_TRUE(db_.Sql(fault.sql)) << fault.sql;
    }
    // The fault gets the whole healthy configuration as text and returns what is written to the
    // file, so it can replace a value or append a key.
    std::string config = fault.config(SiteConfig());
    Outcome o = RunCheck(program, &config);
    // Runs whatever the check's outcome was, since an expectation that fails does not end the
    // function. The next case therefore starts from the healthy schema and grants.
    if (*fault.undo != '\0') {
      EXPECT_TRUE(db_.Sql(fault.undo)) << fault.undo;
    }
    if (stc) {
      // The simulator prints the check's connection after the check has
      // closed it: wait for that line before reading what it printed.
      if (o.out.find("accepts a connection (closed again)") != std::string::npos) {
        EXPECT_TRUE(stc->WaitOutput("\ndisconnected peer=")) << stc->Output();
      }
      // Copied out because the simulator ends with this call, while the tests count its lines
      // afterwards. With stc_down the member keeps what it held before.
      stc_output_ = stc->Output();
    }
    return o;
  }

  MariaDbServer db_;
  std::string stc_output_;
};

// Looks through both output streams for the AMI secret and the database password in clear. The
// healthy gateway output shows them as ****** instead.
void ExpectNoSecret(const Outcome& o) {
  for (const char* secret : {kAmiSecret, MariaDbServer::kPassword}) {
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(secret)));
  }
}

TEST_F(CheckProcessTest, GatewayHealthySitePassesAndTheStcSeesOneConnection) {
  Outcome o = Run(GatewayPath(), {});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("FAIL"))) << o.out;
  // Each text is looked for on its own, so their order is not checked. The routable line stops at
  // the colon because the local port after it differs from run to run.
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
           "ok   PBX login as admin (plain)\n",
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
  // The leading newline matters: without it "connected peer=" would also be found inside
  // "disconnected peer=" and the count would be 2. Together the two counts show that the check
  // opened one connection and closed it.
  EXPECT_EQ(Occurrences(stc_output_, "\nconnected peer=192.168.17.14:"), 1u) << stc_output_;
  EXPECT_EQ(Occurrences(stc_output_, "\ndisconnected peer=192.168.17.14:"), 1u) << stc_output_;
}

// Each case breaks one thing and names the start of the FAIL line it must give. The cases run one
// after the other on the fixture's database, with new simulators for each.
TEST_F(CheckProcessTest, GatewayEachCheckFailsOnce) {
  struct Case {
    const char* name;
    Fault fault;
    const char* fail;  // the start of the FAIL line the fault gives
  } cases[] = {
      {"bad port value",
       {.config =
            [](std::string c) {
              // 99999 is a whole number but lies above 65535, so the range is what fails here, not
              // the parsing.
              return Replace(c, "asteriskAMIPort: 5038", "asteriskAMIPort: 99999");
            }},
       "FAIL asteriskAMIPort: is not a port number from 1 to 65535 — "},
      {"a redial period the daemon refuses",
       {.config = [](std::string c) { return c + "stcReconnectSeconds: 99999\n"; }},
       "FAIL stcReconnectSeconds: stcReconnectSeconds \"99999\": not a whole number of seconds "
       "from 0 to 86400 — set stcReconnectSeconds"},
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
       "FAIL PBX 127.0.0.1:5038 reachable: nothing accepts connections there (connection "
       "refused) — check asteriskAMIHost and asteriskAMIPort"},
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
       "FAIL PBX sends events to admin: no event within 3 s of the login — give [admin] in the "
       "PBX's manager.conf the read = "
       "classes and eventfilter = lines of /usr/share/stc-pbx/manager.conf.example"},
      {"STC not listening",
       {.stc_down = true},
       "FAIL STC 192.168.17.14:6090 accepts a connection: nothing accepts connections there "
       "(connection refused) — check that the STC is up and listens on 192.168.17.14:6090\n"},
      {"log folder is a file",
       {.config =
            [](std::string c) {
              // The log path runs through the configuration file itself: the folder part of
              // configs/config.yaml/i.log is configs/config.yaml, which exists but is a file.
              return Replace(c, "logInfoPath: logs/info.log",
                             "logInfoPath: configs/config.yaml/i.log");
            }},
       "FAIL log folder configs/config.yaml (logInfoPath) writable: {dir}/configs/config.yaml "
       "is not a folder — point logInfoPath into a folder that user {user} may write in\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(GatewayPath(), c.fault);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // The newline in front makes the text match only at the start of a line, and not on the very
    // first line of the output. The configuration's own ok line comes before these failures.
    EXPECT_THAT(o.out, HasSubstr("\n" + Expected(c.fail, o))) << o.out;
    ExpectNoSecret(o);
  }
}

// Set-ups broken one way each: the FAIL line says the cause first, and
// every check the failure leaves out says so on a skip line.
TEST_F(CheckProcessTest, BrokenSetUpsGiveTheirExactLines) {
  // Beginnings shared by several expected lines below. The actions stand in the order in which the
  // check prints them, so a change to that list must be made here too.
  const std::string gw_pbx_actions =
      "PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for admin";
  const std::string table = "database table pbx.t_extension";
  struct Case {
    const char* name;
    std::string program;
    Fault fault;
    // Set for the case that must run without a file. It goes straight to RunCheck with a null
    // configuration and leaves Run out, so no simulator starts and nothing listens at the STC's
    // address.
    bool no_config = false;
    std::vector<std::string> lines;  // whole lines, each in the output
  } cases[] = {
      {"no configuration file",
       GatewayPath(),
       {.stc_down = true},
       true,
       {"FAIL configuration ./configs/config.yaml: No such file or directory — start the daemon "
        "in the folder that holds configs/config.yaml, readable by its user",
        "skip configuration keys: the configuration could not be used",
        "skip database: the configuration could not be used",
        "skip PBX: the configuration could not be used",
        "FAIL STC 192.168.17.14:6090 accepts a connection: nothing accepts connections there "
        "(connection refused) — check that the STC is up and listens on 192.168.17.14:6090",
        "skip log folders: the configuration could not be used"}},
      {"bad log level",
       GatewayPath(),
       {.config =
            [](std::string c) {
              // Moves the key rather than just changing it: the good loglevel line goes first,
              // then a bad one is put right before mysqlDBHost. The keys that follow it in the
              // file are then the ones the FAIL line must list as not read, from mysqlDBHost to
              // logErrorPath.
              c = Replace(c, "loglevel: info\n", "");
              return Replace(c, "mysqlDBHost:", "loglevel: verbose\nmysqlDBHost:");
            }},
       false,
       {"ok   configuration ./configs/config.yaml",
        "FAIL loglevel: not a valid log level: \"verbose\"; the daemon stops reading there, so "
        "the keys after it are not read: mysqlDBHost, mysqlDBUser, mysqlDBSecret, mysqlDBName, "
        "logInfoPath, logErrorPath — set loglevel to one of panic, fatal, error, warning (or "
        "warn), info, debug, trace (any letter case)",
        "skip configuration keys: the configuration could not be used",
        "skip database: the configuration could not be used",
        "skip PBX: the configuration could not be used",
        "skip log folders: the configuration could not be used"}},
      {"bad AMI port",
       GatewayPath(),
       {.config =
            [](std::string c) {
              // The port fails as a configuration key, so the PBX part is skipped as a whole with
              // that key as the reason, rather than failing a second time.
              return Replace(c, "asteriskAMIPort: 5038", "asteriskAMIPort: 99999");
            }},
       false,
       {"FAIL asteriskAMIPort: is not a port number from 1 to 65535 — set asteriskAMIPort in "
        "configs/config.yaml",
        "skip PBX: asteriskAMIPort failed above"}},
      {"database down",
       GatewayPath(),
       {.config =
            [](std::string c) {
              return Replace(c, "mysqlDBHost: 127.0.0.1", "mysqlDBHost: 127.0.0.2");
            }},
       false,
       {"FAIL database gateway@127.0.0.2:3306/pbx login: no database server accepts connections "
        "at 127.0.0.2:3306 — start the database server, or correct mysqlDBHost (the port is "
        "always 3306)",
        "skip " + table + " columns and SELECT: no database login",
        "skip " + table + " UPDATE: no database login"}},
      {"PBX down",
       GatewayPath(),
       {.pbx_down = true},
       false,
       {"FAIL PBX 127.0.0.1:5038 reachable: nothing accepts connections there (connection "
        "refused) — check asteriskAMIHost and asteriskAMIPort, and that the PBX's manager "
        "interface is enabled and listens there (manager.conf: enabled, port, bindaddr)",
        "skip PBX 127.0.0.1:5038 greeting: the PBX is not reachable",
        "skip PBX login as admin: the PBX is not reachable",
        "skip " + gw_pbx_actions + ": the PBX is not reachable",
        "skip PBX sends events to admin: the PBX is not reachable"}},
      {"console peer not listening",
       BridgewatchPath(),
       {.stc_down = true},
       false,
       {"FAIL console peer 127.0.0.1:10601 accepts a connection: nothing accepts connections "
        "there (connection refused) — check that the console peer is up and listens on "
        "127.0.0.1:10601"}},
      {"bridgewatch login refused",
       BridgewatchPath(),
       {.pbx = [](pbxsim::Options& o) { o.username = "x"; }},
       false,
       {"FAIL PBX login as admin: Authentication failed — check asteriskAMIUser and "
        "asteriskAMISecret against the PBX's manager.conf (a refused login makes the daemon stop "
        "trying)",
        "skip PBX actions Ping allowed for admin: no login",
        "skip PBX sends events to admin: no login"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.no_config ? RunCheck(c.program, nullptr) : Run(c.program, c.fault);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    for (const auto& line : c.lines) {
      // Newlines around both texts make this a match of whole lines. The one in front of the
      // output lets its first line match as well, which the case without a configuration file
      // needs.
      EXPECT_THAT("\n" + o.out, HasSubstr("\n" + Expected(line, o) + "\n")) << o.out;
    }
    // Every FAIL is one the case makes.
    size_t fails = 0;
    // Adds 1 for each expected line that begins with FAIL and 0 for the skip lines. "PBX down"
    // gives 1 from five lines, and "no configuration file" gives 2. Any further FAIL in the output
    // breaks the equality below, so one fault may not show up as several.
    for (const auto& line : c.lines) fails += line.starts_with("FAIL");
    EXPECT_EQ(Occurrences("\n" + o.out, "\nFAIL "), fails) << o.out;
    EXPECT_THAT(o.out, Not(HasSubstr("(115)")));
    ExpectNoSecret(o);
  }

  // Without the STC's address this namespace has no route there; the
  // connection is then left out.
  ASSERT_EQ(std::system("ip addr del 192.168.17.14/32 dev lo"), 0);
  // This run comes after the loop because the cases above need the address that has just been
  // removed. The simulator stays down, and the FAIL and skip lines are matched as one text, so the
  // skip must follow directly.
  Outcome o = Run(GatewayPath(), {.stc_down = true});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out,
              HasSubstr("\nFAIL STC 192.168.17.14:6090 routable: this server has no route "
                        "there (network is unreachable) — give this server an address and "
                        "route for 192.168.17.14 (ip addr, ip route)\n"
                        "skip STC 192.168.17.14:6090 accepts a connection: no route there\n"))
      << o.out;
}

// The shipped manager users as the PBX would hold them, logged in to by
// challenge: each daemon's check passes with its own user, and gateway
// with bridgewatch's user is told which actions that user may not send.
TEST_F(CheckProcessTest, TheExampleManagerUsersByChallenge) {
  std::ifstream in(testsupport::SourceDir() + "/configs/manager.conf.example");
  std::stringstream text;
  text << in.rdbuf();
  const std::string conf = text.str();
  // A stream on a file that cannot be opened simply yields no text, so without this line a missing
  // example would show up later as a user that is not found.
  ASSERT_FALSE(conf.empty()) << "configs/manager.conf.example not found";
  struct Case {
    std::string program;
    std::string user;
    int status;
    std::vector<std::string> lines;
  };
  // The last case pairs gateway with the other daemon's user. Of the five actions gateway needs,
  // the FAIL line lists four as not allowed, which leaves Ping, the one that bridgewatch's own
  // check asks for.
  const Case cases[] = {
      {GatewayPath(),
       "stcpbx-gateway",
       0,
       {"\nok   asteriskAMIAuth md5\n",
        "\nok   PBX login as stcpbx-gateway (md5 challenge: no secret sent)\n",
        "\nok   PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for "
        "stcpbx-gateway\n",
        "\nok   PBX sends events to stcpbx-gateway\n"}},
      {BridgewatchPath(),
       "stcpbx-bridgewatch",
       0,
       {"\nok   PBX login as stcpbx-bridgewatch (md5 challenge: no secret sent)\n",
        "\nok   PBX actions Ping allowed for stcpbx-bridgewatch\n",
        "\nok   PBX sends events to stcpbx-bridgewatch\n"}},
      {GatewayPath(),
       "stcpbx-bridgewatch",
       1,
       {"\nFAIL PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for "
        "stcpbx-bridgewatch: not allowed: Originate, Redirect, Hangup, CoreShowChannels — add "
        "originate,call,reporting to the write = line of [stcpbx-bridgewatch]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " for " + c.program);
    Fault fault;
    // Captures by reference, which holds because `fault` is used up within this turn of the loop.
    // The added key relies on the site's configuration ending with a line end; otherwise it would
    // join the last line.
    fault.config = [&](std::string config) {
      return Replace(config, std::string("asteriskAMIUser: ") + kAmiUser,
                     "asteriskAMIUser: " + c.user) +
             "asteriskAMIAuth: md5\n";
    };
    fault.pbx = [&](pbxsim::Options& o) {
      // A fatal assertion is allowed here because the lambda returns void, but it leaves only the
      // lambda: the run then goes on with the options unchanged.
      auto user = pbxsim::FindManagerUser(conf, c.user);
      ASSERT_TRUE(user.has_value());
      // Replaces the whole options object, starting from the values it already has. The secret
      // must therefore be set after this line, or the assignment could overwrite it.
      o = pbxsim::OptionsFor(*user, o);
      o.secret = kAmiSecret;  // the site's, in place of the example's placeholder
    };
    Outcome o = Run(c.program, fault);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    for (const std::string& line : c.lines) EXPECT_THAT(o.out, HasSubstr(line));
    // The status doubles as the number of FAIL lines: 0 for a user that may send everything, 1
    // where the action check alone fails.
    EXPECT_EQ(Occurrences(o.out, "\nFAIL "), static_cast<size_t>(c.status)) << o.out;
    ExpectNoSecret(o);
  }
}

TEST_F(CheckProcessTest, Bridgewatch) {
  Outcome ok = Run(BridgewatchPath(), {});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_THAT(ok.out, Not(HasSubstr("FAIL")));
  EXPECT_THAT(ok.out, HasSubstr("\nok   PBX actions Ping allowed for admin\n"));
  EXPECT_THAT(ok.out, HasSubstr("\nok   console peer 127.0.0.1:10601 routable (from 127.0.0.1:"));
  // The console peer sees one connection, opened and closed at once.
  EXPECT_THAT(
      ok.out,
      HasSubstr("\nok   console peer 127.0.0.1:10601 accepts a connection (closed again)\n"));
  // stc_output_ holds the console simulator's output here, because Run starts that role for any
  // program other than gateway.
  EXPECT_EQ(Occurrences(stc_output_, "\nconnected peer=127.0.0.1:"), 1u) << stc_output_;
  EXPECT_EQ(Occurrences(stc_output_, "\ndisconnected peer=127.0.0.1:"), 1u) << stc_output_;
  // bridgewatch uses no database and dials no STC.
  EXPECT_THAT(ok.out, Not(HasSubstr("database")));
  EXPECT_THAT(ok.out, Not(HasSubstr("mysqlDB")));
  EXPECT_THAT(ok.out, Not(HasSubstr("STC")));
  ExpectNoSecret(ok);
}

// A second gateway, by hand or by a typo (arguments are ignored), refuses
// to start before it dials anything; --check still runs beside the first
// and names it.
TEST_F(CheckProcessTest, ASecondGatewayRefusesToStartAndCheckNamesTheRunningOne) {
  auto pbx = StartPbx();
  StcSim stc(StcSim::Role::kStc);
  ASSERT_TRUE(stc.Ready()) << stc.Output();
  Daemon first(GatewayPath());
  first.Start();
  // These waits fix the starting point for the counts below: the first gateway has started, has
  // reached the STC once and has tried one PBX login. Only then can a second connection or login
  // be put down to the second process.
  ASSERT_TRUE(first.WaitStderr("Server Start Awaiting Signal")) << first.Stderr();
  ASSERT_TRUE(stc.WaitOutput("\nconnected peer=192.168.17.14:")) << stc.Output();
  ASSERT_TRUE(WaitUntil([&] { return pbx->LoginAttempts() == 1; }));
  const std::string config = SiteConfig();
  const std::string running =
      "another gateway runs on this host (pid " + std::to_string(first.pid()) + ")";

  // The empty text stands for no argument at all and is not passed on. "--chek" is passed, and
  // must be treated like a plain start.
  for (const char* arg : {"", "--chek"}) {
    SCOPED_TRACE(arg);
    testproc::TempDir dir;
    dir.Write("configs/config.yaml", config);
    testproc::Options options;
    options.argv = {GatewayPath()};
    if (*arg != '\0') options.argv.push_back(arg);
    options.cwd = dir.path();
    testproc::ChildProcess second(options);
    auto status = second.Wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << second.Stderr();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    second.WaitForStdout(std::string_view("\0end", 4), 1s);
    // Matches the whole log message, with the first gateway's pid in it, so a refusal for some
    // other reason does not pass.
    EXPECT_THAT(second.Stderr(),
                HasSubstr("level=error msg=\"" + running + ": this one does not start\""));
    EXPECT_THAT(second.Stderr(), Not(HasSubstr("Start AMI")));
  }
  // Neither dialled the STC or the PBX: they saw the first gateway alone.
  EXPECT_EQ(stc.Count("\nconnected peer=192.168.17.14:"), 1u) << stc.Output();
  // Read before the RunCheck below, whose check connects to the STC and logs in to the PBX itself
  // and would raise both counts.
  EXPECT_EQ(pbx->LoginAttempts(), 1u);
  // Uses RunCheck and not Run, because the simulators of this test already hold the fixed ports on
  // which Run would start its own.
  Outcome o = RunCheck(GatewayPath(), &config);
  EXPECT_THAT(o.out, HasSubstr("ok   gateway runs on this host (pid " +
                               std::to_string(first.pid()) + "); a second one would not start\n"))
      << o.out;
  // The first gateway has to be gone before the last check, which must then report that none runs.
  // The same configuration serves both checks, so the running process is what makes the
  // difference.
  EXPECT_TRUE(first.Terminate().has_value());
  EXPECT_THAT(RunCheck(GatewayPath(), &config).out,
              HasSubstr("ok   no gateway runs on this host yet\n"));
}

// A plain test without the fixture: both options are answered without a configuration, a database
// or a peer, so none is set up.
TEST(CommandLineTest, HelpAndVersion) {
  for (const std::string& program : {GatewayPath(), BridgewatchPath()}) {
    for (const char* arg : {"--help", "--version"}) {
      testproc::Options options;
      options.argv = {program, arg};
      testproc::ChildProcess child(options);
      auto status = child.Wait(10s);
      ASSERT_TRUE(status && WIFEXITED(*status)) << program << " " << arg;
      child.WaitForStdout(std::string_view("\0end", 4), 1s);
      // Takes the part after the last slash, so a path such as /build/gateway gives "gateway", the
      // name the usage and version lines must begin with.
      std::string name = program.substr(program.rfind('/') + 1);
      if (std::string(arg) == "--help") {
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        // rfind with position 0 can match only at the very start, so it returns 0 exactly when the
        // output begins with this line. The text after it is left open.
        EXPECT_EQ(child.Stdout().rfind("usage: " + name + " [--check | --help | --version]\n", 0),
                  0u);
      } else {
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        // STC_PBX_VERSION must be a string literal, as it is joined to its neighbours at compile
        // time.
        EXPECT_EQ(child.Stdout().rfind(name + " " STC_PBX_VERSION "\n", 0), 0u) << child.Stdout();
      }
    }
  }
  // Both say that their fixed peer sees the check's connection.
  for (const auto& [program, says] : {std::pair{GatewayPath(), "the STC will see it"},
                                      std::pair{BridgewatchPath(), "the peer will see it"}}) {
    testproc::Options options;
    options.argv = {program, "--help"};
    testproc::ChildProcess child(options);
    child.Wait(10s);
    EXPECT_THAT(child.Stdout(), HasSubstr(says));
  }
}

}  // namespace
}  // namespace e2e
