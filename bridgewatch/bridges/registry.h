// bridgewatch's registry of the basic bridges of the PBX and their members,
// kept up to date from the AMI bridge events.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/ami/message.h"
#include "pkg/log/logger.h"
#include "pkg/threads/annotations.h"

namespace bridgewatch::bridges {

// One member of a bridge, made from a BridgeEnter or BridgeLeave event.
struct BridgeEvent {
  std::string Event;
  std::string BridgeUniqueid;
  std::string Channel;
  std::string ChannelState;
  std::string ChannelStateDesc;
  std::string CallerIDNum;
  std::string CallerIDName;
  // The PBX names the connected line ConnectedLineNum/Name in bridge events,
  // so these two stay empty.
  std::string CallerConnectedLineNum;
  std::string CallerConnectedLineName;
  std::string BridgeType;
  std::string BridgeNumChannels;
  std::string Uniqueid;

  // "channel: <Channel>, uniqueid: <Uniqueid>\n"
  std::string String() const;

  bool operator==(const BridgeEvent&) const = default;
};

// Each field from the header of the same name, in any letter case.
BridgeEvent DecodeBridgeEvent(const ami::Message& event);

// A concurrent map from bridge identifier to its members in order of entry.
// Every single operation is atomic; a list is changed by storing it again.
// Members are shared and never changed once stored, so copying a list is
// cheap.
class BridgeRegistry {
 public:
  using Member = std::shared_ptr<const BridgeEvent>;
  using Members = std::vector<Member>;

  std::optional<Members> Load(std::string_view id) const;
  void Store(std::string id, Members members);
  void Delete(std::string_view id);
  // Calls `visit` for each bridge present when the walk began, without the
  // lock held, so `visit` may change the registry.
  void Range(const std::function<void(const std::string& id)>& visit) const;

  // A copy of the whole content, for tests and diagnostics.
  std::map<std::string, std::vector<BridgeEvent>> Snapshot() const;
  size_t size() const;

 private:
  // Looks identifiers up without copying them out of the event.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  mutable threads::Mutex mu_;
  std::unordered_map<std::string, Members, IdHash, std::equal_to<>> bridges_ GUARDED_BY(mu_);
};

// Applies one AMI event to the registry: only BridgeCreate, BridgeEnter,
// BridgeLeave and BridgeDestroy of basic bridges that are not conferences.
// An enter or leave of an unknown bridge is a warning on `log`.
void handleAMIBridge(BridgeRegistry& registry, const ami::Message& event,
                     logging::EntryTemplate& log);

// Empties the registry; run after every successful login.
void ClearBridge(BridgeRegistry& registry);

}  // namespace bridgewatch::bridges
