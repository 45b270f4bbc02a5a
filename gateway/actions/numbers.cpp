#include "gateway/actions/numbers.h"

namespace gateway::actions {

bool IsChannel(std::string_view text) {
  return text.find("SIP") != std::string_view::npos ||
         text.find("Local") != std::string_view::npos ||
         text.find("DAHDI") != std::string_view::npos;
}

bool IsPAIU(std::string_view number) {
  return number.size() >= 2 && number.starts_with("24");
}

bool IsICP(std::string_view number) {
  return number.size() >= 2 && number.starts_with("23");
}

}  // namespace gateway::actions
