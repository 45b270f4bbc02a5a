// The bridge registry under the PBX's bridge events: throughput of
// handleAMIBridge on whole bridge lifetimes, and the memory a held bridge of
// two members costs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "pkg/ami/message.h"

namespace {

// The registry bridgewatch's start-up makes, and the calls on it.
bridgewatch::bridges::BridgeRegistry& Registry() {
  static auto* registry = new bridgewatch::bridges::BridgeRegistry;
  return *registry;
}
void handleAMIBridge(const ami::Message& event) {
  bridgewatch::bridges::handleAMIBridge(Registry(), event, logging::ProcessLogger());
}
void ClearBridge() {
  bridgewatch::bridges::ClearBridge(Registry());
}

// The headers a real PBX sends with each bridge event.
ami::Message BridgeHeaders(std::string_view event, const std::string& id, int channels) {
  return {{"Event", std::string(event)},
          {"Privilege", "call,all"},
          {"BridgeUniqueid", id},
          {"BridgeType", "basic"},
          {"BridgeTechnology", "simple_bridge"},
          {"BridgeCreator", "<unknown>"},
          {"BridgeName", "<unknown>"},
          {"BridgeNumChannels", std::to_string(channels)},
          {"BridgeVideoSourceMode", "none"}};
}

ami::Message MemberEvent(std::string_view event, const std::string& id, int n, int side,
                         int channels) {
  ami::Message m = BridgeHeaders(event, id, channels);
  bool icp = side == 0;
  m.Set("Channel", icp ? fmt::format("Local/2311@icp-{:08x};1", n)
                       : fmt::format("Local/2401@paiu-{:08x};2", n));
  m.Set("ChannelState", "6");
  m.Set("ChannelStateDesc", "Up");
  m.Set("CallerIDNum", icp ? "2311" : "2401");
  m.Set("CallerIDName", icp ? "2311" : "<unknown>");
  m.Set("ConnectedLineNum", "2401");
  m.Set("ConnectedLineName", "<unknown>");
  m.Set("Language", "en");
  m.Set("AccountCode", "");
  m.Set("Context", icp ? "icp" : "paiu");
  m.Set("Exten", icp ? "" : "2401");
  m.Set("Priority", icp ? "1" : "3");
  m.Set("Uniqueid", fmt::format("1797739338.{}", 2 * n + side));
  m.Set("Linkedid", fmt::format("1797739338.{}", 2 * n));
  return m;
}

std::string BridgeId(int n) {
  return fmt::format("{:08x}-6263-4497-a270-ed5acff6b205", n);
}

// One batch of bridges, each created, entered by two channels, left by both
// and destroyed; the batch is held open in between, as calls overlap.
std::vector<ami::Message> Lifetimes(int bridges) {
  std::vector<ami::Message> events;
  events.reserve(6 * bridges);
  for (int n = 0; n < bridges; ++n) events.push_back(BridgeHeaders("BridgeCreate", BridgeId(n), 0));
  for (int side : {0, 1}) {
    for (int n = 0; n < bridges; ++n) {
      events.push_back(MemberEvent("BridgeEnter", BridgeId(n), n, side, side + 1));
    }
  }
  for (int side : {0, 1}) {
    for (int n = 0; n < bridges; ++n) {
      events.push_back(MemberEvent("BridgeLeave", BridgeId(n), n, side, 1 - side));
    }
  }
  for (int n = 0; n < bridges; ++n)
    events.push_back(BridgeHeaders("BridgeDestroy", BridgeId(n), 0));
  return events;
}

// 100,000 bridge lifetimes per iteration, in batches of bridges open at once
// (the argument). A batch's events are reused round after round. The daemon
// meets each event just after parsing it, in the caches: 100 bridges (about
// 1 MiB of events) is that case; 1,000 (about 10 MiB) misses the caches on
// most headers and shows the worst case.
void BM_BridgeLifetimes(benchmark::State& state) {
  const int kBatch = static_cast<int>(state.range(0));
  const int kBatches = 100000 / kBatch;
  const std::vector<ami::Message> batch = Lifetimes(kBatch);
  ClearBridge();
  int64_t events = 0;
  for (auto _ : state) {
    for (int round = 0; round < kBatches; ++round) {
      for (const ami::Message& event : batch) handleAMIBridge(event);
    }
    events += static_cast<int64_t>(batch.size()) * kBatches;
  }
  if (Registry().size() != 0) state.SkipWithError("bridges left over");
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["bridges"] = kBatch * kBatches;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0;
  size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// 10,000 bridges of two members held at once. Each event is made, handled
// and dropped, so what remains is the registry's own.
void BM_HeldBridges(benchmark::State& state) {
  constexpr int kBridges = 10000;
  for (auto _ : state) {
    ClearBridge();
    malloc_trim(0);
    size_t rss_before = ResidentBytes();
    size_t heap_before = mallinfo2().uordblks;
    for (int n = 0; n < kBridges; ++n) {
      std::string id = BridgeId(n);
      handleAMIBridge(BridgeHeaders("BridgeCreate", id, 0));
      handleAMIBridge(MemberEvent("BridgeEnter", id, n, 0, 1));
      handleAMIBridge(MemberEvent("BridgeEnter", id, n, 1, 2));
    }
    size_t heap_after = mallinfo2().uordblks;
    size_t rss_after = ResidentBytes();
    if (Registry().size() != kBridges) state.SkipWithError("bridges missing");
    state.counters["heap_bytes_per_bridge"] =
        static_cast<double>(heap_after - heap_before) / kBridges;
    state.counters["rss_bytes_per_bridge"] =
        static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / kBridges;
    ClearBridge();
  }
}

// Memory first, before the throughput run has grown the heap.
BENCHMARK(BM_HeldBridges)->Iterations(1)->Unit(benchmark::kMillisecond);
// The rate is over CPU time: one core, whatever else the machine runs.
BENCHMARK(BM_BridgeLifetimes)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
