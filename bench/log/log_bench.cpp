// The cost of one logged entry: formatting plus the open, write and close of
// its log file, as the file hook does for every Info and Error entry.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/log/lfshook.h"
#include "pkg/log/startup_logging.h"
#include "pkg/log/text_formatter.h"
#include "tests/env/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

class NullWriter : public logging::Writer {
 public:
  errors::Status Write(std::string_view) override { return {}; }
};

logging::Entry TypicalEntry() {
  logging::Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = logging::Level::Info;
  entry.message = "update patype STN on 8 extensions, special 3";
  entry.fields = {{"appname", "quillon"}};
  entry.caller = logging::Caller{"broadcast::StationAnn",
                                 "/work/main/internal/app/stc/broadcast/announce.cpp", 87};
  return entry;
}

// Fire of the file hook alone: format, open, append, close.
void BM_FileHookEntry(benchmark::State& state) {
  TempDir dir;
  rotate::Settings settings;
  settings.filename = dir / "info.log";
  logging::LoggerMap files{
      {logging::Level::Info, std::make_shared<rotate::RotatingWriter>(settings)}};
  auto hook = logging::NewHook(
      std::move(files), std::make_shared<logging::TextFormatter>(logging::FileFormatOptions()));
  if (!hook) {
    state.SkipWithError(hook.error().message().c_str());
    return;
  }
  const logging::Entry entry = TypicalEntry();
  for (auto _ : state) {
    auto fired = (*hook)->Fire(entry);
    benchmark::DoNotOptimize(fired);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileHookEntry);

// A whole Info call as start-up configures it, with standard error
// discarded: caller, hook and file, then the console line.
void BM_ConfiguredInfoCall(benchmark::State& state) {
  TempDir dir;
  logging::Logger logger;
  logging::LoggingSetup setup;
  setup.info_path = dir / "info.log";
  setup.error_path = dir / "error.log";
  setup.console.is_terminal = [] { return false; };
  logging::ConfigureLogging(logger, std::move(setup));
  logger.SetOutput(std::make_shared<NullWriter>());
  logging::EntryTemplate shared(logger, {{"appname", "quillon"}});
  int n = 0;
  for (auto _ : state) shared.Infof("update patype STN on {} extensions, special {}", 8, ++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfiguredInfoCall);

// Formatting alone, for comparison.
void BM_FileFormatOnly(benchmark::State& state) {
  logging::TextFormatter format(logging::FileFormatOptions());
  const logging::Entry entry = TypicalEntry();
  for (auto _ : state) benchmark::DoNotOptimize(format.Format(entry));
}
BENCHMARK(BM_FileFormatOnly);

}  // namespace

BENCHMARK_MAIN();
