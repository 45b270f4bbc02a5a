// The simulator's side of the wire: actions split the way the PBX splits
// them. A line ends at LF with one CR before it dropped, an empty line ends
// the action, header names are matched in any letter case, a value loses
// its leading blanks only, and the first of repeated headers wins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pbxsim {

// One received action: its lines as they came (line ends removed).
struct ActionBlock {
  std::vector<std::string> lines;

  // The first header of that name (any letter case); "" when missing.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The lines with the Secret value masked, for logs and tests.
  std::vector<std::string> MaskedLines() const;
  // MaskedLines joined by "\n", each line ended.
  std::string MaskedText() const;
};

// Splits a byte stream into actions.
class ActionSplitter {
 public:
  // The PBX's line buffer: a longer line is refused, the session lives on.
  static constexpr size_t kMaxLine = 1024;

  void Feed(std::string_view data) { buffer_.append(data); }
  // The next complete action (blank lines alone give an empty one, as on
  // the PBX); false when more bytes are needed. `too_long` is set when a
  // line over kMaxLine was dropped instead.
  bool Next(ActionBlock& out, bool& too_long);

 private:
  std::string buffer_;
  size_t pos_ = 0;
  ActionBlock current_;
  bool current_too_long_ = false;
};

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace pbxsim
