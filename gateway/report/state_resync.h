// gateway's resync (resyncOnStart): after each AMI login the PBX is asked
// for its current state, and that state goes the normal report path, so
// the STC and t_extension are right again after a (re)start, a takeover or
// a PBX restart without waiting for each unit's next event.
//
// Two list actions give the state: ExtensionStateList (one ExtensionStatus
// per hint) and CoreShowChannels (one CoreShowChannel per channel). Each
// item is offered to the report worker as the event that would have made
// that state (SnapshotEvents): the ExtensionStatus items as they are, and
// for each alarm unit with a call the call's stage, bridged as BridgeEnter,
// in a queue as QueueCallerJoin, dialling an intercom panel as DialBegin.
//
// Live events keep flowing meanwhile, and are newer than the lists: a unit
// that had a live report between the first action and the offer of the
// lists keeps that report, and its list items are left out. Live events and
// the lists' items are offered under one lock, so each unit's reports keep
// their order.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"
#include "pkg/threads/annotations.h"
#include "pkg/threads/on_request.h"

namespace gateway::report {

// The events the two lists' items stand for, in the order to offer them:
// the extension states first, then the alarm units' calls.
std::vector<ami::Message> SnapshotEvents(const std::vector<ami::Message>& extension_states,
                                         const std::vector<ami::Message>& channels);

class StateResync {
 public:
  // Hands one event to the report worker (ReportWorker::Offer).
  using Offer = std::function<void(const ami::Message& event)>;

  // `pbx` and `log` outlive the resync.
  StateResync(ami::Sender& pbx, Offer offer, logging::EntryTemplate& log);
  ~StateResync() = default;  // the resync thread is stopped and joined first

  StateResync(const StateResync&) = delete;
  StateResync& operator=(const StateResync&) = delete;

  // The event task's path for every live event.
  void OfferLive(const ami::Message& event) EXCLUDES(mu_);

  // Asks for a resync on the resync's own thread and returns at once; one
  // asked for while another runs follows it.
  void Request() { runs_.Request(); }

  // One resync, on the caller's thread: for tests.
  void RunOnce() EXCLUDES(mu_);

 private:
  ami::Sender& pbx_;
  const Offer offer_;
  logging::EntryTemplate& log_;

  threads::Mutex mu_;  // held while offering, never while asking the PBX
  bool window_open_ GUARDED_BY(mu_) = false;
  std::set<std::string> touched_ GUARDED_BY(mu_);  // units with a live report in the window

  threads::OnRequest runs_{"resync", [this] { RunOnce(); }};  // last: stopped first
};

}  // namespace gateway::report
