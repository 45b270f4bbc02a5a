// The wiring of bridgewatch: starts its subsystems and returns at once.
#pragma once

namespace bridgewatch {

void StartApp();

}  // namespace bridgewatch
