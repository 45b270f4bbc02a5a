// The configuration file and its keys.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/amisession/tls_config.h"
#include "common/check/checks.h"
#include "common/metrics/listen.h"
#include "pkg/ami/login.h"

namespace check {
namespace {

// Has a fixed length, so a row shows neither a secret's text nor how long it is.
constexpr std::string_view kSecretMask = "******";

// True for the empty string as well; emptiness is judged per kind in Problem.
bool OneLine(const std::string& v) {
  return v.find_first_of("\r\n") == std::string::npos;
}

// Why `value` is not fit for `kind`, "" when it is.
std::string Problem(const std::string& value, KeyKind kind) {
  // Comes before the switch, so it binds ignored keys and paths too. Shown puts most values into
  // the row as they stand, and a line break there would split the row in two.
  if (!OneLine(value)) return "holds a line break";
  switch (kind) {
    case KeyKind::kHost:
      if (value.empty()) return "is empty";
      if (value.find_first_of(" \t/") != value.npos) return "is not a host name or address";
      return "";
    case KeyKind::kPort: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first character that is no digit, so the end has to be compared:
      // "5038x" parses as 5038 but leaves end one short. "70000" parses and then fails the range,
      // and a number too large for unsigned is told by ec.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || port == 0 ||
          port > 65535) {
        return "is not a port number from 1 to 65535";
      }
      return "";
    }
    case KeyKind::kText:
    case KeyKind::kSecret:
      return value.empty() ? "is empty" : "";
    // Empty is a proper value for these kinds. An optional key's further test is its rule, which
    // CheckKeys runs afterwards.
    case KeyKind::kPath:
    case KeyKind::kOptional:
    case KeyKind::kIgnored:
      return "";
  }
  // Reached when kind matches none of the cases, so that the function still returns a value.
  return "";
}

// CheckLogin calls the same parser, so a value that passes here also gets past the first step
// there. The parsed kind is dropped and only an error is passed on.
errors::Status AuthRule(const configs::Config& config) {
  auto kind = ami::ParseAuthKind(config.AsteriskAMIAuth);
  if (!kind) return errors::Fail(kind.error());
  return {};
}

errors::Status ListenRule(const configs::Config& config) {
  // Empty means no listener at all, so it must not get as far as the address parser.
  if (config.MetricsListen.empty()) return {};
  auto address = metrics::ParseListen(config.MetricsListen);
  if (!address) return errors::Fail(address.error());
  return {};
}

// How a row shows a value that passed.
std::string Shown(const Key& key, const std::optional<std::string>& value) {
  // The order matters: ignored and secret keys return before their value is used. CheckKeys gets
  // here only after Problem found nothing, so the mask never stands for an empty secret.
  if (key.kind == KeyKind::kIgnored) return "(read and not used)";
  if (key.kind == KeyKind::kSecret) return std::string(kSecretMask);
  // A missing key and one set to an empty string read the same in the row.
  if ((!value || value->empty()) && key.absent != nullptr) return key.absent;
  return value.value_or("");
}

// "panic, fatal, ..., trace", as the daemon takes them.
std::string LevelNames() {
  std::string names;
  for (logging::Level level : logging::kAllLevels) {
    if (!names.empty()) names += ", ";
    names += logging::LevelName(level);
    if (level == logging::Level::Warn) names += " (or warn)";
  }
  return names;
}

// What a stop in the reading leaves out.
std::string Unread(const std::vector<std::string>& keys) {
  // The text is appended to the decoder's reason, hence the leading semicolon. One key a gives
  // "the key after it is not read: a", two give "the keys after it are not read: a, b".
  if (keys.empty()) return "; no key follows it";
  std::string names;
  for (const auto& key : keys) names += (names.empty() ? "" : ", ") + key;
  return fmt::format("; the daemon stops reading there, so the {} after it {} not read: {}",
                     keys.size() == 1 ? "key" : "keys", keys.size() == 1 ? "is" : "are", names);
}

}  // namespace

// Captures the member pointer by value, so the getter may outlive this call. Its optional always
// holds a string: a key left out of the file then counts as empty, not as absent.
std::function<std::optional<std::string>(const configs::Config&)> Field(
    std::string configs::Config::*field) {
  return [field](const configs::Config& c) { return std::optional<std::string>(c.*field); };
}

// CheckKeys walks the rows in this order, so it is also the order of the report. The last text of
// a row is what Shown prints for an empty value.
std::vector<Key> AmiKeys() {
  using configs::Config;
  return {
      {"asteriskAMIHost", Field(&Config::AsteriskAMIHost), KeyKind::kHost},
      {"asteriskAMIPort", Field(&Config::AsteriskAMIPort), KeyKind::kPort},
      {"asteriskAMIUser", Field(&Config::AsteriskAMIUser), KeyKind::kText},
      {"asteriskAMISecret", Field(&Config::AsteriskAMISecret), KeyKind::kSecret},
      {"asteriskAMIAuth", [](const Config& c) { return c.AsteriskAMIAuth; }, KeyKind::kOptional,
       AuthRule, "(absent: plain)"},
      // The TLS keys beside it are taken only with asteriskAMITLS: true,
      // which the rule of that row checks too.
      {"asteriskAMITLS", Field(&Config::AsteriskAMITLS), KeyKind::kOptional,
       RuleOf<amisession::TlsOptions>, "(absent: plain TCP)"},
      {"asteriskAMICAFile", Field(&Config::AsteriskAMICAFile), KeyKind::kOptional, nullptr,
       "(absent: the system's certificate store)"},
      {"asteriskAMIServerName", Field(&Config::AsteriskAMIServerName), KeyKind::kOptional, nullptr,
       "(absent: asteriskAMIHost)"},
      {"asteriskAMIPinSHA256", Field(&Config::AsteriskAMIPinSHA256), KeyKind::kOptional, nullptr,
       "(absent: no pin)"},
      {"asteriskAMIClientCert", Field(&Config::AsteriskAMIClientCert), KeyKind::kOptional, nullptr,
       "(absent: no client certificate)"},
      {"asteriskAMIClientKey", Field(&Config::AsteriskAMIClientKey), KeyKind::kOptional, nullptr,
       "(absent: no client key)"},
  };
}

// Path rows are tested only for line breaks; whether the folders can be written is found out by
// CheckLogFolders.
std::vector<Key> LogAndMetricsKeys() {
  using configs::Config;
  return {
      {"logInfoPath", Field(&Config::LogInfoPath), KeyKind::kPath, nullptr,
       "(empty: the temporary folder)"},
      {"logErrorPath", Field(&Config::LogErrorPath), KeyKind::kPath, nullptr,
       "(empty: the temporary folder)"},
      {"metricsListen", Field(&Config::MetricsListen), KeyKind::kOptional, ListenRule,
       "(absent: no metrics listener)"},
      {"resyncOnStart", Field(&Config::ResyncOnStart), KeyKind::kOptional,
       RuleOf<configs::ResyncOnStart>, "(absent: no resync after a login)"},
      {"identityKey", Field(&Config::IdentityKey), KeyKind::kIgnored},
      {"asteriskAGIPort", Field(&Config::AsteriskAGIPort), KeyKind::kIgnored},
      {"allowOrigin", Field(&Config::AllowOrigin), KeyKind::kIgnored},
  };
}

// Gives a config only when its fields hold what the file says, apart from a bad value on the last
// key; otherwise nothing, so that no later check judges fields that were never filled.
std::optional<configs::Config> CheckConfigFile(Report& report, const std::string& path) {
  const std::string what = "configuration " + path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream keeps no reason of its own. The text relies on errno as the open left it, so no
    // other call may come in between.
    report.Fail(what, std::strerror(errno),
                "start the daemon in the folder that holds configs/config.yaml, readable by "
                "its user");
    return std::nullopt;
  }
  std::stringstream content;
  // An empty file sets the failbit of content, but str() still gives an empty string, which the
  // decoder then judges.
  content << in.rdbuf();
  configs::Config config;
  configs::DecodeStop stop;
  if (auto st = configs::DecodeYaml(content.str(), config, &stop); !st) {
    std::string reason = st.error().message();
    // A message of several lines is flattened to keep the report's row on one line.
    for (char& c : reason) c = c == '\n' ? ' ' : c;
    if (stop.key.empty()) {
      report.Fail(what, reason, "correct the YAML (see config.example.yaml)");
      return std::nullopt;
    }
    // Valid YAML: the daemon reads it up to the bad value and no further.
    report.Ok(what);
    report.Fail(stop.key, fmt::format("{}{}", reason, Unread(stop.unread)),
                fmt::format("set {} to one of {} (any letter case)", stop.key, LevelNames()));
    // With nothing unread the bad value sat on the last key, and the other checks can go on.
    if (!stop.unread.empty()) return std::nullopt;
    return config;
  }
  report.Ok(what);
  return config;
}

// A failing key does not end the loop, so one run shows them all. The names returned are what
// FailedAmong matches.
std::vector<std::string> CheckKeys(Report& report, const configs::Config& config,
                                   const std::vector<Key>& keys) {
  std::vector<std::string> failed;
  for (const Key& key : keys) {
    const std::optional<std::string> value = key.value(config);
    // An absent value is tested as an empty string, so a missing host, port, text or secret fails.
    std::string problem = Problem(value.value_or(""), key.kind);
    // Runs only when the general test passed, so a key has one problem at most and a rule never
    // sees a line break in its own key's value.
    if (problem.empty() && key.rule != nullptr) {
      if (auto ruled = key.rule(config); !ruled) problem = ruled.error().message();
    }
    if (problem.empty()) {
      report.Ok(fmt::format("{} {}", key.name, Shown(key, value)));
    } else {
      // Names the key and not its value, since the mask is applied only to values that passed.
      report.Fail(key.name, problem, fmt::format("set {} in configs/config.yaml", key.name));
      failed.push_back(key.name);
    }
  }
  return failed;
}

// Joins the failed names in the order of keys: failed {a, c} with keys {b, c} gives "c failed
// above". An empty result means none of these keys failed.
std::string FailedAmong(const std::vector<std::string>& failed, const std::vector<Key>& keys) {
  std::string names;
  for (const Key& key : keys) {
    if (std::find(failed.begin(), failed.end(), key.name) == failed.end()) continue;
    names += (names.empty() ? "" : ", ") + std::string(key.name);
  }
  return names.empty() ? "" : names + " failed above";
}

}  // namespace check
