// --check's PBX steps over TLS against the PBX simulator speaking TLS, with
// certificates made for the run by openssl: the TLS line shows what was
// agreed and FAILs on a certificate about to expire, and a failed handshake
// fails the TLS line with its reason and skips the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/check/checks.h"
#include "tests/env/temp_dir.h"
#include "tools/pbxsim/server.h"

namespace check {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Given both to the simulator and to the configuration, so the login succeeds; the first test also
// searches the printed lines for it.
constexpr const char* kSecret = "pbx-Secret-9";

// The certificates are made on the first call and shared by later ones. The order of the two
// statics matters: the directory must exist before the script is given its path. When the script
// fails the process aborts, since the TLS cases have nothing to present.
const testenv::TempDir& Certs() {
  static const testenv::TempDir dir;
  static const bool made = std::system(("sh " TLS_MAKE_CERTS " " + dir.path()).c_str()) == 0;
  if (!made) std::abort();
  return dir;
}

// A configuration with TLS on and a login that matches the simulator's. The CA file and server
// name are left for each test to fill in.
configs::Config TlsConfig(const std::string& port) {
  configs::Config config;
  config.AsteriskAMIHost = "127.0.0.1";
  config.AsteriskAMIPort = port;
  config.AsteriskAMIUser = "admin";
  config.AsteriskAMISecret = kSecret;
  config.AsteriskAMITLS = "true";
  return config;
}

// Runs the PBX check into a temporary file and reads it back a line at a time. The strings keep
// their newline, so callers compare prefixes, not whole lines.
std::vector<std::string> PrintedLines(const configs::Config& config, const Timing& timing,
                                      int* status) {
  std::FILE* out = std::tmpfile();
  Report report(out);
  CheckPbx(report, config, {"Ping"}, timing);
  *status = report.ExitStatus();
  std::fflush(out);
  // The stream was just written; C requires a flush or a reposition before the same stream is
  // read, and reading has to start at the first byte.
  std::rewind(out);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out) != nullptr) lines.emplace_back(buf);
  std::fclose(out);
  return lines;
}

TEST(CheckPbxTls, ShowsTheSessionAndFailsWhatWillNotLast) {
  pbxsim::Options options;
  // Port 0 lets the system pick a free port, so the real number is known only after Start; the
  // expected prefixes are therefore built below it.
  options.port = 0;
  options.secret = kSecret;
  options.tls_cert = Certs() / "cn-only.pem";
  options.tls_key = Certs() / "cn-only.key";
  pbxsim::Server pbx(options);
  ASSERT_TRUE(pbx.Start());
  const std::string where = "PBX 127.0.0.1:" + std::to_string(pbx.port());

  struct Case {
    const char* name;
    std::string server_name;
    // With 364 or 365 days left, a minimum of 1 passes and 400 fails. The failing case still
    // expects the greeting and the login to be ok, because the session itself works; only the exit
    // status turns to 1.
    int min_days_left;
    // Prefixes, in order; the cn-only certificate has 364 or 365 days left.
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"by name",
       "pbx.test",
       1,
       {"ok   " + where + " reachable",
        "ok   " + where + " TLS TLSv1.3, CN=pbx.test, certificate valid 36",
        "ok   " + where + " greeting", "ok   PBX login as admin"},
       0},
      {"too few days left",
       "pbx.test",
       400,
       {"ok   " + where + " reachable",
        "FAIL " + where + " TLS TLSv1.3, CN=pbx.test: the certificate has 36",
        "ok   " + where + " greeting", "ok   PBX login as admin"},
       1},
      {"by address",
       "",
       1,
       {"ok   " + where + " reachable",
        "FAIL " + where + " TLS: certificate rejected: name mismatch (IP address mismatch) — check",
        "skip " + where + " greeting: no TLS session", "skip PBX login as admin: no TLS session"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configs::Config config = TlsConfig(std::to_string(pbx.port()));
    config.AsteriskAMICAFile = Certs() / "ca.pem";
    config.AsteriskAMIServerName = c.server_name;
    Timing timing;
    timing.first_event = milliseconds(500);
    timing.tls_min_days_left = c.min_days_left;
    int status = -1;
    auto lines = PrintedLines(config, timing, &status);
    // Stops the test before the loop could index past the end. More lines than listed are allowed,
    // as only the leading ones are compared.
    ASSERT_GE(lines.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.lines[i]));
    EXPECT_EQ(status, c.status);
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(kSecret)));
  }
}

// Port 1 appears only in the expected text. The second line must be a skip of the reachability
// step, which shows that the bad setting was reported before a connection was tried.
TEST(CheckPbxTls, SettingsThatCannotWorkFailBeforeAnyDial) {
  configs::Config config = TlsConfig("1");
  for (auto [tls, ca, want] : {
           std::tuple{"true", "/nonexistent/ca.pem",
                      "FAIL PBX 127.0.0.1:1 TLS: CA file "
                      "/nonexistent/ca.pem: "},
           std::tuple{"", "/etc/ssl/ca.pem",
                      "FAIL PBX 127.0.0.1:1 TLS: asteriskAMICAFile is set but asteriskAMITLS is "
                      "not true"},
           std::tuple{"yes", "", "FAIL PBX 127.0.0.1:1 TLS: asteriskAMITLS \"yes\" is neither"},
       }) {
    // The wanted text names the case in a failure message. Both settings are overwritten in each
    // round, so the shared config carries nothing over from the round before.
    SCOPED_TRACE(want);
    config.AsteriskAMITLS = tls;
    config.AsteriskAMICAFile = ca;
    int status = -1;
    auto lines = PrintedLines(config, Timing{}, &status);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], StartsWith(want));
    EXPECT_THAT(lines[1], StartsWith("skip PBX 127.0.0.1:1 reachable: TLS is not set up"));
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace check
