// Thread names, as ps -L, top -H and /proc/PID/task/TID/comm show them: each
// thread a daemon starts says its role, so a stuck one can be told apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace threads {

// The kernel's limit, without the terminating NUL.
inline constexpr size_t kMaxNameLength = 15;

// Names the calling thread; a longer name is cut to kMaxNameLength bytes.
void NameThisThread(std::string_view name);

}  // namespace threads
