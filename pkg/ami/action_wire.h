// How an action goes out on the wire, and what may not go out at all.
#pragma once

#include <string>
#include <string_view>

#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace ami {

// A line break inside a name or value would end the header early and let
// the rest of the text pose as further headers or whole actions; such an
// action is refused.
errors::Status CheckAction(const Message& action);

// Appends the action as "Name:Value\r\n" lines in the message's order, an
// "ActionID:<id>\r\n" line in place of any ActionID it holds, and the empty
// line that ends it.
void AppendAction(const Message& action, std::string_view action_id, std::string& out);

// A fresh random identifier: a version-4 UUID in lower-case hyphenated form.
std::string NewActionID();

}  // namespace ami
