// Build information, filled in by the build; each text is empty when the
// build supplies none (gitCommitCode is empty outside a git checkout).
#pragma once

namespace startup {

extern const char* const gitCommitCode;     // seven hex digits
extern const char* const buildDateTime;     // "YYYY-MM-DD HH:MM:SS"
extern const char* const toolchainVersion;  // the compiler's version report
extern const char* const toolchainLabel;    // names the compiler, e.g. "g++"

}  // namespace startup
