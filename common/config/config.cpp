/*
 * Loads the YAML configuration into the process-wide Config and turns two of its text settings
 * into typed values. DecodeConfig checks that the file exists, reads it whole, puts a fresh Config
 * in the slot and has DecodeYaml fill it in place. DecodeYaml treats the level and the login kind
 * by their own rules and finds the other keys in one table of member pointers. Numbers and
 * booleans stay text there, so a bad one comes to light only when StcReconnectPeriod or
 * ResyncOnStart is called. ConfigPath must be set before DecodeConfig runs.
 */
#include "common/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

namespace configs {
namespace {

using TextField = std::string Config::*;

// Ties a YAML key to the member that takes its text. A new text setting needs a row in the table
// below; without one its key is skipped as unknown.
struct TextKey {
  const char* key;
  TextField field;
};

// Keys are matched exactly, letter case included.
constexpr TextKey kTextKeys[] = {
    {"identityKey", &Config::IdentityKey},
    {"asteriskAMIHost", &Config::AsteriskAMIHost},
    {"asteriskAMIPort", &Config::AsteriskAMIPort},
    {"asteriskAMIUser", &Config::AsteriskAMIUser},
    {"asteriskAMISecret", &Config::AsteriskAMISecret},
    {"asteriskAGIPort", &Config::AsteriskAGIPort},
    {"asteriskAMITLS", &Config::AsteriskAMITLS},
    {"asteriskAMICAFile", &Config::AsteriskAMICAFile},
    {"asteriskAMIServerName", &Config::AsteriskAMIServerName},
    {"asteriskAMIPinSHA256", &Config::AsteriskAMIPinSHA256},
    {"asteriskAMIClientCert", &Config::AsteriskAMIClientCert},
    {"asteriskAMIClientKey", &Config::AsteriskAMIClientKey},
    {"mysqlDBHost", &Config::MysqlDBHost},
    {"mysqlDBUser", &Config::MysqlDBUser},
    {"mysqlDBSecret", &Config::MysqlDBSecret},
    {"mysqlDBName", &Config::MysqlDBName},
    {"logInfoPath", &Config::LogInfoPath},
    {"logErrorPath", &Config::LogErrorPath},
    {"allowOrigin", &Config::AllowOrigin},
    {"stcReconnectSeconds", &Config::StcReconnectSeconds},
    {"metricsListen", &Config::MetricsListen},
    {"resyncOnStart", &Config::ResyncOnStart},
    {"pairVirtualAddress", &Config::PairVirtualAddress},
    {"pairPeerAddress", &Config::PairPeerAddress},
};
constexpr const char* kLevelKey = "loglevel";
// Present even when empty: an empty login kind is refused, never taken for
// the plain login that an absent one means.
constexpr const char* kAuthKey = "asteriskAMIAuth";

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!scalar";
  }
}

std::string TypeError(const YAML::Node& node, const char* target) {
  return fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1, KindName(node),
                     target);
}

std::string JoinTypeErrors(const std::vector<std::string>& problems) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& p : problems) text += "\n  " + p;
  return text;
}

// Returns a pointer into the static table, valid for the life of the process, or null for a key
// that is not a text setting.
const TextKey* FindTextKey(const std::string& key) {
  for (const auto& k : kTextKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// A level value: a name in any letter case. A null value leaves the level
// at zero; anything else that is not a name stops decoding.
errors::Status DecodeLevel(const YAML::Node& value, Config& config) {
  if (value.IsNull()) {
    config.LogLevel = logging::Level::Panic;
    return {};
  }
  if (!value.IsScalar()) return errors::Fail(TypeError(value, "lfshook.Level"));
  auto level = logging::ParseLevel(value.Scalar());
  if (!level) return errors::Fail(level.error());
  config.LogLevel = *level;
  return {};
}

// The scalar keys of a mapping after its first `position` entries.
std::vector<std::string> KeysAfter(const YAML::Node& root, size_t position) {
  std::vector<std::string> keys;
  size_t at = 0;
  for (const auto& item : root) {
    // The counter advances for keys that are not scalars too, to stay in step with the caller's
    // position. With position 2, entries 0 and 1 are passed over and the third is the first one
    // listed.
    if (at++ >= position && item.first.IsScalar()) keys.push_back(item.first.Scalar());
  }
  return keys;
}

// Returns the whole content or an error, never a part: what was read before a failure is dropped.
errors::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("open", path, errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno and the message would then give the wrong
      // cause.
      int err = errno;
      ::close(fd);
      return errors::Fail(errors::Error::FromErrno("read", path, err));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::unique_ptr<Config>& AppConfigSlot() {
  // Never destroyed: detached threads read it while the process ends.
  static auto* slot = new std::unique_ptr<Config>();
  return *slot;
}

}  // namespace

std::string& ConfigPath() {
  static auto* path = new std::string();
  return *path;
}

// The slot keeps ownership. A second DecodeConfig would free the record that earlier callers still
// point to.
Config* AppConfig() {
  return AppConfigSlot().get();
}

errors::Result<std::chrono::seconds> StcReconnectPeriod(const Config& config) {
  const std::string& text = config.StcReconnectSeconds;
  if (text.empty()) return std::chrono::seconds(0);
  unsigned long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // All three tests are needed. For "1.5" the parse succeeds but stops at the dot, short of the
  // end; "-1" fails at once, since an unsigned parse takes no sign; 86401 parses whole and is over
  // the limit of one day.
  if (ec != std::errc() || end != text.data() + text.size() || seconds > 86400) {
    return errors::Fail(fmt::format(
        "stcReconnectSeconds \"{}\": not a whole number of seconds from 0 to 86400", text));
  }
  return std::chrono::seconds(seconds);
}

errors::Result<bool> ResyncOnStart(const Config& config) {
  const std::string& text = config.ResyncOnStart;
  if (text.empty() || text == "false") return false;
  if (text == "true") return true;
  return errors::Fail(fmt::format("resyncOnStart \"{}\": neither true nor false", text));
}

errors::Status DecodeYaml(const std::string& content, Config& config, DecodeStop* stop) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return errors::Fail(fmt::format("yaml: {}", e.what()));
  }
  // An empty document, or one with comments only, parses as null and is valid: the config keeps
  // the values it came with.
  if (root.IsNull()) return {};
  if (!root.IsMap()) return errors::Fail(JoinTypeErrors({TypeError(root, "configs.Config")}));

  // Text fields that hold a list or a mapping are reported together after
  // the whole document, like the other keys still taking their values.
  std::vector<std::string> type_errors;
  size_t position = 0;
  for (const auto& item : root) {
    // Counted before any key is skipped, so that at a stop it equals the number of entries seen,
    // the failing one included. KeysAfter relies on that to begin at the entry behind it.
    ++position;
    if (!item.first.IsScalar()) continue;
    const std::string& key = item.first.Scalar();
    const YAML::Node& value = item.second;
    if (key == kLevelKey) {
      if (auto st = DecodeLevel(value, config); !st) {
        // A bad level ends the reading here, unlike a bad text value, which is noted while the
        // loop goes on.
        if (stop != nullptr) *stop = {key, KeysAfter(root, position)};
        return st;
      }
      continue;
    }
    if (key == kAuthKey) {
      // Null is tested as well as scalar because yaml-cpp gives a null value a type of its own.
      if (value.IsNull() || value.IsScalar()) {
        config.AsteriskAMIAuth = value.IsNull() ? "" : value.Scalar();
      } else {
        type_errors.push_back(TypeError(value, "string"));
      }
      continue;
    }
    const TextKey* text = FindTextKey(key);
    // Unknown keys are ignored without an error, and so are known ones in another letter case.
    if (text == nullptr) continue;
    if (value.IsNull()) {
      (config.*(text->field)).clear();
    } else if (value.IsScalar()) {
      config.*(text->field) = value.Scalar();
    } else {
      type_errors.push_back(TypeError(value, "string"));
    }
  }
  if (!type_errors.empty()) return errors::Fail(JoinTypeErrors(type_errors));
  return {};
}

void DecodeConfig(logging::EntryTemplate& log) {
  const std::string& path = ConfigPath();
  struct stat st {};
  // Tested before the slot is touched: on failure AppConfig stays as it was, which at start-up is
  // null.
  if (::stat(path.c_str(), &st) != 0) {
    log.Errorf("config file not exist {}", errors::Error::FromErrno("stat", path, errno).message());
    return;
  }
  std::string content;
  if (auto read = ReadWhole(path); read) {
    content = std::move(*read);
  } else {
    // Only logged. The content stays empty, so the steps below still create a Config, one with
    // default values.
    log.Errorf("read config file {}", read.error().message());
  }
  AppConfigSlot() = std::make_unique<Config>();
  // Decodes straight into the slot, so after an error the process keeps the fields that were set
  // before it.
  if (auto decoded = DecodeYaml(content, *AppConfigSlot()); !decoded) {
    log.Errorf("Unmarshal config file {}", decoded.error().message());
  }
}

}  // namespace configs
