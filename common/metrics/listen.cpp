/*
 * A listen address is split at its last colon, then host and port are checked in turn; the first
 * check that fails decides the error.
 */
#include "common/metrics/listen.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

namespace metrics {

std::string ListenAddress::Text() const {
  return fmt::format("{}:{}", host, port);
}

errors::Result<ListenAddress> ParseListen(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(fmt::format("metricsListen \"{}\": {}", text, why));
  };
  size_t colon = text.rfind(':');
  if (colon == text.npos) return bad("want host:port, e.g. 127.0.0.1:9464");
  ListenAddress out;
  out.host = std::string(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  in_addr addr{};
  // Only the verdict matters; the text itself is kept as the host. An empty host fails here too.
  if (::inet_pton(AF_INET, out.host.c_str(), &addr) != 1) {
    return bad("host must be a dotted IPv4 address");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // For "94x" parsing stops at the x, so `end` falls short of the text's end. 65536 parses but is
  // out of range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return bad("port must be a number from 1 to 65535");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

}  // namespace metrics
