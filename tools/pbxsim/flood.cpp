/*
 * Builds a block of ready-to-send call events that a flood can repeat. BuildFloodCycle runs
 * WriteCall once per call number, and WriteCall derives every extension, channel name and ID from
 * that number alone, without clock or random source, so the bytes are repeatable. Its events go
 * through CallWriter, which puts the headers in a fixed order, renders them and records where each
 * event ends. Text and offsets grow together in one FloodCycle.
 */
#include "tools/pbxsim/flood.h"

#include <fmt/format.h>

#include "tools/pbxsim/replies.h"

namespace pbxsim {
namespace {

// One channel's side of a call, with defaults for an answered channel. WriteCall fills it with
// designated initializers, which must follow the order of the fields here, so moving a field
// breaks that code.
struct Leg {
  std::string channel{};
  std::string state = "6";
  std::string state_desc = "Up";
  std::string cid_num{};
  std::string cid_name = "<unknown>";
  std::string conn_num{};
  std::string conn_name = "<unknown>";
  std::string context{};
  std::string exten{};
  std::string priority = "1";
  std::string uniqueid{};
  std::string linkedid{};
};

// Adds the channel headers in wire order. With the prefix "Dest" the same set describes the second
// channel of a dial event, as in "DestChannel" and "DestUniqueid".
void AddLeg(Headers& h, const Leg& leg, const std::string& prefix = "") {
  h.emplace_back(prefix + "Channel", leg.channel);
  h.emplace_back(prefix + "ChannelState", leg.state);
  h.emplace_back(prefix + "ChannelStateDesc", leg.state_desc);
  h.emplace_back(prefix + "CallerIDNum", leg.cid_num);
  h.emplace_back(prefix + "CallerIDName", leg.cid_name);
  h.emplace_back(prefix + "ConnectedLineNum", leg.conn_num);
  h.emplace_back(prefix + "ConnectedLineName", leg.conn_name);
  h.emplace_back(prefix + "Language", "en");
  h.emplace_back(prefix + "AccountCode", "");
  h.emplace_back(prefix + "Context", leg.context);
  h.emplace_back(prefix + "Exten", leg.exten);
  h.emplace_back(prefix + "Priority", leg.priority);
  h.emplace_back(prefix + "Uniqueid", leg.uniqueid);
  h.emplace_back(prefix + "Linkedid", leg.linkedid);
}

Headers Start(const std::string& event, const std::string& privilege) {
  return {{"Event", event}, {"Privilege", privilege + ",all"}};
}

class CallWriter {
 public:
  explicit CallWriter(FloodCycle& out) : out_(out) {}

  void Emit(const Headers& h) {
    out_.bytes += Render(h);
    // Taken after the append, so event i runs from ends[i - 1] (0 for the first) up to ends[i].
    // Events of 400 and 450 bytes give 400 and 850. Adding to `bytes` anywhere else would break
    // this.
    out_.ends.push_back(out_.bytes.size());
  }

  void Single(const std::string& event, const std::string& privilege, const Leg& leg,
              const Headers& extra = {}) {
    // Order on the wire: event and privilege, the channel's headers, then the extras of this event
    // type.
    Headers h = Start(event, privilege);
    AddLeg(h, leg);
    h.insert(h.end(), extra.begin(), extra.end());
    Emit(h);
  }

  void Pair(const std::string& event, const Leg& from, const Leg& to, const Headers& extra) {
    Headers h = Start(event, "call");
    AddLeg(h, from);
    AddLeg(h, to, "Dest");
    h.insert(h.end(), extra.begin(), extra.end());
    Emit(h);
  }

  // `members` is the number of channels in the bridge after this event, so WriteCall counts 1, 2
  // on entering and 1, 0 on leaving. The bridge headers come before the channel's.
  void Bridge(const std::string& event, const std::string& bridge, int members, const Leg& leg) {
    Headers h = Start(event, "call");
    h.insert(h.end(), {{"BridgeUniqueid", bridge},
                       {"BridgeType", "basic"},
                       {"BridgeTechnology", "simple_bridge"},
                       {"BridgeCreator", "<unknown>"},
                       {"BridgeName", "<unknown>"},
                       {"BridgeNumChannels", std::to_string(members)},
                       {"BridgeVideoSourceMode", "none"}});
    AddLeg(h, leg);
    Emit(h);
  }

 private:
  FloodCycle& out_;
};

// One PAIU calling an ICP through a pair of local channels, as in capture 04.
void WriteCall(CallWriter& w, size_t call) {
  // Call 1 gives 2401 calling 2307. As 7 and 100 share no factor, the callee numbers repeat only
  // after 100 calls, just like the callers.
  const std::string paiu = fmt::format("24{:02}", call % 100);
  const std::string icp = fmt::format("23{:02}", (call * 7) % 100);
  // Each call takes two counter values, one per pair of local channels, so channel names stay
  // distinct when the extensions repeat: call 1 uses 00000002 and 00000003.
  const unsigned counter = static_cast<unsigned>(call * 2);
  const std::string base = fmt::format("17977393{:02}", call % 100);
  // Each call owns four consecutive suffixes, one per leg. Call 1 gets 1797739301.4 to
  // 1797739301.7, and call 2 goes on with suffix 8.
  auto uid = [&](int n) { return fmt::format("{}.{}", base, call * 4 + n); };
  // The masks keep both groups at four hex digits. Call 1 gives 0001 and 001f (31).
  const std::string bridge =
      fmt::format("18c97e1f-{:04x}-4497-a270-ed5acff6{:04x}", call & 0xffff, (call * 31) & 0xffff);

  Leg caller{.channel = fmt::format("Local/{}@paiu-{:08x};1", paiu, counter),
             .cid_num = paiu,
             .conn_num = paiu,
             .context = "paiu",
             .exten = paiu,
             .uniqueid = uid(0),
             .linkedid = uid(0)};
  // The ";2" half is a copy with its own name and unique ID. It keeps the linked ID, and the
  // callee legs use uid(0) as well, so all four legs are tied to one call.
  Leg caller2 = caller;
  caller2.channel = fmt::format("Local/{}@paiu-{:08x};2", paiu, counter);
  caller2.uniqueid = uid(1);
  Leg callee{.channel = fmt::format("Local/{}@icp-{:08x};1", icp, counter + 1),
             .cid_num = icp,
             .cid_name = icp,
             .conn_num = paiu,
             .context = "icp",
             .exten = icp,
             .uniqueid = uid(2),
             .linkedid = uid(0)};
  Leg callee2 = callee;
  callee2.channel = fmt::format("Local/{}@icp-{:08x};2", icp, counter + 1);
  callee2.uniqueid = uid(3);

  // The order follows the life of the call: channels appear, dialling, ringing, answer, bridge,
  // then hang-up. Each call writes 25 events, so the default cycle of 64 calls holds 1600.
  w.Single("Newchannel", "call", caller);
  w.Single("Newchannel", "call", caller2);
  w.Single("VarSet", "dialplan", caller, {{"Variable", "__CALLDUR"}, {"Value", "4"}});
  w.Single("NewCallerid", "call", caller,
           {{"CIDCallingPres", "0 (Presentation Allowed, Not Screened)"}});
  w.Single("NewConnectedLine", "call", caller2);
  w.Single("Newexten", "dialplan", caller2,
           {{"Extension", paiu},
            {"Application", "Dial"},
            {"AppData", fmt::format("Local/{}@icp/n,30,tT", icp)}});
  w.Single("VarSet", "dialplan", caller2,
           {{"Variable", "DIALEDPEERNUMBER"}, {"Value", fmt::format("{}@icp/n", icp)}});
  w.Pair("DialBegin", caller2, callee, {{"DialString", fmt::format("{}@icp/n", icp)}});
  w.Single("Newchannel", "call", callee);
  w.Single("Newexten", "dialplan", callee2,
           {{"Extension", icp}, {"Application", "Wait"}, {"AppData", "10"}});
  w.Single("VarSet", "dialplan", callee2, {{"Variable", "BRIDGEPEER"}, {"Value", caller2.channel}});
  w.Pair("DialState", caller2, callee, {{"DialStatus", "RINGING"}});
  w.Single("Newstate", "call", callee);
  w.Pair("DialEnd", caller2, callee, {{"DialStatus", "ANSWER"}});
  w.Pair("AgentConnect", caller2, callee,
         {{"Queue", "support"},
          {"MemberName", fmt::format("Local/{}@icp", icp)},
          {"Interface", fmt::format("Local/{}@icp/n", icp)},
          {"HoldTime", "0"},
          {"RingTime", "1"}});
  w.Bridge("BridgeEnter", bridge, 1, caller2);
  w.Bridge("BridgeEnter", bridge, 2, callee);
  w.Single("VarSet", "dialplan", callee,
           {{"Variable", "BRIDGEPVTCALLID"}, {"Value", bridge + ";" + uid(2) + ";" + uid(1)}});
  w.Single("HangupRequest", "call", callee2, {{"Cause", "16"}});
  w.Single("Hangup", "call", callee2, {{"Cause", "16"}, {"Cause-txt", "Normal Clearing"}});
  // Each leg leaves the bridge before its own Hangup, so no event places a channel in a bridge
  // after its end.
  w.Bridge("BridgeLeave", bridge, 1, callee);
  w.Single("Hangup", "call", callee, {{"Cause", "16"}, {"Cause-txt", "Normal Clearing"}});
  w.Bridge("BridgeLeave", bridge, 0, caller2);
  w.Single("Hangup", "call", caller2, {{"Cause", "16"}, {"Cause-txt", "Normal Clearing"}});
  w.Single("Hangup", "call", caller, {{"Cause", "16"}, {"Cause-txt", "Normal Clearing"}});
}

}  // namespace

FloodCycle BuildFloodCycle(size_t calls) {
  FloodCycle cycle;
  CallWriter writer(cycle);
  // Starts at 0 each time, so a longer cycle begins with exactly the bytes of a shorter one.
  for (size_t call = 0; call < calls; ++call) WriteCall(writer, call);
  return cycle;
}

}  // namespace pbxsim
