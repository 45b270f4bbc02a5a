/*
 * Rebuilds the PBX's present state as events and passes them to the callback that live events use.
 * SnapshotEvents keeps no state of its own: it cuts the channel list down to one stage per unit
 * and writes an event for each. RunOnce opens a window, sends both list actions without holding
 * mu_, then offers the result under it. OfferLive fills touched_ while that window is open, and
 * this set decides which list items are dropped.
 */
#include "gateway/report/state_resync.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "gateway/actions/numbers.h"
#include "gateway/report/reported_events.h"

namespace gateway::report {
namespace {

// A call's stages as the STC sees them; a later stage wins over an earlier
// one when a unit has several channels (a Local channel's two halves).
enum class Stage { kNone, kDial, kQueue, kConnect };

// The number a Dial application dials: "PJSIP/2311,30" and "Local/2311@icp/n"
// both give "2311".
std::string_view DialTarget(std::string_view data) {
  // The options go first, so a '&' or '/' among them is never taken for part of the target.
  // "PJSIP/2311&PJSIP/2312,30" becomes "PJSIP/2311&PJSIP/2312", then "PJSIP/2311", then "2311".
  data = data.substr(0, data.find(','));
  data = data.substr(0, data.find('&'));  // the first of several
  if (auto slash = data.find('/'); slash != std::string_view::npos) data.remove_prefix(slash + 1);
  return data.substr(0, data.find_first_of("@/"));
}

struct Call {
  Stage stage = Stage::kNone;
  std::string panel;  // the panel dialled, for kDial
};

// The bridge is tested before the application, because a bridged channel can still show Dial: with
// BridgeId "b-1" it counts as kConnect.
Call CallOf(const ami::Message& channel) {
  if (!channel.Get("BridgeId").empty()) return {Stage::kConnect, {}};
  const std::string_view app = channel.Get("Application");
  if (app == "Queue") return {Stage::kQueue, {}};
  if (app != "Dial") return {};
  // The dial string is the fallback for a connected line that is no panel: 2406 connected to
  // "2406" with "Local/2313@icp/n,30" gives panel 2313.
  for (std::string_view panel :
       {channel.Get("ConnectedLineNum"), DialTarget(channel.Get("ApplicationData"))}) {
    if (actions::IsICP(panel)) return {Stage::kDial, std::string(panel)};
  }
  return {};
}

// The call must have a stage: kNone would fall into the default and become a DialBegin with an
// empty panel.
ami::Message EventFor(const std::string& unit, const Call& call) {
  switch (call.stage) {
    case Stage::kConnect:
      return {{"Event", "BridgeEnter"}, {"CallerIDNum", unit}};
    case Stage::kQueue:
      return {{"Event", "QueueCallerJoin"}, {"CallerIDNum", unit}};
    default:
      return {{"Event", "DialBegin"}, {"CallerIDNum", unit}, {"DestCallerIDNum", call.panel}};
  }
}

size_t Count(const std::vector<ami::Message>& events, std::string_view name) {
  return static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [&](const ami::Message& e) { return e.Get("Event") == name; }));
}

}  // namespace

std::vector<ami::Message> SnapshotEvents(const std::vector<ami::Message>& extension_states,
                                         const std::vector<ami::Message>& channels) {
  std::vector<ami::Message> events;
  for (const ami::Message& state : extension_states) {
    if (state.Get("Event") == "ExtensionStatus") events.push_back(state);
  }
  std::map<std::string, Call> calls;  // by unit
  for (const ami::Message& channel : channels) {
    if (channel.Get("Event") != "CoreShowChannel") continue;
    const std::string_view unit = channel.Get("CallerIDNum");
    if (!actions::IsPAIU(unit)) continue;
    Call call = CallOf(channel);
    Call& kept = calls[std::string(unit)];
    // Only a strictly later stage replaces the kept one, so of two dialling channels the first
    // one's panel stays. A unit with no stage keeps its kNone entry, which the next loop skips.
    if (call.stage > kept.stage) kept = std::move(call);
  }
  for (const auto& [unit, call] : calls) {
    if (call.stage != Stage::kNone) events.push_back(EventFor(unit, call));
  }
  return events;
}

StateResync::StateResync(ami::Sender& pbx, Offer offer, logging::EntryTemplate& log)
    : pbx_(pbx), offer_(std::move(offer)), log_(log) {}

void StateResync::OfferLive(const ami::Message& event) {
  threads::MutexLock lock(mu_);
  // Marking and offering share one lock hold, so a live event comes either wholly before the
  // lists' items, and is marked, or wholly after them.
  if (window_open_) {
    if (auto report = ReportOf(event); report && *report) touched_.insert((*report)->exten);
  }
  offer_(event);
}

void StateResync::RunOnce() {
  {
    threads::MutexLock lock(mu_);
    window_open_ = true;
    touched_.clear();
  }
  // For the failure paths only: the success path closes the window inside the lock it already
  // holds for offering.
  auto close_window = [&] {
    threads::MutexLock lock(mu_);
    window_open_ = false;
    touched_.clear();
  };
  auto states = pbx_.Send(ami::Message{{"Action", "ExtensionStateList"}});
  if (!states || states->response.Get("Response") != "Success") {
    close_window();
    log_.Warnf("resync: ExtensionStateList failed: {}",
               states ? std::string(states->response.Get("Message")) : states.error().message());
    return;
  }
  // If this second list fails, the extension states already received are not offered either.
  auto channels = pbx_.Send(ami::Message{{"Action", "CoreShowChannels"}});
  if (!channels || channels->response.Get("Response") != "Success") {
    close_window();
    log_.Warnf(
        "resync: CoreShowChannels failed: {}",
        channels ? std::string(channels->response.Get("Message")) : channels.error().message());
    return;
  }
  const std::vector<ami::Message> events = SnapshotEvents(states->events, channels->events);
  size_t offered = 0;
  size_t kept_live = 0;
  {
    threads::MutexLock lock(mu_);
    for (const ami::Message& event : events) {
      auto report = ReportOf(event);
      // Offered list items are not added to touched_, so a unit with both an extension state and a
      // call gets both, the call last.
      if (report && *report && touched_.contains((*report)->exten)) {
        ++kept_live;
        continue;
      }
      offer_(event);
      ++offered;
    }
    window_open_ = false;
    touched_.clear();
  }
  log_.Infof(
      "resync: {} extension states and {} channels from the PBX; {} items offered, {} "
      "left to newer events",
      Count(states->events, "ExtensionStatus"), Count(channels->events, "CoreShowChannel"), offered,
      kept_live);
}

}  // namespace gateway::report
