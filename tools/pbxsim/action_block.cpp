/*
 * Cuts the bytes a manager client sends into actions and looks up headers in them. ActionSplitter
 * gathers lines until an empty one closes the action, then hands them over as an ActionBlock,
 * which stores raw lines and parses them anew on each lookup. One Feed can complete several
 * actions, so Next has to be called until it returns false.
 */
#include "tools/pbxsim/action_block.h"

#include <cctype>

namespace pbxsim {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Splits "Name: value" at the first colon; false for a line without one.
bool SplitHeader(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == line.npos) return false;
  // Both views point into `line` and must not outlive it. Later colons stay in the value:
  // "Channel: a:b" gives "Channel" and "a:b".
  name = line.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
  value = line.substr(colon + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  return true;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string ActionBlock::Get(std::string_view wanted) const {
  for (const auto& line : lines) {
    std::string_view name, value;
    if (SplitHeader(line, name, value) && EqualsNoCase(name, wanted)) return std::string(value);
  }
  // An empty value gives the same result; Has tells the two apart.
  return "";
}

bool ActionBlock::Has(std::string_view wanted) const {
  for (const auto& line : lines) {
    std::string_view name, value;
    if (SplitHeader(line, name, value) && EqualsNoCase(name, wanted)) return true;
  }
  return false;
}

std::vector<std::string> ActionBlock::MaskedLines() const {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    std::string_view name, value;
    if (SplitHeader(line, name, value) && EqualsNoCase(name, "Secret")) {
      // Repeated Secret lines are masked too, and the mask's fixed width hides the length: "secret
      // :abc" becomes "secret: ********".
      out.push_back(std::string(name) + ": ********");
    } else {
      out.push_back(line);
    }
  }
  return out;
}

std::string ActionBlock::MaskedText() const {
  std::string text;
  for (const auto& line : MaskedLines()) {
    text += line;
    text += '\n';
  }
  return text;
}

bool ActionSplitter::Next(ActionBlock& out, bool& too_long) {
  too_long = false;
  for (;;) {
    size_t nl = buffer_.find('\n', pos_);
    if (nl == std::string::npos) {
      if (buffer_.size() - pos_ > kMaxLine) {
        // Drop the overlong part; the rest of the line follows later.
        current_too_long_ = true;
        pos_ = buffer_.size();
      }
      // Used bytes are erased only once no full line is left, so pos_ marks the first unread byte
      // while several actions are taken from one buffer.
      buffer_.erase(0, pos_);
      pos_ = 0;
      return false;
    }
    size_t end = nl;
    // The test against pos_ keeps an empty line from looking at a byte of the line before it.
    if (end > pos_ && buffer_[end - 1] == '\r') --end;
    std::string line = buffer_.substr(pos_, end - pos_);
    pos_ = nl + 1;
    if (line.size() > kMaxLine) {
      current_too_long_ = true;
      continue;
    }
    if (!line.empty()) {
      current_.lines.push_back(std::move(line));
      continue;
    }
    // The flag covers the whole action: its other lines are still delivered, and it is cleared
    // here so that the next action starts afresh.
    too_long = current_too_long_;
    current_too_long_ = false;
    out = std::move(current_);
    current_ = {};
    return true;
  }
}

}  // namespace pbxsim
