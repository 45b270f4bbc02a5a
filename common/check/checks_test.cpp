// The shared checks against the PBX simulator and real sockets on loopback.
#include "common/check/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/check/printed.h"
#include "pkg/net/tcp.h"
#include "tests/env/temp_dir.h"
#include "tools/pbxsim/server.h"

namespace check {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Searched for in the printed reports, so no expected line may contain this text.
constexpr const char* kSecret = "pbx-Secret-9";

// Sets only the four keys a plain login needs. AsteriskAMIAuth stays without a value, which
// EachFaultFailsItsOwnLine relies on to tell its plain cases from the others.
configs::Config PbxConfig(uint16_t port) {
  configs::Config c;
  c.AsteriskAMIHost = "127.0.0.1";
  c.AsteriskAMIPort = std::to_string(port);
  c.AsteriskAMIUser = "admin";
  c.AsteriskAMISecret = kSecret;
  return c;
}

// The PBX keys come first and the log and metrics keys after them; ValuesAndProblems compares the
// whole report, so this order is part of what it expects.
std::vector<Key> AmiAndLogKeys() {
  auto keys = AmiKeys();
  auto others = LogAndMetricsKeys();
  keys.insert(keys.end(), others.begin(), others.end());
  return keys;
}

// The report prints these names in this order, so a change here must be repeated in the expected
// "PBX actions" lines.
const std::vector<std::string_view> kGatewayActions = {"Originate", "Redirect", "Hangup",
                                                       "CoreShowChannels", "Ping"};

// Each case changes the simulator or the configuration in one way, runs the full check against a
// fresh simulator and compares the report line by line. Steps before the fault must stay ok, and
// steps that depend on the failed one must read skip, so a single cause gives a single FAIL.
TEST(CheckPbxTest, EachFaultFailsItsOwnLine) {
  struct Case {
    const char* name;
    // Runs before the simulator is built from the options. The port is filled in afterwards, so a
    // case cannot choose it.
    std::function<void(pbxsim::Options&, configs::Config&)> fault;
    // Every line of the report needs an entry, as the counts must match, but an entry may stop
    // early: "ok   PBX actions" accepts whatever follows. ":P" stands for the port, known only at
    // run time.
    std::vector<std::string> lines;  // prefixes, in order
  } cases[] = {
      {"healthy",
       [](pbxsim::Options&, configs::Config&) {},
       {"ok   PBX 127.0.0.1:P reachable",
        "ok   PBX 127.0.0.1:P greeting \"Asterisk Call "
        "Manager/9.0.0\"",
        "ok   PBX login as admin",
        "ok   PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for admin",
        "ok   PBX sends events to admin"}},
      {"wrong secret",
       [](pbxsim::Options&, configs::Config& c) { c.AsteriskAMISecret = "x"; },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "FAIL PBX login as admin: Authentication failed — check asteriskAMIUser and "
        "asteriskAMISecret",
        "skip PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for admin: "
        "no login",
        "skip PBX sends events to admin: no login"}},
      {"actions denied",
       [](pbxsim::Options& o, configs::Config&) {
         // Listed in the reverse of the order asked for, while the expected line says "Originate,
         // Redirect": the report follows the order of kGatewayActions.
         o.denied_actions = {"Redirect", "Originate"};
       },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "ok   PBX login as admin",
        "FAIL PBX actions Originate, Redirect, Hangup, CoreShowChannels, Ping allowed for admin: "
        "not allowed: Originate, Redirect — add originate,call to the write = line of [admin]",
        "ok   PBX sends events to admin"}},
      {"no events",
       [](pbxsim::Options& o, configs::Config&) { o.reads_events = false; },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "ok   PBX login as admin", "ok   PBX actions",
        "FAIL PBX sends events to admin: no event within 1 s of the login — give [admin] in the "
        "PBX's manager.conf the read = "
        "classes and eventfilter = lines of /usr/share/stc-pbx/manager.conf.example"}},
      {"md5 login",
       [](pbxsim::Options&, configs::Config& c) { c.AsteriskAMIAuth = "md5"; },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "ok   PBX login as admin (md5 challenge: no secret sent)", "ok   PBX actions",
        "ok   PBX sends events to admin"}},
      {"md5 login, wrong secret",
       [](pbxsim::Options&, configs::Config& c) {
         // Upper case here and lower case in the case above: both must lead to the challenge
         // login.
         c.AsteriskAMIAuth = "MD5";
         c.AsteriskAMISecret = "x";
       },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "FAIL PBX login as admin: Authentication failed (md5 challenge login) — check "
        "asteriskAMIUser",
        "skip PBX actions", "skip PBX sends events to admin: no login"}},
      {"unknown login kind",
       [](pbxsim::Options&, configs::Config& c) { c.AsteriskAMIAuth = "digest"; },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "FAIL PBX login as admin: asteriskAMIAuth \"digest\": neither plain nor md5 — set "
        "asteriskAMIAuth to plain or md5",
        "skip PBX actions", "skip PBX sends events to admin: no login"}},
      {"line break in the secret",
       [](pbxsim::Options&, configs::Config& c) { c.AsteriskAMISecret = "a\r\nAction: Hangup"; },
       {"ok   PBX 127.0.0.1:P reachable", "ok   PBX 127.0.0.1:P greeting",
        "FAIL PBX login as admin: action refused: header Secret holds a line break",
        "skip PBX actions", "skip PBX sends events to admin: no login"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pbxsim::Options options;
    // Port 0 lets the system pick a free port, so pbx.port() is meaningful only after Start has
    // succeeded.
    options.port = 0;
    options.secret = kSecret;
    // Far below the 3000 ms answer limit set below, so a refused login is reported as refused and
    // not as a time-out.
    options.auth_fail_delay = milliseconds(50);
    configs::Config config = PbxConfig(0);
    c.fault(options, config);
    pbxsim::Server pbx(options);
    ASSERT_TRUE(pbx.Start().has_value());
    config.AsteriskAMIPort = std::to_string(pbx.port());
    // The three values are connect, answer and first_event; the other fields keep their defaults.
    // The 1000 ms for the first event is the "within 1 s" in the "no events" case, so the two must
    // change together.
    Timing timing{milliseconds(2000), milliseconds(3000), milliseconds(1000)};
    // Neither 0 nor 1, so a status that was never written fails the comparison at the end of the
    // loop.
    int status = -1;
    std::string out =
        Printed([&](Report& r) { CheckPbx(r, config, kGatewayActions, timing); }, &status);
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
    // Holds for the md5 and "digest" cases only; a plain login does send the secret. Where the
    // case replaced the secret with "x", the test for a "Secret:" header is the one that counts.
    if (config.AsteriskAMIAuth.has_value()) {
      // Nothing the PBX read held the secret, nor a Secret header.
      for (const auto& action : pbx.Actions()) {
        for (const auto& line : action.lines) {
          EXPECT_THAT(line, Not(HasSubstr(kSecret)));
          EXPECT_THAT(line, Not(HasSubstr("Secret:")));
        }
      }
    }
    std::vector<std::string> got;
    // Cuts the output at each newline: "a\nb\n" gives a and b. Text after the last newline is not
    // collected, so an unfinished last line shows up as a wrong count.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != out.npos; at = nl + 1) {
      got.push_back(out.substr(at, nl - at));
    }
    // Must stop the test on a mismatch, because the loop below indexes c.lines by the size of got.
    ASSERT_EQ(got.size(), c.lines.size()) << out;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.lines[i];
      if (auto p = want.find(":P"); p != want.npos)
        want.replace(p, 2, ":" + config.AsteriskAMIPort);
      // rfind with position 0 can match only at the start, which makes this a prefix test; any
      // other outcome is npos.
      EXPECT_EQ(got[i].rfind(want, 0), 0u) << got[i] << "\nwant: " << want;
    }
    // A last line that is ok does not suffice for status 0: "actions denied" ends with an ok line
    // for the events but has a FAIL before it, so 1 is expected.
    EXPECT_EQ(status,
              c.lines.back().starts_with("ok") && out.find("FAIL") == std::string::npos ? 0 : 1);
    // The simulator runs alongside the test and may record the last action only after CheckPbx has
    // returned, hence the wait before looking at it.
    if (std::string(c.name) == "healthy") {
      // The check said goodbye: Logoff is the last action.
      ASSERT_TRUE(pbx.WaitForActions(3, milliseconds(2000)));
      EXPECT_EQ(pbx.Actions().back().Get("Action"), "Logoff");
    }
  }
}

// Uses one port twice: first a service that greets with something other than AMI, then nobody
// listening. In both halves the steps after the failed one must be skipped with the reason.
TEST(CheckPbxTest, NothingListeningAndAnotherServiceFailEarly) {
  auto listener = netx::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint16_t port = netx::LocalPort(listener->get());
  Timing timing{milliseconds(1000), milliseconds(1000), milliseconds(100)};
  std::thread other([&] {
    auto conn = netx::Accept(listener->get());
    if (!conn) return;
    // The write below sends sizeof banner - 1 bytes, leaving out the terminating zero of the
    // literal.
    const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
    (void)!::write(conn->get(), banner, sizeof banner - 1);
    // Keeps the connection open for a moment after the banner, so the check judges the line it
    // read while the peer is still there.
    std::this_thread::sleep_for(milliseconds(200));
  });
  std::string out =
      Printed([&](Report& r) { CheckPbx(r, PbxConfig(port), kGatewayActions, timing); });
  // The thread uses the listener by reference, so it has to end before Reset. Keep ASSERTs out of
  // the lines between its start and this join: an early return would destroy a joinable
  // std::thread, which ends the process.
  other.join();
  EXPECT_THAT(out, HasSubstr("FAIL PBX 127.0.0.1:" + std::to_string(port) +
                             " greeting: \"SSH-2.0-OpenSSH_9.2\" is not an AMI greeting — "));
  EXPECT_THAT(out, HasSubstr("\nskip PBX login as admin: no AMI greeting\n"));
  // With the listener closed, a dial to the same port is refused at once, which the second half
  // needs.
  listener->Reset();

  out = Printed([&](Report& r) { CheckPbx(r, PbxConfig(port), kGatewayActions, timing); });
  EXPECT_THAT(out, HasSubstr("FAIL PBX 127.0.0.1:" + std::to_string(port) +
                             " reachable: nothing accepts connections there (connection "
                             "refused) — check asteriskAMIHost"));
  EXPECT_THAT(out, HasSubstr("\nskip PBX 127.0.0.1:" + std::to_string(port) +
                             " greeting: the PBX is not reachable\n"));
}

// The first round compares the complete report, so a key added to AmiKeys or LogAndMetricsKeys
// needs its line here too. The second round repairs the two failures, breaks other keys and looks
// only for the lines that matter.
TEST(CheckKeysTest, ValuesAndProblems) {
  configs::Config c;
  c.AsteriskAMIHost = "10.0.0.5";
  // One above the highest valid port, 65535.
  c.AsteriskAMIPort = "65536";
  c.AsteriskAMIUser = "";
  c.AsteriskAMISecret = kSecret;
  // Empty like AsteriskAMIUser above, yet expected to pass: a path may be empty and a user may
  // not.
  c.LogInfoPath = "";
  c.LogErrorPath = "logs/err.log";
  int status = -1;
  std::string out = Printed([&](Report& r) { CheckKeys(r, c, AmiAndLogKeys()); }, &status);
  EXPECT_EQ(out,
            "ok   asteriskAMIHost 10.0.0.5\n"
            "FAIL asteriskAMIPort: is not a port number from 1 to 65535 — set asteriskAMIPort in "
            "configs/config.yaml\n"
            "FAIL asteriskAMIUser: is empty — set asteriskAMIUser in configs/config.yaml\n"
            "ok   asteriskAMISecret ******\n"
            "ok   asteriskAMIAuth (absent: plain)\n"
            "ok   asteriskAMITLS (absent: plain TCP)\n"
            "ok   asteriskAMICAFile (absent: the system's certificate store)\n"
            "ok   asteriskAMIServerName (absent: asteriskAMIHost)\n"
            "ok   asteriskAMIPinSHA256 (absent: no pin)\n"
            "ok   asteriskAMIClientCert (absent: no client certificate)\n"
            "ok   asteriskAMIClientKey (absent: no client key)\n"
            "ok   logInfoPath (empty: the temporary folder)\n"
            "ok   logErrorPath logs/err.log\n"
            "ok   metricsListen (absent: no metrics listener)\n"
            "ok   resyncOnStart (absent: no resync after a login)\n"
            "ok   identityKey (read and not used)\n"
            "ok   asteriskAGIPort (read and not used)\n"
            "ok   allowOrigin (read and not used)\n");
  EXPECT_EQ(status, 1);

  c.AsteriskAMIPort = "5038";
  c.AsteriskAMIUser = "admin";
  // The value is refused for its line break, and the last expectation of this test makes sure that
  // the failure line does not print the secret either.
  c.AsteriskAMISecret = std::string(kSecret) + "\n";
  // A host name where the rule wants a dotted IPv4 address, though the port is fine.
  c.MetricsListen = "localhost:9464";
  c.AsteriskAMIAuth = "sha1";
  out = Printed([&](Report& r) { CheckKeys(r, c, AmiAndLogKeys()); }, &status);
  EXPECT_THAT(out, HasSubstr("FAIL asteriskAMISecret: holds a line break"));
  EXPECT_THAT(out, HasSubstr("FAIL asteriskAMIAuth: asteriskAMIAuth \"sha1\": neither plain nor "
                             "md5 — set asteriskAMIAuth in configs/config.yaml\n"));
  EXPECT_THAT(out, HasSubstr("FAIL metricsListen: metricsListen \"localhost:9464\": host must be "
                             "a dotted IPv4 address — set metricsListen"));
  EXPECT_THAT(out, Not(HasSubstr(kSecret)));
}

TEST(CheckConfigFileTest, MissingUnreadableAndMalformed) {
  testenv::TempDir dir;
  std::string missing = Printed([&](Report& r) { CheckConfigFile(r, dir / "none.yaml"); });
  EXPECT_THAT(missing, HasSubstr("FAIL configuration " + (dir / "none.yaml") +
                                 ": No such file or directory — "));
  std::string bad = dir.Write("bad.yaml", "asteriskAMIHost: [1, 2]\nloglevel: info\n");
  EXPECT_THAT(
      Printed([&](Report& r) { CheckConfigFile(r, bad); }),
      HasSubstr("FAIL configuration " + bad +
                ": yaml: unmarshal errors:   line 1: cannot unmarshal !!seq into string — "));
  std::string good = dir.Write("good.yaml", "asteriskAMIHost: 127.0.0.1\n");
  // Declared outside the lambda because Printed hands back only the text of the report.
  std::optional<configs::Config> config;
  EXPECT_EQ(Printed([&](Report& r) { config = CheckConfigFile(r, good); }),
            "ok   configuration " + good + "\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AsteriskAMIHost, "127.0.0.1");
}

TEST(CheckLogFoldersTest, WritableAndNot) {
  testenv::TempDir dir;
  configs::Config c;
  c.LogInfoPath = dir / "info.log";
  // Two folder levels are missing. The check must report them as made at start-up without creating
  // them: the directory count further down expects the temporary folder to be empty, which also
  // rules out leftover trial files.
  c.LogErrorPath = dir / "missing/below/err.log";
  std::string out = Printed([&](Report& r) { CheckLogFolders(r, c); });
  EXPECT_EQ(out, "ok   log folder " + dir.path() + " (logInfoPath) writable\n" +
                     "ok   log folder " + (dir / "missing/below") +
                     " (logErrorPath) writable (made at start-up)\n");
  // Nothing is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  // A regular file in the place of a folder. It is written only after the emptiness test above,
  // which it would otherwise break.
  std::string file = dir.Write("afile", "x");
  c.LogErrorPath = file + "/err.log";
  out = Printed([&](Report& r) { CheckLogFolders(r, c); });
  EXPECT_THAT(out, HasSubstr("FAIL log folder " + file + " (logErrorPath) writable: " + file +
                             " is not a folder — point logErrorPath into a folder that user "));
}

TEST(CheckNetTest, RouteAndConnection) {
  auto listener = netx::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint16_t port = netx::LocalPort(listener->get());
  // Nobody calls Accept on this listener: the kernel completes the handshake and queues the
  // connection, which is enough for the dial to succeed.
  std::string out = Printed([&](Report& r) {
    CheckRoute(r, "STC", "127.0.0.1", port);
    CheckConnect(r, "STC", "127.0.0.1", port, milliseconds(1000));
  });
  EXPECT_THAT(
      out, HasSubstr("ok   STC 127.0.0.1:" + std::to_string(port) + " routable (from 127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("ok   STC 127.0.0.1:" + std::to_string(port) +
                             " accepts a connection (closed again)\n"));
  listener->Reset();
  out = Printed([&](Report& r) { CheckConnect(r, "STC", "127.0.0.1", port, milliseconds(1000)); });
  EXPECT_THAT(out, HasSubstr("FAIL STC 127.0.0.1:" + std::to_string(port) +
                             " accepts a connection: nothing accepts connections there "
                             "(connection refused) — check that the STC"));

  // A peer whose accept queue is full, nobody accepting: the SYN goes
  // unanswered until the dial's own deadline.
  auto full = netx::ListenTcp("127.0.0.1", 0, 0);
  ASSERT_TRUE(full);
  const uint16_t full_port = netx::LocalPort(full->get());
  // On Linux a listener with a backlog of 0 still queues one connection. This dial takes that
  // place, so the check's own dial below finds the queue full.
  auto queued = netx::DialTcp("127.0.0.1", full_port);
  ASSERT_TRUE(queued) << queued.error().message();
  // The 1000 ms limit is what the expected text prints as "within 1 s". Unlike the refused
  // connection above, this failure takes the whole limit to show.
  out = Printed(
      [&](Report& r) { CheckConnect(r, "STC", "127.0.0.1", full_port, milliseconds(1000)); });
  EXPECT_THAT(out, HasSubstr("FAIL STC 127.0.0.1:" + std::to_string(full_port) +
                             " accepts a connection: no answer to the connection within 1 s — "
                             "check that the STC"));
}

}  // namespace
}  // namespace check
