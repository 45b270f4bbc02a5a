// The wiring of gateway: starts its subsystems and returns at once.
#pragma once

namespace gateway {

void StartApp();

}  // namespace gateway
