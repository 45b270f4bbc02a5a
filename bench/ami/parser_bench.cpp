// The AMI parser on realistic bytes, beside a splitter that only finds the
// blank lines: how much the header work costs on top of framing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "pkg/ami/fixture_replay.h"
#include "pkg/ami/parser.h"
#include "tools/pbxsim/flood.h"

namespace {

const std::string& FloodMix() {
  // Built on the first call and kept for the whole run. Both flood benchmarks call this before
  // their timed loops, so the building is not measured.
  static const std::string bytes = pbxsim::BuildFloodCycle().bytes;
  return bytes;
}

// Feeds `bytes` in 64 KiB reads, as the socket would deliver them.
void Parse(benchmark::State& state, const std::string& bytes) {
  // The parser outlives the iterations, so bytes left unfinished at the end of one pass would join
  // the start of the next. The input has to end on a whole message for each pass to do the same
  // work.
  ami::Parser parser;
  ami::Message m;
  size_t messages = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size();) {
      auto room = parser.Space();
      size_t n = std::min(room.size(), bytes.size() - at);
      std::memcpy(room.data(), bytes.data() + at, n);
      parser.Commit(n);
      at += n;
      // Drains every complete message before asking for more room. One cut off by the end of the
      // read stays in the parser until a later Commit completes it.
      while (parser.Next(m).value()) {
        benchmark::DoNotOptimize(m.Get("Event").size());
        ++messages;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_ParseFloodMix(benchmark::State& state) {
  Parse(state, FloodMix());
}
BENCHMARK(BM_ParseFloodMix);

void BM_ParseCapturedSession(benchmark::State& state) {
  auto rx = ami::testing::ReadFixture("07-actions-events-on.rx");
  if (!rx) {
    state.SkipWithError("fixtures not found (set SOURCE_DIR)");
    return;
  }
  // Drops everything up to the first line feed. Without one, find gives npos, npos + 1 wraps to 0
  // and the whole text is parsed.
  Parse(state, rx->substr(rx->find('\n') + 1));
}
BENCHMARK(BM_ParseCapturedSession);

void BM_SplitOnlyFloodMix(benchmark::State& state) {
  const std::string& bytes = FloodMix();
  size_t messages = 0;
  for (auto _ : state) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    // Each search starts just past the last match. In "a\r\n\r\nb\r\n\r\n" the matches are at 1
    // and 6, p moves to 5 and then 10, and the empty remainder gives null, which ends the pass.
    while ((p = static_cast<const char*>(memmem(p, end - p, "\r\n\r\n", 4))) != nullptr) {
      ++messages;
      p += 4;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitOnlyFloodMix);

}  // namespace

BENCHMARK_MAIN();
