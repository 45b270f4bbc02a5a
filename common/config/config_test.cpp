/*
 * Feeds small YAML texts to DecodeYaml and compares the resulting Config, then takes decoded
 * configs on to the two functions that interpret text settings. The cases are tables, and the
 * helpers build an expected record by naming only the fields that differ from the defaults. Going
 * through the decoder, rather than setting fields by hand, also tests that YAML values reach those
 * functions as written. No test here touches the process-wide configuration or a file.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using configs::Config;
using logging::Level;

// Sets the listed members on a default Config. What is not listed must therefore be left at its
// default by the decoder, since whole records are compared.
Config With(std::initializer_list<std::pair<std::string Config::*, std::string>> texts,
            Level level = Level::Panic) {
  Config c;
  for (const auto& [field, value] : texts) c.*field = value;
  c.LogLevel = level;
  return c;
}

// Gives the login kind a value, even an empty one. A default Config holds none at all, and the
// comparison tells the two apart.
Config Auth(std::string kind) {
  Config c;
  c.AsteriskAMIAuth = std::move(kind);
  return c;
}

// One document with the record it must give. The record is compared for failing documents too, as
// decoding may keep fields from before or after the error.
struct DecodeCase {
  const char* name;
  const char* yaml;
  Config want;
  const char* error_part;  // nullptr: no error
};

// Pins the two ways to fail. A bad level stops at once, so in "a, loud, b" the database name after
// it stays unset. A list or mapping under a text key does not stop: the user and the database name
// around it are still decoded. Invalid YAML gives nothing, not even the valid line before the
// fault, because the document is parsed whole first.
TEST(DecodeYaml, Cases) {
  const DecodeCase cases[] = {
      {"empty document", "", Config{}, nullptr},
      {"only a comment", "# nothing here\n", Config{}, nullptr},
      {"all text keys",
       "identityKey: k\nasteriskAMIHost: 10.0.0.5\nasteriskAMIPort: \"5038\"\n"
       "asteriskAMIUser: admin\nasteriskAMISecret: s3cret\nasteriskAGIPort: 4573\n"
       "mysqlDBHost: 127.0.0.1\nmysqlDBUser: gw\nmysqlDBSecret: pw\nmysqlDBName: pbx\n"
       "logInfoPath: logs/info.log\nlogErrorPath: logs/error.log\nallowOrigin: '*'\n",
       With({{&Config::IdentityKey, "k"},
             {&Config::AsteriskAMIHost, "10.0.0.5"},
             {&Config::AsteriskAMIPort, "5038"},
             {&Config::AsteriskAMIUser, "admin"},
             {&Config::AsteriskAMISecret, "s3cret"},
             {&Config::AsteriskAGIPort, "4573"},
             {&Config::MysqlDBHost, "127.0.0.1"},
             {&Config::MysqlDBUser, "gw"},
             {&Config::MysqlDBSecret, "pw"},
             {&Config::MysqlDBName, "pbx"},
             {&Config::LogInfoPath, "logs/info.log"},
             {&Config::LogErrorPath, "logs/error.log"},
             {&Config::AllowOrigin, "*"}}),
       nullptr},
      {"plain numbers kept as written", "asteriskAMIPort: 05038\nmysqlDBSecret: 1.50\n",
       With({{&Config::AsteriskAMIPort, "05038"}, {&Config::MysqlDBSecret, "1.50"}}), nullptr},
      {"null and empty values", "asteriskAMIHost:\nasteriskAMIUser: ~\nmysqlDBName: ''\n", Config{},
       nullptr},
      {"unknown and other-case keys ignored",
       "AsteriskAMIHost: x\nasteriskamihost: y\nfoo: bar\nasteriskAMIUser: u\n",
       With({{&Config::AsteriskAMIUser, "u"}}), nullptr},
      {"the AMI login kind, as written", "asteriskAMIAuth: MD5\n", Auth("MD5"), nullptr},
      // Named but empty is not absent: the daemon refuses it.
      {"an empty AMI login kind", "asteriskAMIAuth: \"\"\n", Auth(""), nullptr},
      {"a null AMI login kind", "asteriskAMIAuth:\n", Auth(""), nullptr},
      {"level names in any case", "loglevel: WARNING\n", With({}, Level::Warn), nullptr},
      {"level warn", "loglevel: Warn\n", With({}, Level::Warn), nullptr},
      {"level debug", "loglevel: debug\n", With({}, Level::Debug), nullptr},
      {"level trace", "loglevel: TRACE\n", With({}, Level::Trace), nullptr},
      {"level number stops decoding there", "asteriskAMIHost: h\nloglevel: 5\nasteriskAMIUser: u\n",
       With({{&Config::AsteriskAMIHost, "h"}}), ""},
      {"level garbage stops decoding there", "mysqlDBUser: a\nloglevel: loud\nmysqlDBName: b\n",
       With({{&Config::MysqlDBUser, "a"}}), ""},
      {"list under a text key reported after the whole document",
       "asteriskAMIHost: [a, b]\nasteriskAMIUser: u\nmysqlDBHost: {x: 1}\nmysqlDBName: n\n",
       With({{&Config::AsteriskAMIUser, "u"}, {&Config::MysqlDBName, "n"}}),
       "cannot unmarshal !!seq into string"},
      {"invalid yaml decodes nothing", "asteriskAMIHost: h\n  bad: [\n", Config{}, "yaml: "},
      {"top level list", "- a\n- b\n", Config{}, "cannot unmarshal !!seq"},
  };
  for (const auto& c : cases) {
    Config got;
    auto st = configs::DecodeYaml(c.yaml, got);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error_part == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is, when there is
      // an error to read.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // Ends the test here if decoding succeeded, as the next line reads an error that would not
      // exist.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos)
          << c.name << ": " << st.error().message();
    }
  }
}

// Holds both ends of the range: 86400 is accepted and 86401 refused. A quoted '30' and a plain 5
// work alike, since the decoder hands over text in both cases.
TEST(StcReconnectPeriod, AbsentOrZeroIsNoReconnection) {
  struct Case {
    const char* yaml;
    long seconds;  // -1: an error
  } cases[] = {
      {"", 0},
      {"stcReconnectSeconds:\n", 0},
      {"stcReconnectSeconds: 0\n", 0},
      {"stcReconnectSeconds: 5\n", 5},
      {"stcReconnectSeconds: '30'\n", 30},
      {"stcReconnectSeconds: 86400\n", 86400},
      {"stcReconnectSeconds: 86401\n", -1},
      {"stcReconnectSeconds: -1\n", -1},
      {"stcReconnectSeconds: 1.5\n", -1},
      {"stcReconnectSeconds: five\n", -1},
  };
  for (const Case& c : cases) {
    Config config;
    // Decoding must succeed even for values like "five": the decoder takes any scalar, and the
    // refusal has to come from StcReconnectPeriod.
    ASSERT_TRUE(configs::DecodeYaml(c.yaml, config)) << c.yaml;
    auto period = configs::StcReconnectPeriod(config);
    if (c.seconds < 0) {
      ASSERT_FALSE(period) << c.yaml;
      // A match at position 0 only, so the message has to begin with the key's name and tell the
      // operator which setting to look at.
      EXPECT_EQ(period.error().message().rfind("stcReconnectSeconds \"", 0), 0u);
    } else {
      ASSERT_TRUE(period) << c.yaml << period.error().message();
      EXPECT_EQ(period->count(), c.seconds) << c.yaml;
    }
  }
}

// The words are compared as text, so quoted 'true' counts as true, while yes and 1 are errors and
// not other spellings of it. An error is kept apart from false, so that a mistyped value does not
// pass for "off".
TEST(ResyncOnStart, OnlyTrueTurnsItOn) {
  struct Case {
    const char* yaml;
    int on;  // -1: an error
  } cases[] = {
      {"", 0},
      {"resyncOnStart:\n", 0},
      {"resyncOnStart: false\n", 0},
      {"resyncOnStart: true\n", 1},
      {"resyncOnStart: 'true'\n", 1},
      {"resyncOnStart: yes\n", -1},
      {"resyncOnStart: 1\n", -1},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_TRUE(configs::DecodeYaml(c.yaml, config)) << c.yaml;
    auto on = configs::ResyncOnStart(config);
    if (c.on < 0) {
      ASSERT_FALSE(on) << c.yaml;
      EXPECT_EQ(on.error().message().rfind("resyncOnStart \"", 0), 0u);
    } else {
      ASSERT_TRUE(on) << c.yaml << on.error().message();
      // Reduces the table's 0 or 1 to a bool; -1 was dealt with in the branch above.
      EXPECT_EQ(*on, c.on == 1) << c.yaml;
    }
  }
}

// The table above looks for the sequence tag alone; this covers the mapping tag, which comes from
// another branch of the type naming.
TEST(DecodeYaml, MappingUnderTextKeyNamesItsKind) {
  Config got;
  auto st = configs::DecodeYaml("mysqlDBHost:\n  a: 1\n", got);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("cannot unmarshal !!map into string"), std::string::npos);
}

}  // namespace
