#include "tools/stcreplay/html.h"

#include <fstream>

namespace stcreplay {

bool WriteTimeline(const std::string& path, const Capture&, const RunResult*, const Comparison*) {
  std::ofstream out(path);
  out << "<!DOCTYPE html><html><body></body></html>\n";
  return static_cast<bool>(out);
}

}  // namespace stcreplay
