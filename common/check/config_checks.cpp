// The configuration file and its keys.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/check/checks.h"
#include "common/metrics/listen.h"

namespace check {
namespace {

// Reads and decodes the configuration file, then judges its values against the kind of each key.
// CheckConfigFile returns no value when reading or decoding fails, so the caller has nothing to
// check further; on success its result is what CheckKeys takes. The key table couples a printed
// name with a member pointer and a kind, so one loop covers all keys. Problem texts for a secret
// do not hold its value, and a valid one is shown as this mask.
constexpr std::string_view kSecretMask = "******";

bool OneLine(const std::string& v) {
  return v.find_first_of("\r\n") == std::string::npos;
}

// Why `value` is not fit for `kind`, "" when it is.
std::string Problem(const std::string& value, KeyKind kind) {
  // Comes before the kinds, so it holds for all of them, paths included; a break would also split
  // the report line that shows the value.
  if (!OneLine(value)) return "holds a line break";
  switch (kind) {
    case KeyKind::kHost:
      if (value.empty()) return "is empty";
      if (value.find_first_of(" \t/") != value.npos) return "is not a host name or address";
      return "";
    case KeyKind::kPort: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole text must be the number: 5038x stops before the end, -1 does not parse as
      // unsigned, and 65536 parses but is out of range.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || port == 0 ||
          port > 65535) {
        return "is not a port number from 1 to 65535";
      }
      return "";
    }
    case KeyKind::kText:
    case KeyKind::kSecret:
      return value.empty() ? "is empty" : "";
    case KeyKind::kPath:
      return "";
    case KeyKind::kListen: {
      if (value.empty()) return "";
      auto parsed = metrics::ParseListen(value);
      return parsed ? "" : parsed.error().message();
    }
  }
  return "";
}

}  // namespace

std::vector<Key> AmiAndLogKeys() {
  using configs::Config;
  return {
      {"asteriskAMIHost", &Config::AsteriskAMIHost, KeyKind::kHost},
      {"asteriskAMIPort", &Config::AsteriskAMIPort, KeyKind::kPort},
      {"asteriskAMIUser", &Config::AsteriskAMIUser, KeyKind::kText},
      {"asteriskAMISecret", &Config::AsteriskAMISecret, KeyKind::kSecret},
      {"logInfoPath", &Config::LogInfoPath, KeyKind::kPath},
      {"logErrorPath", &Config::LogErrorPath, KeyKind::kPath},
      {"metricsListen", &Config::MetricsListen, KeyKind::kListen},
  };
}

std::optional<configs::Config> CheckConfigFile(Report& report, const std::string& path) {
  const std::string what = "configuration " + path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    report.Fail(what, std::strerror(errno),
                "start the daemon in the folder that holds configs/config.yaml, readable by "
                "its user");
    return std::nullopt;
  }
  std::stringstream content;
  content << in.rdbuf();
  configs::Config config;
  if (auto st = configs::DecodeYaml(content.str(), config); !st) {
    std::string reason = st.error().message();
    // Keeps the failure on one report line, as a decoder message can span several.
    for (char& c : reason) c = c == '\n' ? ' ' : c;
    report.Fail(what, reason, "correct the YAML (see config.example.yaml)");
    return std::nullopt;
  }
  report.Ok(what);
  return config;
}

void CheckKeys(Report& report, const configs::Config& config, const std::vector<Key>& keys) {
  for (const Key& key : keys) {
    const std::string& value = config.*(key.field);
    std::string problem = Problem(value, key.kind);
    // The mask has a fixed length, so it does not give away how long the secret is. A failed key
    // prints only its problem text.
    std::string shown = key.kind == KeyKind::kSecret ? std::string(kSecretMask) : value;
    if (problem.empty()) {
      if (key.kind == KeyKind::kPath && value.empty()) shown = "(empty: the temporary folder)";
      if (key.kind == KeyKind::kListen && value.empty()) shown = "(absent: no metrics listener)";
      report.Ok(fmt::format("{} {}", key.name, shown));
    } else {
      report.Fail(key.name, problem, fmt::format("set {} in configs/config.yaml", key.name));
    }
  }
}

}  // namespace check
