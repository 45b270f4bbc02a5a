// The bytes the simulator answers with, modelled on the captured PBX.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbxsim {

inline constexpr std::string_view kGreeting = "Asterisk Call Manager/9.0.0\r\n";

// One channel the simulated PBX holds (what CoreShowChannels reports and
// Hangup or Redirect can find).
struct Channel {
  std::string name{};  // e.g. "PJSIP/2401-00000007"
  std::string caller_id_num{};
  std::string connected_line_num{};
  std::string caller_id_name = "<unknown>";
  std::string connected_line_name = "<unknown>";
  std::string context = "default";
  std::string exten{};
  std::string application = "Dial";
  std::string application_data{};
  std::string bridge_id{};
};

// One hint of the dialplan (what ExtensionStateList reports): its state
// follows the channels of its device, as the PBX's device states do.
struct Hint {
  std::string exten{};
  std::string context = "default";
  std::string device{};   // e.g. "PJSIP/2401"; "" for "PJSIP/<exten>"
  bool available = true;  // false: the device is unreachable
};

// The hint's state as ExtensionStatus gives it: 4 "Unavailable" when the
// device is not available, else 1 "InUse" while a channel of the device
// ("<device>-...") exists, else 0 "Idle".
struct HintState {
  int status = 0;
  std::string text = "Idle";
};
HintState StateOf(const Hint& hint, const std::vector<Channel>& channels);

using Headers = std::vector<std::pair<std::string, std::string>>;

// "Name: Value\r\n" for each header, then the empty line. An empty value
// keeps its blank after the colon, as the PBX sends it.
std::string Render(const Headers& headers);

// Response: <response>, ActionID (when the action had one) right after it,
// then the rest.
std::string Response(std::string_view response, const std::string& action_id, const Headers& rest);

std::string CoreShowChannelEvent(const Channel& channel, const std::string& action_id, int index);

// The answers to the state lists, as the PBX sends them: the list start,
// one event per item, the Complete event.
std::string ExtensionStateListAnswer(const std::vector<Hint>& hints,
                                     const std::vector<Channel>& channels,
                                     const std::string& action_id);
// The basic bridges the channels' BridgeId name, optionally of one type.
std::string BridgeListAnswer(const std::vector<Channel>& channels, std::string_view type,
                             const std::string& action_id);
// The members of one bridge; an error when it is not given or not found.
std::string BridgeInfoAnswer(const std::vector<Channel>& channels, std::string_view bridge,
                             const std::string& action_id);

// The event block of a control command or script ("Name: Value" lines,
// LF or CRLF ends) as wire bytes.
std::string EventFromText(std::string_view text);

// An action the simulator knows, as the PBX's ListCommands shows it: its
// synopsis and the write classes of which a user needs one ("<none>": no
// class needed; "all" stands for every class).
struct KnownAction {
  const char* name;
  const char* synopsis;
  const char* privilege;
};
// In the PBX's registration order.
std::span<const KnownAction> KnownActions();

// The answer to ListCommands: one "<Action>: <Synopsis> (Priv: <classes>)"
// line per action the user may send, those in `denied` (any letter case)
// left out.
std::string ListCommandsResponse(const std::string& action_id,
                                 const std::vector<std::string>& denied);

// "1797739306.218038": seconds and microseconds since the epoch.
std::string TimestampNow();

}  // namespace pbxsim
