// gateway's key rows on files decoded as the daemon decodes them: each
// value the daemon refuses is a FAIL whose cause is the daemon's own rule,
// each value it takes is an ok line, and no secret is shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/check/printed.h"
#include "gateway/check/gateway_check.h"

namespace gateway::check {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that passes every key check by itself, as the cases with nothing appended show by their
// status 0. The last line ends in a newline, so appended text starts a key of its own. The three
// secrets are distinct strings that can be searched for in the output.
constexpr const char* kSite =
    "asteriskAMIHost: 127.0.0.1\nasteriskAMIPort: 5038\nasteriskAMIUser: admin\n"
    "asteriskAMISecret: ami-Secret-1\nmysqlDBHost: 127.0.0.1\nmysqlDBUser: gateway\n"
    "mysqlDBSecret: db-Secret-2\nmysqlDBName: pbx\nidentityKey: id-Secret-3\n";

// The key lines for the site's file with `extra` appended.
std::string KeyLines(const std::string& extra, int* status) {
  // Decoding has to succeed even for values the check refuses: "resyncOnStart: yes" gets through
  // here and fails only in CheckKeys. A key that kSite already has, such as mysqlDBName, takes the
  // appended value.
  configs::Config config;
  EXPECT_TRUE(configs::DecodeYaml(std::string(kSite) + extra, config).has_value()) << extra;
  // The failed keys that CheckKeys returns are not used here; RunGatewayCheck uses them to decide
  // which later checks to skip.
  return ::check::Printed(
      [&](::check::Report& report) { ::check::CheckKeys(report, config, GatewayKeys()); }, status);
}

// Each case looks for one line among those of all keys. Limits are tried on both sides: 86400
// seconds is taken, 99999 and -5 are refused, and so is 1.5 as no whole number.
TEST(GatewayKeysTest, EachRefusedValueFailsWithTheDaemonsRule) {
  // An empty `yaml` leaves the site's file as it is and so shows the line of an absent key, which
  // is not the same as a key present with an empty value: no asteriskAMIAuth means plain, an empty
  // one fails.
  const struct {
    const char* yaml;
    const char* line;  // a whole line of the output
  } cases[] = {
      {"stcReconnectSeconds: 99999\n",
       "FAIL stcReconnectSeconds: stcReconnectSeconds \"99999\": not a whole number of seconds "
       "from 0 to 86400 — set stcReconnectSeconds in configs/config.yaml"},
      {"stcReconnectSeconds: -5\n",
       "FAIL stcReconnectSeconds: stcReconnectSeconds \"-5\": not a whole number of seconds from 0 "
       "to 86400 — set stcReconnectSeconds in configs/config.yaml"},
      {"stcReconnectSeconds: 1.5\n",
       "FAIL stcReconnectSeconds: stcReconnectSeconds \"1.5\": not a whole number of seconds from "
       "0 to 86400 — set stcReconnectSeconds in configs/config.yaml"},
      {"stcReconnectSeconds: 86400\n", "ok   stcReconnectSeconds 86400"},
      {"", "ok   stcReconnectSeconds (absent: the STC link is never reopened)"},
      // An empty login kind is no kind: never the plain login an absent one means.
      {"asteriskAMIAuth: \"\"\n",
       "FAIL asteriskAMIAuth: asteriskAMIAuth \"\": neither plain nor md5 — set asteriskAMIAuth "
       "in configs/config.yaml"},
      {"asteriskAMIAuth:\n",
       "FAIL asteriskAMIAuth: asteriskAMIAuth \"\": neither plain nor md5 — set asteriskAMIAuth "
       "in configs/config.yaml"},
      {"asteriskAMIAuth: digest\n",
       "FAIL asteriskAMIAuth: asteriskAMIAuth \"digest\": neither plain nor md5 — set "
       "asteriskAMIAuth in configs/config.yaml"},
      {"asteriskAMIAuth: MD5\n", "ok   asteriskAMIAuth MD5"},
      {"", "ok   asteriskAMIAuth (absent: plain)"},
      {"metricsListen: 127.0.0.1:0\n",
       "FAIL metricsListen: metricsListen \"127.0.0.1:0\": port must be a number from 1 to 65535 "
       "— set metricsListen in configs/config.yaml"},
      {"asteriskAMIPort: 99999\n",
       "FAIL asteriskAMIPort: is not a port number from 1 to 65535 — set asteriskAMIPort in "
       "configs/config.yaml"},
      {"mysqlDBName: \"\"\n",
       "FAIL mysqlDBName: is empty — set mysqlDBName in configs/config.yaml"},
      {"", "ok   identityKey (read and not used)"},
      {"mysqlDBHost: db1, db2\n", "ok   mysqlDBHost db1, db2"},
      {"mysqlDBHost: db1,,db2\n",
       "FAIL mysqlDBHost: is not a host name or address, nor a comma-separated list of them — "
       "set mysqlDBHost in configs/config.yaml"},
      {"mysqlDBHost: my host\n",
       "FAIL mysqlDBHost: is not a host name or address, nor a comma-separated list of them — "
       "set mysqlDBHost in configs/config.yaml"},
      {"resyncOnStart: yes\n",
       "FAIL resyncOnStart: resyncOnStart \"yes\": neither true nor false — set resyncOnStart in "
       "configs/config.yaml"},
      {"", "ok   resyncOnStart (absent: no resync after a login)"},
      {"asteriskAMITLS: on\n",
       "FAIL asteriskAMITLS: asteriskAMITLS \"on\" is neither true nor false — set asteriskAMITLS "
       "in configs/config.yaml"},
      {"asteriskAMICAFile: /etc/ca.pem\n",
       "FAIL asteriskAMITLS: asteriskAMICAFile is set but asteriskAMITLS is not true — set "
       "asteriskAMITLS in configs/config.yaml"},
      {"asteriskAMITLS: true\nasteriskAMICAFile: /etc/ca.pem\n",
       "ok   asteriskAMICAFile /etc/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    int status = -1;
    const std::string out = KeyLines(c.yaml, &status);
    // The newlines on both sides force a whole-line match: without the last one,
    // "stcReconnectSeconds 86400" would also be found in a line ending in 864000. The one put
    // before `out` lets its first line match as well.
    EXPECT_THAT("\n" + out, HasSubstr("\n" + std::string(c.line) + "\n")) << out;
    // An expected ok line also demands status 0, so no other key may fail beside it. For a FAIL
    // line the status is 1 however many keys fail.
    EXPECT_EQ(status, std::string(c.line).starts_with("FAIL") ? 1 : 0) << out;
    // These must stay equal to the secrets in kSite, or the search proves nothing. No case
    // replaces a secret, so the same three apply throughout.
    for (const char* secret : {"ami-Secret-1", "db-Secret-2", "id-Secret-3"}) {
      EXPECT_THAT(out, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace gateway::check
