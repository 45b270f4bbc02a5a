/*
 * Parses one line from left to right: NextWord takes the keyword, the name is cut out by its
 * quotes, and NextWord takes the state after it. Each step shortens the same view into the
 * caller's text, and the first mismatch ends with no role.
 */
#include "ha/notify_line.h"

namespace ha {
namespace {

// The next blank-separated word of `rest`, taken off it.
std::string_view NextWord(std::string_view& rest) {
  size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  size_t end = rest.find(' ');
  std::string_view word = rest.substr(0, end);
  // When a blank follows the word it stays at the front of the rest, and the next call skips it.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

}  // namespace

std::optional<Role> RoleOfLine(std::string_view line, std::string_view instance) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line;
  if (NextWord(rest) != "INSTANCE") return std::nullopt;
  // The name is quoted and may hold blanks.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (!rest.starts_with('"')) return std::nullopt;
  size_t close = rest.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(1, close - 1);
  rest.remove_prefix(close + 1);
  if (!instance.empty() && name != instance) return std::nullopt;
  // Compared as a whole word, so MASTER_RX_LOWER_PRI is not taken for MASTER. The number after the
  // state is not read.
  std::string_view state = NextWord(rest);
  if (state == "MASTER") return Role::kActive;
  if (state == "BACKUP" || state == "FAULT" || state == "STOP" || state == "DELETED") {
    return Role::kStandby;
  }
  return std::nullopt;
}

std::string_view RoleName(Role role) {
  return role == Role::kActive ? "active" : "standby";
}

}  // namespace ha
