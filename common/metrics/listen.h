// The metricsListen value: "host:port" with a dotted IPv4 host (loopback or
// any address, as given; never looked up as a name) and a port 1 to 65535.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace metrics {

struct ListenAddress {
  std::string host;
  uint16_t port = 0;

  // "host:port", as civetweb takes it.
  std::string Text() const;
};

// Errors name the value and what is wrong with it, e.g.
// `metricsListen "localhost:9464": host must be a dotted IPv4 address`.
errors::Result<ListenAddress> ParseListen(std::string_view text);

}  // namespace metrics
