// Announcements: one originated call that plays a sound file to the PACU
// group.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace action {

// Originates the playback of `filename` (".wav" removed), `count` times with
// `delay` between plays; `caller_id` carries the announcement type. Returns
// the PBX's Message text as the error when it does not answer "Success".
errors::Status PlaybackPacu(std::string_view filename, int count, int delay,
                            std::string_view caller_id);

}  // namespace action
