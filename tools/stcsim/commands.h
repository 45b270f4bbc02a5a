// The simulator's command language: one command per line, turned into the
// bytes to send (built with the STC frame codec) or into a pause or the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace stcsim {

// Bytes for the peer, with a one-line account of them:
// "station special=3 delay=5 count=2 len=16 file=\"station1.wav\"".
struct Send {
  std::vector<uint8_t> bytes;
  std::string description;
};
struct Wait {
  std::chrono::milliseconds duration;
};
struct Quit {};
// Stop reading the peer (its bytes wait in the socket, then in the peer's
// own buffers) or read it again.
struct Pause {};
struct Resume {};
struct Nothing {};  // an empty line or a comment

using Action = std::variant<Send, Wait, Quit, Nothing, Pause, Resume>;

enum class Mode { kStc, kConsole };

// Parses one command line. In console mode the commands are "line TEXT",
// "raw", "frame", "wait", "pause", "resume" and "quit"; in STC mode all of
// them but "line".
errors::Result<Action> ParseCommand(std::string_view line, Mode mode);

// The text of a console line as sent: TEXT and a line feed.
Send ConsoleLine(std::string_view text);

// Hex digits, optionally separated by blanks: "7F8E9D" or "7F 8E 9D".
errors::Result<std::vector<uint8_t>> ParseHex(std::string_view text);

// Text for output: printable bytes and UTF-8 as they are, \" \\ and other
// control bytes escaped, in double quotes.
std::string Quote(std::string_view text);

}  // namespace stcsim
