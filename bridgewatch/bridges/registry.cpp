/*
 * Turns AMI bridge events into changes of a locked map from bridge identifier to member list.
 * handleAMIBridge filters an event and then creates, extends, shrinks or removes one entry, while
 * ClearBridge removes what is there. Enter and Leave load a copy of the list, change the copy and
 * store it whole, so a reader never meets a half-changed list. The load and the store take the
 * lock separately, so events of one bridge have to be applied one after another, in the order they
 * came.
 */
#include "bridgewatch/bridges/registry.h"

#include <algorithm>
#include <array>

#include "bridgewatch/events/record_decoder.h"
#include "pkg/log/logger.h"

namespace bridgewatch::bridges {
namespace {

using Field = events::RecordField<BridgeEvent>;

// Each row ties a header to the member that receives its text. The array size has to grow with the
// rows: one row too many does not compile, and one too few leaves an empty entry at the end.
constexpr events::RecordDecoder kBridgeEventDecoder{std::array<Field, 12>{{
    {"Event", "event", &BridgeEvent::Event},
    {"BridgeUniqueid", "", &BridgeEvent::BridgeUniqueid},
    {"Channel", "channel", &BridgeEvent::Channel},
    {"ChannelState", "channelState", &BridgeEvent::ChannelState},
    {"ChannelStateDesc", "channelStateDesc", &BridgeEvent::ChannelStateDesc},
    {"CallerIDNum", "callerIDNumber", &BridgeEvent::CallerIDNum},
    {"CallerIDName", "callerIDName", &BridgeEvent::CallerIDName},
    {"CallerConnectedLineNum", "callerConnectedLineNumber", &BridgeEvent::CallerConnectedLineNum},
    {"CallerConnectedLineName", "callerConnectedLineName", &BridgeEvent::CallerConnectedLineName},
    {"BridgeType", "bridgeType", &BridgeEvent::BridgeType},
    {"BridgeNumChannels", "bridgeNumberChannels", &BridgeEvent::BridgeNumChannels},
    {"Uniqueid", "uniqueid", &BridgeEvent::Uniqueid},
}}};

// A leaving member is looked up by these two fields alone; decoding the rest
// would only be thrown away.
constexpr events::RecordDecoder kLeavingDecoder{std::array<Field, 2>{{
    {"BridgeUniqueid", "", &BridgeEvent::BridgeUniqueid},
    {"Channel", "channel", &BridgeEvent::Channel},
}}};

enum class BridgeChange { kNone, kCreate, kEnter, kLeave, kDestroy };

// Compared with letter case: "BridgeEnter" is an entry, "Bridgeenter" is no change at all.
BridgeChange ChangeOf(std::string_view event_name) {
  if (event_name == "BridgeCreate") return BridgeChange::kCreate;
  if (event_name == "BridgeEnter") return BridgeChange::kEnter;
  if (event_name == "BridgeLeave") return BridgeChange::kLeave;
  if (event_name == "BridgeDestroy") return BridgeChange::kDestroy;
  return BridgeChange::kNone;
}

// Appends without looking for the channel, so one that enters twice is listed twice.
void Enter(BridgeRegistry& registry, const ami::Message& event, logging::EntryTemplate& log) {
  auto member = std::make_shared<const BridgeEvent>(DecodeBridgeEvent(event));
  std::optional<BridgeRegistry::Members> members = registry.Load(member->BridgeUniqueid);
  // Only a create makes a bridge. A member of an unknown one is dropped with a warning, as happens
  // after the registry was cleared in mid-call.
  if (!members) {
    log.Warnf("BridgeEnter add failure id: {} on load", member->BridgeUniqueid);
    return;
  }
  // Copied before the move below, which leaves `member` null.
  std::string id = member->BridgeUniqueid;
  members->push_back(std::move(member));
  registry.Store(std::move(id), std::move(*members));
}

void Leave(BridgeRegistry& registry, const ami::Message& event, logging::EntryTemplate& log) {
  BridgeEvent leaving;
  kLeavingDecoder.Decode(event, leaving);
  std::optional<BridgeRegistry::Members> members = registry.Load(leaving.BridgeUniqueid);
  if (!members) {
    log.Warnf("BridgeLeave remove failure id: {} on load", leaving.BridgeUniqueid);
    return;
  }
  // Matched by channel alone, and only the first match goes: with A entered as "1" and again as
  // "2", a leave of A keeps "2". Erasing keeps the others in order of entry.
  auto first = std::find_if(members->begin(), members->end(),
                            [&](const auto& member) { return member->Channel == leaving.Channel; });
  if (first == members->end()) return;
  members->erase(first);
  // Stored even when the list is now empty: a bridge without members stays known until its destroy
  // event.
  registry.Store(std::move(leaving.BridgeUniqueid), std::move(*members));
}

}  // namespace

std::string BridgeEvent::String() const {
  std::string out = "channel: ";
  out += Channel;
  out += ", uniqueid: ";
  out += Uniqueid;
  out += '\n';
  return out;
}

// A header the event lacks leaves its field empty; an empty event gives an empty record.
BridgeEvent DecodeBridgeEvent(const ami::Message& event) {
  BridgeEvent record;
  kBridgeEventDecoder.Decode(event, record);
  return record;
}

// No value means an unknown bridge, an empty list a known one without members; Enter and Leave
// warn on the first only.
std::optional<BridgeRegistry::Members> BridgeRegistry::Load(std::string_view id) const {
  threads::MutexLock lock(mu_);
  auto it = bridges_.find(id);
  if (it == bridges_.end()) return std::nullopt;
  // Room for one more: a loaded list is most often stored again with a
  // member appended.
  Members copy;
  copy.reserve(it->second.size() + 1);
  copy.assign(it->second.begin(), it->second.end());
  return copy;
}

// Replaces the whole list of a bridge already present; nothing is merged.
void BridgeRegistry::Store(std::string id, Members members) {
  threads::MutexLock lock(mu_);
  bridges_.insert_or_assign(std::move(id), std::move(members));
}

void BridgeRegistry::Delete(std::string_view id) {
  threads::MutexLock lock(mu_);
  // Found by view and erased by position, so no key string is built. An absent identifier is no
  // error.
  auto it = bridges_.find(id);
  if (it != bridges_.end()) bridges_.erase(it);
}

void BridgeRegistry::Range(const std::function<void(const std::string& id)>& visit) const {
  std::vector<std::string> ids;
  {
    // The lock covers the copying of identifiers only, because `visit` may call Delete, which
    // takes it again. A bridge stored after this block is not visited, and one deleted since still
    // is.
    threads::MutexLock lock(mu_);
    ids.reserve(bridges_.size());
    for (const auto& entry : bridges_) ids.push_back(entry.first);
  }
  for (const auto& id : ids) visit(id);
}

std::map<std::string, std::vector<BridgeEvent>> BridgeRegistry::Snapshot() const {
  threads::MutexLock lock(mu_);
  std::map<std::string, std::vector<BridgeEvent>> out;
  for (const auto& [id, members] : bridges_) {
    // Makes the entry before any member is copied, so a bridge without members shows up too.
    auto& copy = out[id];
    for (const auto& member : members) copy.push_back(*member);
  }
  return out;
}

size_t BridgeRegistry::size() const {
  threads::MutexLock lock(mu_);
  return bridges_.size();
}

void handleAMIBridge(BridgeRegistry& registry, const ami::Message& event,
                     logging::EntryTemplate& log) {
  // The event name first: most events are no bridge events at all. Nothing
  // shows before all three tests have passed, so their order does not matter.
  BridgeChange change = ChangeOf(event.Get("Event"));
  if (change == BridgeChange::kNone) return;
  if (event.Get("BridgeType") != "basic") return;
  // An exact match: a caller named "Conference" is let through.
  if (event.Get("CallerIDName") == "conference") return;

  switch (change) {
    case BridgeChange::kCreate:
      // A create for a bridge already present drops its members.
      registry.Store(std::string(event.Get("BridgeUniqueid")), {});
      break;
    case BridgeChange::kEnter:
      Enter(registry, event, log);
      break;
    case BridgeChange::kLeave:
      Leave(registry, event, log);
      break;
    case BridgeChange::kDestroy:
      registry.Delete(event.Get("BridgeUniqueid"));
      break;
    case BridgeChange::kNone:
      break;
  }
}

void ClearBridge(BridgeRegistry& registry) {
  // Not one atomic step: a bridge stored after the identifiers were gathered survives.
  registry.Range([&](const std::string& id) { registry.Delete(id); });
}

}  // namespace bridgewatch::bridges
