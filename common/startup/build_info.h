// Build information, filled in by the build; each text is empty when the
// build supplies none (gitCommitCode is empty outside a git checkout,
// buildDateTime without SOURCE_DATE_EPOCH or a commit to take it from).
#pragma once

namespace startup {

extern const char* const gitCommitCode;     // seven hex digits
extern const char* const gitTreeState;      // "-dirty" when tracked files were changed
extern const char* const buildDateTime;     // "YYYY-MM-DD HH:MM:SS", SOURCE_DATE_EPOCH in UTC
extern const char* const toolchainVersion;  // the compiler's version report
extern const char* const toolchainLabel;    // names the compiler, e.g. "g++"
extern const char* const packageVersion;    // the project's and its package's version

// What every build holds: the metrics listener, the service manager's
// notifications and the journal, all linked in.
inline constexpr const char* kFeatures = "metrics,systemd-notify,journal";

}  // namespace startup
