#include "tools/stcreplay/app.h"

#include <fmt/format.h>

#include <cstdio>

#include "tools/stcreplay/capture.h"
#include "tools/stcreplay/describe.h"
#include "tools/stcreplay/options.h"

namespace stcreplay {
namespace {

void PrintWarnings(const Summary& summary) {
  for (const auto& w : summary.warnings) fmt::print(stderr, "stcreplay: warning: {}\n", w);
}

int Show(const Options& options) {
  Capture capture;
  ReadError error;
  if (!LoadCapture(options.capture, options.ports, capture, error)) {
    fmt::print(stderr, "stcreplay: {}\n", error.message);
    return 2;
  }
  PrintWarnings(capture.summary);
  for (const auto& s : capture.summary.streams) {
    fmt::print("stream #{} {} daemon {} peer {}{}\n", s.id, s.proto == Proto::kAmi ? "AMI" : "STC",
               s.daemon, s.peer, s.partial ? " (began before the capture)" : "");
  }
  for (const auto& r : capture.records) {
    fmt::print("{}\n", Line(r, capture.summary.streams[r.stream - 1]));
  }
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    fmt::print(stderr, "stcreplay: {}\n{}", error, kUsage);
    return 2;
  }
  if (options.help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (options.command == "show") return Show(options);
  fmt::print(stderr, "stcreplay: run is not available in this build\n");
  return 2;
}

}  // namespace stcreplay
