// Finding the channel at the far end of an extension's call.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace action {

// The first channel the PBX lists whose connected party is `extension` and
// which is not the extension's own channel; the error "not found channel"
// when there is none.
errors::Result<std::string> GetChannelByExten(std::string_view extension);

}  // namespace action
