// The configuration record, read once at start-up from one YAML file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/log/logger.h"

namespace configs {

struct Config {
  std::string IdentityKey;                     // identityKey
  std::string AsteriskAMIHost;                 // asteriskAMIHost
  std::string AsteriskAMIPort;                 // asteriskAMIPort, kept as text
  std::string AsteriskAMIUser;                 // asteriskAMIUser
  std::string AsteriskAMISecret;               // asteriskAMISecret
  std::optional<std::string> AsteriskAMIAuth;  // asteriskAMIAuth, nothing when absent
  std::string AsteriskAGIPort;                 // asteriskAGIPort
  // The PBX link over TLS; all "" for plain TCP.
  std::string AsteriskAMITLS;                       // asteriskAMITLS: "" or false, or true
  std::string AsteriskAMICAFile;                    // asteriskAMICAFile
  std::string AsteriskAMIServerName;                // asteriskAMIServerName
  std::string AsteriskAMIPinSHA256;                 // asteriskAMIPinSHA256
  std::string AsteriskAMIClientCert;                // asteriskAMIClientCert
  std::string AsteriskAMIClientKey;                 // asteriskAMIClientKey
  std::string MysqlDBHost;                          // mysqlDBHost
  std::string MysqlDBUser;                          // mysqlDBUser
  std::string MysqlDBSecret;                        // mysqlDBSecret
  std::string MysqlDBName;                          // mysqlDBName
  std::string LogInfoPath;                          // logInfoPath
  std::string LogErrorPath;                         // logErrorPath
  std::string AllowOrigin;                          // allowOrigin
  std::string StcReconnectSeconds;                  // stcReconnectSeconds, "" when absent
  std::string MetricsListen;                        // metricsListen, "" for no metrics
  std::string ResyncOnStart;                        // resyncOnStart, "" when absent
  std::string PairVirtualAddress;                   // pairVirtualAddress, "" for no pair
  std::string PairPeerAddress;                      // pairPeerAddress
  logging::Level LogLevel = logging::Level::Panic;  // loglevel, a level name

  bool operator==(const Config&) const = default;
};

// The path DecodeConfig reads; start-up sets it to "./configs/config.yaml".
std::string& ConfigPath();

// The process-wide configuration: null until DecodeConfig has created it.
// Written once during start-up, only read afterwards.
Config* AppConfig();

// Loads ConfigPath into a new AppConfig. Problems are logged on `log`, never
// thrown; AppConfig stays null only when the file cannot be inspected.
void DecodeConfig(logging::EntryTemplate& log);

// gateway's STC redial period from stcReconnectSeconds: zero (absent, empty
// or 0) means the link is never reopened. Anything but a whole number of
// seconds from 0 to 86400 is an error that names the key.
errors::Result<std::chrono::seconds> StcReconnectPeriod(const Config& config);

// Whether gateway and bridgewatch ask the PBX for its current state after
// each AMI login (resyncOnStart): "true" yes; absent, empty or "false" no.
// Any other value is an error that names the key.
errors::Result<bool> ResyncOnStart(const Config& config);

// Where decoding stopped early: the key whose value could not be used, and
// the keys after it in the document, which were not read.
struct DecodeStop {
  std::string key;
  std::vector<std::string> unread;
};

// Decodes one YAML document into `config`. Keys decoded before a failure
// keep their values; `stop`, when given, learns where a failure ended the
// reading. The error text follows "Unmarshal config file ".
errors::Status DecodeYaml(const std::string& content, Config& config, DecodeStop* stop = nullptr);

}  // namespace configs
