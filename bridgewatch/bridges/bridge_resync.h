// bridgewatch's resync (resyncOnStart): after each AMI login, which empties
// the registry, the PBX's current bridges are read back into it, so that a
// (re)started bridgewatch knows the calls already under way.
//
// BridgeList gives the bridges, BridgeInfo each one's members. Each bridge
// is applied as the events that would have made it, a BridgeCreate and one
// BridgeEnter per member, through handleAMIBridge, so the same rules hold
// (basic bridges only, no conferences).
//
// Live events keep flowing meanwhile and are newer than the lists: a bridge
// a live bridge event named between the first action and the applying of
// the lists is left to those events. Live events and the lists are applied
// under one lock.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"
#include "pkg/threads/annotations.h"
#include "pkg/threads/on_request.h"

namespace bridgewatch::bridges {

// The events one bridge of BridgeList stands for, given its BridgeInfo
// members: BridgeCreate, then a BridgeEnter per member in order.
std::vector<ami::Message> BridgeEvents(const ami::Message& list_item,
                                       const std::vector<ami::Message>& members);

class BridgeResync {
 public:
  // The daemon's own handling of one live event (the registry's included).
  using Handle = std::function<void(ami::Message& event)>;

  // `registry`, `pbx` and `log` outlive the resync. `applied`, when given,
  // runs after each resync has changed the registry.
  BridgeResync(BridgeRegistry& registry, ami::Sender& pbx, logging::EntryTemplate& log,
               std::function<void()> applied = {});
  ~BridgeResync() = default;  // the thread is stopped and joined first

  BridgeResync(const BridgeResync&) = delete;
  BridgeResync& operator=(const BridgeResync&) = delete;

  // The event task's path for every live event: `handle` under the lock.
  void OfferLive(ami::Message& event, const Handle& handle) EXCLUDES(mu_);

  // Asks for a resync on the resync's own thread and returns at once; one
  // asked for while another runs follows it.
  void Request() { runs_.Request(); }

  // One resync on the caller's thread: for tests.
  void RunOnce() EXCLUDES(mu_);

 private:
  BridgeRegistry& registry_;
  ami::Sender& pbx_;
  logging::EntryTemplate& log_;
  const std::function<void()> applied_;

  threads::Mutex mu_;  // held while applying, never while asking the PBX
  bool window_open_ GUARDED_BY(mu_) = false;
  std::set<std::string> touched_ GUARDED_BY(mu_);  // bridges live events named in the window

  threads::OnRequest runs_{"resync", [this] { RunOnce(); }};  // last: stopped first
};

}  // namespace bridgewatch::bridges
