// Texts that come from STC frames and go into AMI headers. A line break is
// refused by the AMI client for every header; these are the characters
// that, inside one header, would still change what an action does:
//   - a file name becomes one entry of Originate's Variable list, whose
//     entries are separated by commas: a comma adds or overrides channel
//     variables (count, delay, ...);
//   - a target or channel becomes a Channel (a dial string, where '&' joins
//     further endpoints), a CallerID and ChanSpy's Data (options after
//     commas).
// Everything else, letters and digits included, goes through unchanged.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace gateway::actions {

enum class StcText { kFileName, kTarget };

// None, or the refusal "action refused: <file name|target> <text> holds
// <a comma|an &>", which the action logs at Warn before it gives up.
errors::Status CheckStcText(StcText kind, std::string_view text);

// CheckStcText for an action about to be built: true, with the refusal
// logged at Warn, when it must not be sent.
bool RefuseUnsafe(StcText kind, std::string_view text, logging::EntryTemplate& log);

}  // namespace gateway::actions
