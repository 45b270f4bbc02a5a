/*
 * Builds the text a simulated manager interface sends back, as strings ready for the socket.
 * Answers are put together as Headers lists, in the order the client is to see them, and Render
 * turns each list into one block closed by an empty line. List answers share one shape: the block
 * from ListStart, one event block per item, then the headers from ListComplete with the item
 * count. Channels and hints come in as arguments and nothing here changes them or does socket
 * work, so the caller does its locking before it calls.
 */
#include "tools/pbxsim/replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tools/pbxsim/action_block.h"

namespace pbxsim {

// Order and duplicates are kept, since Headers is a plain list of pairs. An empty list still
// yields the closing empty line, which a reader would take as the end of a block.
std::string Render(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string Response(std::string_view response, const std::string& action_id, const Headers& rest) {
  Headers headers{{"Response", std::string(response)}};
  // An action without an ActionID gets a response without that header, not one with an empty
  // value.
  if (!action_id.empty()) headers.emplace_back("ActionID", action_id);
  headers.insert(headers.end(), rest.begin(), rest.end());
  return Render(headers);
}

std::string CoreShowChannelEvent(const Channel& c, const std::string& action_id, int index) {
  // The index is the only part that varies: index 3 gives "1797739360.3". Callers must pass a
  // different index for each channel of a list, or two channels share a Uniqueid.
  std::string uniqueid = fmt::format("1797739360.{}", index);
  return Render({{"Event", "CoreShowChannel"},
                 {"ActionID", action_id},
                 {"Channel", c.name},
                 {"ChannelState", "6"},
                 {"ChannelStateDesc", "Up"},
                 {"CallerIDNum", c.caller_id_num},
                 {"CallerIDName", c.caller_id_name},
                 {"ConnectedLineNum", c.connected_line_num},
                 {"ConnectedLineName", c.connected_line_name},
                 {"Language", "en"},
                 {"AccountCode", ""},
                 {"Context", c.context},
                 {"Exten", c.exten},
                 {"Priority", "1"},
                 {"Uniqueid", uniqueid},
                 {"Linkedid", uniqueid},
                 {"Application", c.application},
                 {"ApplicationData", c.application_data},
                 {"Duration", "00:00:03"},
                 {"BridgeId", c.bridge_id}});
}

// Availability is tested first, so an unreachable device reads "Unavailable" even while one of its
// channels is still in the list.
HintState StateOf(const Hint& hint, const std::vector<Channel>& channels) {
  if (!hint.available) return {4, "Unavailable"};
  // The closing dash keeps a short extension from matching a longer one: exten 2401 looks for
  // "PJSIP/2401-", which "PJSIP/2401-00000007" starts with and "PJSIP/24011-00000001" does not.
  const std::string prefix = (hint.device.empty() ? "PJSIP/" + hint.exten : hint.device) + "-";
  for (const Channel& c : channels) {
    if (c.name.starts_with(prefix)) return {1, "InUse"};
  }
  return {0, "Idle"};
}

namespace {

std::string ListStart(const std::string& action_id, std::string_view message) {
  return Response("Success", action_id,
                  {{"EventList", "start"}, {"Message", std::string(message)}});
}

// Returns headers instead of text so that BridgeInfoAnswer can append the bridge's own headers
// before rendering.
Headers ListComplete(std::string_view event, const std::string& action_id, size_t items) {
  return {{"Event", std::string(event)},
          {"ActionID", action_id},
          {"EventList", "Complete"},
          {"ListItems", std::to_string(items)}};
}

// The bridge's own headers, as BridgeListItem and BridgeInfoComplete carry them.
Headers BridgeHeaders(const std::string& id, size_t members) {
  return {{"BridgeUniqueid", id},
          {"BridgeType", "basic"},
          {"BridgeTechnology", "simple_bridge"},
          {"BridgeCreator", "<unknown>"},
          {"BridgeName", "<unknown>"},
          {"BridgeNumChannels", std::to_string(members)},
          {"BridgeVideoSourceMode", "none"}};
}

// The bridges the channels are in, each with its members in order.
std::vector<std::pair<std::string, std::vector<const Channel*>>> Bridges(
    const std::vector<Channel>& channels) {
  // A vector searched in line keeps the bridges in the order their first channel appears, which a
  // map sorted by id would lose. Channels with bridge ids B, A, B give B with two members, then A
  // with one. The members point into the caller's vector, so it must outlive the result and stay
  // unchanged meanwhile.
  std::vector<std::pair<std::string, std::vector<const Channel*>>> bridges;
  for (const Channel& c : channels) {
    // A channel without a bridge id is in no bridge; without this test all such channels would be
    // grouped as one bridge with an empty name.
    if (c.bridge_id.empty()) continue;
    auto it = std::find_if(bridges.begin(), bridges.end(),
                           [&](const auto& b) { return b.first == c.bridge_id; });
    if (it == bridges.end()) it = bridges.insert(bridges.end(), {c.bridge_id, {}});
    it->second.push_back(&c);
  }
  return bridges;
}

}  // namespace

std::string ExtensionStateListAnswer(const std::vector<Hint>& hints,
                                     const std::vector<Channel>& channels,
                                     const std::string& action_id) {
  std::string bytes = ListStart(action_id, "Extension Statuses will follow");
  for (const Hint& hint : hints) {
    const HintState state = StateOf(hint, channels);
    bytes += Render({{"Event", "ExtensionStatus"},
                     {"ActionID", action_id},
                     {"Exten", hint.exten},
                     {"Context", hint.context},
                     {"Hint", hint.device.empty() ? "PJSIP/" + hint.exten : hint.device},
                     {"Status", std::to_string(state.status)},
                     {"StatusText", state.text}});
  }
  // The count is that of the hints, as each of them gave exactly one event above; leaving a hint
  // out of the loop would need a separate counter, as BridgeListAnswer has.
  return bytes + Render(ListComplete("ExtensionStateListComplete", action_id, hints.size()));
}

std::string BridgeListAnswer(const std::vector<Channel>& channels, std::string_view type,
                             const std::string& action_id) {
  std::string bytes = ListStart(action_id, "Bridge listing will follow");
  size_t items = 0;
  // Each bridge here is of type "basic", so another type is not an error: it gives the list start
  // and a Complete event with ListItems 0. The comparison minds letter case.
  if (type.empty() || type == "basic") {
    for (const auto& [id, members] : Bridges(channels)) {
      Headers headers{{"Event", "BridgeListItem"}};
      for (auto& h : BridgeHeaders(id, members.size())) headers.push_back(std::move(h));
      headers.emplace_back("ActionID", action_id);
      bytes += Render(headers);
      ++items;
    }
  }
  return bytes + Render(ListComplete("BridgeListComplete", action_id, items));
}

std::string BridgeInfoAnswer(const std::vector<Channel>& channels, std::string_view bridge,
                             const std::string& action_id) {
  if (bridge.empty()) {
    return Response("Error", action_id, {{"Message", "BridgeUniqueid must be provided"}});
  }
  // Scans the grouped bridges for the id and returns from inside the loop, so reaching the end
  // means no channel names that bridge. A bridge exists only through its members, hence a found
  // one has at least one.
  for (const auto& [id, members] : Bridges(channels)) {
    if (id != bridge) continue;
    std::string bytes = ListStart(action_id, "Bridge channel listing will follow");
    int index = 0;
    for (const Channel* c : members) {
      const std::string uniqueid = fmt::format("1797739360.{}", index++);
      bytes += Render({{"Event", "BridgeInfoChannel"},
                       {"Channel", c->name},
                       {"ChannelState", "6"},
                       {"ChannelStateDesc", "Up"},
                       {"CallerIDNum", c->caller_id_num},
                       {"CallerIDName", c->caller_id_name},
                       {"ConnectedLineNum", c->connected_line_num},
                       {"ConnectedLineName", c->connected_line_name},
                       {"Language", "en"},
                       {"AccountCode", ""},
                       {"Context", c->context},
                       {"Exten", c->exten},
                       {"Priority", "1"},
                       {"Uniqueid", uniqueid},
                       {"Linkedid", uniqueid},
                       {"ActionID", action_id}});
    }
    Headers complete = ListComplete("BridgeInfoComplete", action_id, members.size());
    // The Complete event carries the list headers first and the bridge's description after them,
    // in the same block.
    for (auto& h : BridgeHeaders(id, members.size())) complete.push_back(std::move(h));
    return bytes + Render(complete);
  }
  return Response("Error", action_id, {{"Message", fmt::format("Bridge {} not found", bridge)}});
}

// Makes one event of the whole text. Line ends become CRLF and blank lines are dropped, because a
// blank line on the wire would end the event early: "Event: X\n\nFoo: 1" becomes "Event: X\r\nFoo:
// 1\r\n\r\n".
std::string EventFromText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is taken whole; adding 1 to npos would wrap to 0 and the loop
    // would never end.
    text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    out += line;
    out += "\r\n";
  }
  // Text with no content gives an empty string, not a lone terminator, so that Server::EmitRaw has
  // nothing to send.
  if (out.empty()) return out;
  out += "\r\n";
  return out;
}

// The table is static, so the span stays valid for the life of the program. It feeds the
// ListCommands answer only: Server::Builtin picks its branches by its own names, so a new action
// needs an entry here to be listed and a branch there to be answered.
std::span<const KnownAction> KnownActions() {
  // As the PBX lists them: registration order, its own synopses.
  static const KnownAction kCommands[] = {
      {"Ping", "Keepalive command.", "<none>"},
      {"Events", "Control Event Flow.", "<none>"},
      {"Logoff", "Logoff Manager.", "<none>"},
      {"Login", "Login Manager.", "<none>"},
      {"Challenge", "Generate Challenge for MD5 Auth.", "<none>"},
      {"Hangup", "Hangup channel.", "system,call,all"},
      {"Status", "List channel status.", "system,call,reporting,all"},
      {"Setvar", "Sets a channel variable or function value.", "call,all"},
      {"Getvar", "Gets a channel variable or function value.", "call,reporting,all"},
      {"Redirect", "Redirect (transfer) a call.", "call,all"},
      {"Command", "Execute Asterisk CLI Command.", "command,all"},
      {"ExtensionState", "Check Extension Status.", "call,reporting,all"},
      {"Originate", "Originate a call.", "originate,all"},
      {"ListCommands", "List available manager commands.", "<none>"},
      {"UserEvent", "Send an arbitrary event.", "user,all"},
      {"CoreShowChannels", "List currently active channels.", "system,reporting,all"},
      {"ExtensionStateList", "List the current known extension states.", "call,reporting,all"},
      {"BridgeList", "Get a list of bridges in the system.", "<none>"},
      {"BridgeInfo", "Get information about a bridge.", "<none>"},
  };
  return kCommands;
}

std::string ListCommandsResponse(const std::string& action_id,
                                 const std::vector<std::string>& denied) {
  Headers headers{{"Response", "Success"}};
  if (!action_id.empty()) headers.emplace_back("ActionID", action_id);
  for (const auto& [name, synopsis, priv] : KnownActions()) {
    bool hidden = false;
    for (const auto& d : denied) hidden = hidden || EqualsNoCase(d, name);
    if (!hidden) headers.emplace_back(name, fmt::format("{} (Priv: {})", synopsis, priv));
  }
  return Render(headers);
}

std::string TimestampNow() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The microseconds are padded to six digits, as they stand for a fraction: 42 microseconds past
  // the second must read ".000042", not ".42".
  return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

}  // namespace pbxsim
