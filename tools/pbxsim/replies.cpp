#include "tools/pbxsim/replies.h"

#include <fmt/format.h>

#include <chrono>

#include "tools/pbxsim/action_block.h"

namespace pbxsim {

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
  if (!action_id.empty()) headers.emplace_back("ActionID", action_id);
  headers.insert(headers.end(), rest.begin(), rest.end());
  return Render(headers);
}

std::string CoreShowChannelEvent(const Channel& c, const std::string& action_id, int index) {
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

std::string EventFromText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    out += line;
    out += "\r\n";
  }
  if (out.empty()) return out;
  out += "\r\n";
  return out;
}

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
  return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

}  // namespace pbxsim
