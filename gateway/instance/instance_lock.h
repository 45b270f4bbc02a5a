// One gateway per host. A running gateway holds a listening Unix socket
// under an abstract name: no file to leave behind, gone with the process
// however it ends, and, like the STC address it dials, its network
// namespace's own. A second gateway finds the name taken and does not
// start; anyone may connect to learn which process holds it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"
#include "pkg/net/fd.h"

namespace gateway::instance {

inline constexpr std::string_view kLockName = "stc-pbx-gateway";

// The process holding the lock; pid 0 when it could not be asked.
struct Holder {
  pid_t pid = 0;
};

// Takes the lock for as long as the returned descriptor stays open. Fails
// when another process holds it, with a text that names that one:
// "another gateway runs on this host (pid 1234)".
errors::Result<netx::Fd> TakeLock(std::string_view name = kLockName);

// Who holds the lock, nothing when nobody does. Takes nothing itself.
std::optional<Holder> FindHolder(std::string_view name = kLockName);

// Start-up's hook: takes the lock for the rest of the process, or logs
// "another gateway runs on this host (pid 1234): this one does not start"
// at Error and ends the process with status 1.
void HoldOrExit(logging::EntryTemplate& log, std::string_view name = kLockName);

// "pid 1234", or "its pid not known".
std::string Describe(const Holder& holder);

}  // namespace gateway::instance
