// Small text tests shared by the AMI actions and the event handling.
#pragma once

#include <string_view>

namespace gateway::actions {

// A text containing "SIP", "Local" or "DAHDI" names a channel; anything else
// is an extension number. Case-sensitive substring tests.
bool IsChannel(std::string_view text);

// Alarm intercom unit: the number begins with "24".
bool IsPAIU(std::string_view number);

// Intercom panel: the number begins with "23".
bool IsICP(std::string_view number);

}  // namespace gateway::actions
