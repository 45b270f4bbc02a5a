#include "gateway/actions/safe_values.h"

#include <fmt/format.h>

namespace gateway::actions {

errors::Status CheckStcText(StcText kind, std::string_view text) {
  const bool file = kind == StcText::kFileName;
  const std::string_view refused = file ? "," : ",&";
  const size_t at = text.find_first_of(refused);
  if (at == std::string_view::npos) return {};
  return errors::Fail(fmt::format("action refused: {} {} holds {}", file ? "file name" : "target",
                                  text, text[at] == ',' ? "a comma" : "an &"));
}

bool RefuseUnsafe(StcText kind, std::string_view text, logging::EntryTemplate& log) {
  auto safe = CheckStcText(kind, text);
  if (!safe) log.Warn(safe.error().message());
  return !safe;
}

}  // namespace gateway::actions
