/*
 * Rebuilds bridges from the PBX's lists as synthetic events and passes them to handleAMIBridge.
 * RunOnce opens a window under the lock, queries the PBX unlocked, then locks again to apply the
 * bridges that touched_ does not name. OfferLive takes the same lock, so a live event is either
 * noted before the applying starts or handled after it has ended.
 */
#include "bridgewatch/bridges/bridge_resync.h"

#include <utility>

namespace bridgewatch::bridges {
namespace {

bool IsBridgeEvent(std::string_view name) {
  return name == "BridgeCreate" || name == "BridgeEnter" || name == "BridgeLeave" ||
         name == "BridgeDestroy";
}

// The bridge's own headers as bridge events carry them.
constexpr const char* kBridgeHeaders[] = {"BridgeUniqueid",       "BridgeType", "BridgeTechnology",
                                          "BridgeCreator",        "BridgeName", "BridgeNumChannels",
                                          "BridgeVideoSourceMode"};

}  // namespace

std::vector<ami::Message> BridgeEvents(const ami::Message& list_item,
                                       const std::vector<ami::Message>& members) {
  std::vector<ami::Message> events;
  ami::Message create{{"Event", "BridgeCreate"}};
  for (const char* name : kBridgeHeaders) create.Set(name, list_item.Get(name));
  // Replaces the list's count, which already includes the members: with two of them the events
  // carry 0, 1 and 2.
  create.Set("BridgeNumChannels", "0");
  events.push_back(create);
  size_t entered = 0;
  for (const ami::Message& member : members) {
    if (member.Get("Event") != "BridgeInfoChannel") continue;
    ami::Message enter = create;
    enter.Set("Event", "BridgeEnter");
    // As each member entered: the count includes it.
    enter.Set("BridgeNumChannels", std::to_string(++entered));
    // The member's own Event and ActionID are left out, as they belong to the BridgeInfo reply and
    // Event is already set.
    member.ForEachHeader([&](std::string_view name, std::string_view value) {
      if (name != "Event" && name != "ActionID") enter.Append(name, value);
    });
    events.push_back(std::move(enter));
  }
  return events;
}

BridgeResync::BridgeResync(BridgeRegistry& registry, ami::Sender& pbx, logging::EntryTemplate& log,
                           std::function<void()> applied)
    : registry_(registry), pbx_(pbx), log_(log), applied_(std::move(applied)) {}

void BridgeResync::OfferLive(ami::Message& event, const Handle& handle) {
  threads::MutexLock lock(mu_);
  if (window_open_ && IsBridgeEvent(event.Get("Event"))) {
    touched_.insert(std::string(event.Get("BridgeUniqueid")));
  }
  // Runs with mu_ held, so the handler must not call OfferLive or RunOnce.
  handle(event);
}

void BridgeResync::RunOnce() {
  {
    threads::MutexLock lock(mu_);
    // Opened before BridgeList is sent; opened later, an event arriving in between would go
    // unnoticed and older data would overwrite it.
    window_open_ = true;
    touched_.clear();
  }
  // The bridges and their members, asked for without the lock.
  std::vector<std::pair<ami::Message, std::vector<ami::Message>>> bridges;
  std::string failure;
  auto list = pbx_.Send(ami::Message{{"Action", "BridgeList"}, {"BridgeType", "basic"}});
  if (!list || list->response.Get("Response") != "Success") {
    failure = "BridgeList failed: " +
              (list ? std::string(list->response.Get("Message")) : list.error().message());
  } else {
    for (const ami::Message& item : list->events) {
      if (item.Get("Event") != "BridgeListItem") continue;
      auto info = pbx_.Send(ami::Message{
          {"Action", "BridgeInfo"}, {"BridgeUniqueid", std::string(item.Get("BridgeUniqueid"))}});
      // A bridge gone since the list was made has no members to read.
      if (!info || info->response.Get("Response") != "Success") continue;
      bridges.emplace_back(item, std::move(info->events));
    }
  }
  size_t applied = 0;
  size_t kept_live = 0;
  {
    threads::MutexLock lock(mu_);
    for (const auto& [item, members] : bridges) {
      // For example, a bridge destroyed after the list was made is named here by its
      // BridgeDestroy, so the stale item does not bring it back.
      if (touched_.contains(std::string(item.Get("BridgeUniqueid")))) {
        ++kept_live;
        continue;
      }
      for (const ami::Message& event : BridgeEvents(item, members)) {
        handleAMIBridge(registry_, event, log_);
      }
      ++applied;
    }
    // Reached after a failed BridgeList too, with nothing applied, so the window never stays open.
    window_open_ = false;
    touched_.clear();
  }
  // Called after the lock is released, and skipped if every bridge was left to live events.
  if (applied_ && applied > 0) applied_();
  if (!failure.empty()) {
    log_.Warnf("resync: {}", failure);
    return;
  }
  log_.Infof("resync: {} bridges from the PBX; {} applied, {} left to newer events", bridges.size(),
             applied, kept_live);
}

}  // namespace bridgewatch::bridges
