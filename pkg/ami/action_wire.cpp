#include "pkg/ami/action_wire.h"

#include <uuid/uuid.h>

namespace ami {
namespace {

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

}  // namespace

errors::Status CheckAction(const Message& action) {
  for (const auto& [name, value] : action) {
    if (HasLineBreak(name) || HasLineBreak(value)) {
      return errors::Fail("action refused: header " +
                          std::string(HasLineBreak(name) ? "name" : name) + " holds a line break");
    }
  }
  return {};
}

void AppendAction(const Message& action, std::string_view action_id, std::string& out) {
  for (const auto& [name, value] : action) {
    if (name == "ActionID") continue;
    out.append(name);
    out.push_back(':');
    out.append(value);
    out.append("\r\n");
  }
  out.append("ActionID:");
  out.append(action_id);
  out.append("\r\n\r\n");
}

std::string NewActionID() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace ami
