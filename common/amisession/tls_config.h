// The TLS part of the PBX link, from the configuration: asteriskAMITLS and
// the keys that go with it. Without any of them the link is plain TCP.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/tls/context.h"

namespace amisession {

// Nothing when the link is plain. Errors name the key: asteriskAMITLS
// other than true or false (any letter case), or a TLS key set without
// asteriskAMITLS: true (the link would quietly stay plain).
errors::Result<std::optional<tls::ClientOptions>> TlsOptions(const configs::Config& config);

// The client context of those options (CA file and client key loaded); null
// when the link is plain.
errors::Result<std::shared_ptr<const tls::ClientContext>> TlsContext(const configs::Config& config);

// The options as the "ami tls setting" line shows them.
std::string TlsSettingsText(const tls::ClientOptions& options);

}  // namespace amisession
