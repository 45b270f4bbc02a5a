// The configuration decoder on any text: it never throws or crashes, is
// the same twice, stops early only at a loglevel it cannot use, and the
// values it takes go through the daemons' own rules for the redial period
// and the login kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/config/config.h"
#include "pkg/ami/login.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  configs::Config config;
  configs::DecodeStop stop;
  const auto decoded = configs::DecodeYaml(text, config, &stop);

  configs::Config again;
  const auto twice = configs::DecodeYaml(text, again);
  Check(decoded.has_value() == twice.has_value() && config == again);
  if (decoded) {
    Check(stop.key.empty() && stop.unread.empty());
  } else {
    Check(!decoded.error().message().empty());
    Check(stop.key.empty() || stop.key == "loglevel");
    Check(!stop.key.empty() || stop.unread.empty());
  }

  if (auto period = configs::StcReconnectPeriod(config); period) {
    Check(period->count() >= 0 && period->count() <= 86400);
  } else {
    Check(!config.StcReconnectSeconds.empty());
  }
  // Absent is plain; an empty text is no kind.
  if (!config.AsteriskAMIAuth) Check(ami::ParseAuthKind(config.AsteriskAMIAuth).has_value());
  if (config.AsteriskAMIAuth && config.AsteriskAMIAuth->empty()) {
    Check(!ami::ParseAuthKind(config.AsteriskAMIAuth).has_value());
  }
  return 0;
}
