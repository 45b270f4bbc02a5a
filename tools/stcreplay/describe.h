// Text forms of captured messages: one line for `show`, a short title and
// the fields for the timeline, the bytes, and the normal form that the
// comparison matches. Every Secret and Key value is masked in all of them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/stcreplay/capture.h"

namespace stcreplay {

inline constexpr char kMasked[] = "********";

// "Action", "Response" or "Event" and its name: "Action Login".
std::string Title(const Record& r);

// Name=value pairs as received (ActionID kept), secrets masked; for a frame
// its decoded fields.
std::vector<std::pair<std::string, std::string>> Fields(const Record& r);

// The message's bytes: AMI text with CRLF shown as "\r\n" line ends
// (secrets masked), a frame as hex.
std::string Bytes(const Record& r);

// "12.345 #3 STC gateway->STC heartbeat counter=1 bytes=7F8E..." for show.
std::string Line(const Record& r, const Stream& s);

// What the comparison matches: ActionIDs, Secrets, heartbeat counters and
// timestamps left out.
std::string Normal(const Record& r);

// An AMI action's name in lower case ("" when the message is none).
std::string ActionName(const ami::Message& m);

bool IsHeartbeat(const Record& r);
// Keep-alive traffic that depends on how long the run took: Ping and its
// answer, heartbeat frames.
bool IsKeepAlive(const Record& r);

// The text with every control byte as \xHH: what a capture holds must not
// reach a terminal as escape sequences.
std::string Printable(std::string_view text);

// Each header as the lines it came in: a value the parser joined from
// several lines ("\n" between them) gives one (name, line) per line.
template <typename Fn>
void ForEachHeaderLine(const ami::Message& m, Fn&& fn) {
  m.ForEachHeader([&](std::string_view name, std::string_view value) {
    for (size_t start = 0;;) {
      size_t nl = value.find('\n', start);
      fn(name, value.substr(start, nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  });
}

// AMI messages as wire text, secrets left as they are: the replay sends these.
std::string Render(const ami::Message& m);

}  // namespace stcreplay
