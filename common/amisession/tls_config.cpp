/*
 * Turns the TLS keys of the configuration into options, a client context or a printable line.
 * TlsOptions decides between an error, nothing for plain TCP, and filled options; TlsContext
 * passes the first two on and builds a context only from the third, so both refuse the same key
 * combinations.
 */
#include "common/amisession/tls_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace amisession {
namespace {

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

errors::Result<std::optional<tls::ClientOptions>> TlsOptions(const configs::Config& config) {
  tls::ClientOptions options{
      .ca_file = config.AsteriskAMICAFile,
      .server_name = config.AsteriskAMIServerName,
      .pin_sha256 = config.AsteriskAMIPinSHA256,
      .client_cert = config.AsteriskAMIClientCert,
      .client_key = config.AsteriskAMIClientKey,
  };
  const std::string on = Lower(config.AsteriskAMITLS);
  if (on == "true") return options;
  if (!on.empty() && on != "false") {
    return errors::Fail(
        errors::Code::kInvalid,
        fmt::format("asteriskAMITLS \"{}\" is neither true nor false", config.AsteriskAMITLS));
  }
  const std::pair<const char*, const std::string*> keys[] = {
      {"asteriskAMICAFile", &options.ca_file},
      {"asteriskAMIServerName", &options.server_name},
      {"asteriskAMIPinSHA256", &options.pin_sha256},
      {"asteriskAMIClientCert", &options.client_cert},
      {"asteriskAMIClientKey", &options.client_key},
  };
  // The first key set, in table order, is the one named: with both the CA file and the client key
  // set, the error mentions only asteriskAMICAFile.
  for (const auto& [key, value] : keys) {
    if (!value->empty()) {
      return errors::Fail(errors::Code::kInvalid,
                          fmt::format("{} is set but asteriskAMITLS is not true", key));
    }
  }
  return std::nullopt;
}

errors::Result<std::shared_ptr<const tls::ClientContext>> TlsContext(
    const configs::Config& config) {
  auto options = TlsOptions(config);
  if (!options) return errors::Fail(options.error());
  // The Result holds an optional, so `!options` above means an error and `!*options` means plain
  // TCP.
  if (!*options) return std::shared_ptr<const tls::ClientContext>();
  return tls::ClientContext::Make(**options);
}

std::string TlsSettingsText(const tls::ClientOptions& o) {
  auto shown = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  return fmt::format("{{CAFile:{} ServerName:{} PinSHA256:{} ClientCert:{} ClientKey:{}}}",
                     shown(o.ca_file), shown(o.server_name), shown(o.pin_sha256),
                     shown(o.client_cert), shown(o.client_key));
}

}  // namespace amisession
