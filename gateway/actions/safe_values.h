// Texts that come from STC frames and go into AMI headers. Each is let
// through only in the shape it claims to have, since inside one header a
// few characters still change what an action does: a comma adds channel
// variables to Originate's Variable list or options to ChanSpy's Data; in a
// dial string "&" joins another endpoint, "/" after the endpoint dials any
// URI and "@" picks another endpoint (a trunk); in a file name handed to
// Playback, "&" chains more files and ".." climbs out of the sounds folder.
//
//   extension number  (a target for which IsChannel is false)
//                     ASCII letters and digits: 2401, PACU (or none)
//   channel name      (a target for which IsChannel is true)
//                     TECH/resource, as the PBX names its channels: TECH of
//                     letters and digits; resource of letters, digits, "_",
//                     "." and "-" (so a "-suffix" is in), then an optional
//                     ";n". "@context" only in Local/exten@context...:
//                     PJSIP/2401-00000001, SIP/2401-0000000a, DAHDI/1-1,
//                     Local/2401@default-00000001;1
//   file name         letters and digits of any script (as Unicode classes
//                     them, in UTF-8), "_", "-", "." and "/", a "/" only
//                     between parts that are neither empty nor "..", as
//                     the name is sent (".wav" removed); it may be empty
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace gateway::actions {

enum class StcText { kFileName, kTarget };

// None, or the refusal "action refused: <file name|target> <text> <why>",
// e.g. "... target 2401,w holds a comma", which the action logs at Warn
// before it gives up.
errors::Status CheckStcText(StcText kind, std::string_view text);

// CheckStcText for an action about to be built: true, with the refusal
// logged at Warn, when it must not be sent.
bool RefuseUnsafe(StcText kind, std::string_view text, logging::EntryTemplate& log);

// A file name as the PBX gets it: every ".wav" removed, left to right,
// without rescanning what is left.
std::string PlayedName(std::string_view file);

}  // namespace gateway::actions
