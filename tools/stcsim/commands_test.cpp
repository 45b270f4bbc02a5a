#include "tools/stcsim/commands.h"

#include <gtest/gtest.h>

#include "common/stc/frame_print.h"

namespace stcsim {
namespace {

// For a refused line hex is "error" and description holds the message; for an action that sends
// nothing both are empty.
struct Built {
  std::string hex, description;
};

Built Build(const std::string& line, Mode mode = Mode::kStc) {
  auto action = ParseCommand(line, mode);
  if (!action) return {"error", action.error().message()};
  auto* send = std::get_if<Send>(&*action);
  if (!send) return {"", ""};
  return {stc::HexUpper(send->bytes), send->description};
}

// Frames as the gateway reads them: announcement fields from offset 8, the
// length byte counting name characters plus 4 (station, self-check) or 3,
// alarm fields at 18 and 19 with the target's own length.
TEST(CommandsTest, FramesAtTheGatewaysOffsets) {
  // The hex is split where the frame is: eight header bytes, the numbers with the length byte, the
  // text, then the check byte and the end marker. The check byte is the exclusive or of what lies
  // between the three start bytes and itself: for reset-all 01 ^ 02 ^ 0B = 08.
  struct Case {
    std::string line, hex, description;
  } cases[] = {
      {"station 3 5 2 station1.wav",
       "7F8E9D0102020010"
       "03050210"
       "73746174696F6E312E776176"
       "00FE",
       "station special=3 delay=5 count=2 len=16 file=\"station1.wav\""},
      {"special 1 255 a.wav",
       "7F8E9D0102050008"
       "01FF08"
       "612E776176"
       "D7FE",
       "special delay=1 count=255 len=8 file=\"a.wav\""},
      {"emergency 0 1 e",
       "7F8E9D0102060004"
       "000104"
       "65"
       "61FE",
       "emergency delay=0 count=1 len=4 file=\"e\""},
      {"emg 0 1 e",
       "7F8E9D0102060004"
       "000104"
       "65"
       "61FE",
       "emergency delay=0 count=1 len=4 file=\"e\""},
      {"dcs 0x10 2 d",
       "7F8E9D0102080004"
       "100204"
       "64"
       "7DFE",
       "dcs delay=16 count=2 len=4 file=\"d\""},
      {"selfcheck 1 0 3 c.wav",
       "7F8E9D0102090009"
       "01000309"
       "632E776176"
       "25FE",
       "selfcheck play=1 delay=0 count=3 len=9 file=\"c.wav\""},
      // Characters, not bytes: two two-byte characters give L = 2 + 3.
      {"special 0 0 \xC3\xA4\xC3\xB6",
       "7F8E9D0102050007"
       "000005"
       "C3A4C3B6"
       "16FE",
       "special delay=0 count=0 len=5 file=\"\xC3\xA4\xC3\xB6\""},
      {"special 0 0 my file.wav",
       "7F8E9D010205000E"
       "00000E"
       "6D792066696C652E776176"
       "7AFE",
       "special delay=0 count=0 len=14 file=\"my file.wav\""},
      {"special len=40 0 0 a",
       "7F8E9D0102050004"
       "000028"
       "61"
       "4BFE",
       "special delay=0 count=0 len=40 file=\"a\""},
      {"stop", "7F8E9D01020700040000000000FE", "stop"},
      {"reset-all", "7F8E9D01020B000008FE", "reset-all"},
      {"listen-in 2401",
       "7F8E9D01020A0010"
       "00000000000000000000"
       "0104"
       "32343031"
       "1BFE",
       "listen-in action=1 len=4 target=\"2401\""},
      {"redirect SIP/2401-0001",
       "7F8E9D01020A0019"
       "00000000000000000000"
       "020D"
       "5349502F323430312D30303031"
       "51FE",
       "redirect action=2 len=13 target=\"SIP/2401-0001\""},
      {"hangup 2401",
       "7F8E9D01020A0010"
       "00000000000000000000"
       "0304"
       "32343031"
       "19FE",
       "hangup action=3 len=4 target=\"2401\""},
      {"alarm 9 2401",
       "7F8E9D01020A0010"
       "00000000000000000000"
       "0904"
       "32343031"
       "13FE",
       "alarm action=9 len=4 target=\"2401\""},
      {"stop src=5 dst=6", "7F8E9D05060700040000000000FE", "stop"},
      {"frame 0x21 01 000000", "7F8E9D01022100040100000027FE", "frame id=0x21 len=4"},
      {"frame 3",
       "7F8E9D0102030000"
       "00FE",
       "frame id=0x03 len=0"},
      {"raw 7F 8e9d", "7F8E9D", "raw len=3"},
  };
  for (const auto& c : cases) {
    Built got = Build(c.line);
    // The description is printed too, because it holds the parser's message if the line was
    // refused.
    EXPECT_EQ(got.hex, c.hex) << c.line << ": " << got.description;
    EXPECT_EQ(got.description, c.description) << c.line;
  }
}

TEST(CommandsTest, Mistakes) {
  // Missing words, values that fit no byte, unknown options, surplus words, bad hex and unknown
  // names. "line hello" belongs here because Build parses in STC mode unless told otherwise, and
  // "line" exists only in console mode.
  const char* bad[] = {"station 3 5 2",
                       "station 256 5 2 x",
                       "special 1 x y.wav",
                       "special len=999 1 1 a",
                       "special bogus=1 1 1 a",
                       "stop now",
                       "raw 7F8",
                       "raw zz",
                       "frame",
                       "wait",
                       "wait -1",
                       "launch",
                       "pause now",
                       "line hello"};
  for (const char* line : bad) EXPECT_EQ(Build(line).hex, "error") << line;
  // 253 characters + 3 = 256 is one too many for the length byte; dropping one character gives
  // 255, the largest that fits.
  std::string long_name(253, 'n');
  EXPECT_EQ(Build("special 1 1 " + long_name).hex, "error") << "L would exceed 255";
  EXPECT_NE(Build("special 1 1 " + long_name.substr(1)).hex, "error");
}

TEST(CommandsTest, ConsoleCommandsAndWaits) {
  // Both blanks between the words must arrive, seen as 2020 in the hex.
  EXPECT_EQ(Build("line hello  there", Mode::kConsole).hex,
            "68656C6C6F20207468657265"
            "0A");
  // Without a text the line feed is still sent.
  EXPECT_EQ(Build("line", Mode::kConsole).hex, "0A");
  EXPECT_EQ(Build("station 1 1 1 a", Mode::kConsole).hex, "error");
  // Parsed directly, since Build returns the same empty strings for a wait, a quit and a pause.
  auto wait = ParseCommand("wait 1.5", Mode::kStc);
  // Must end the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::get<Wait>(*wait).duration, std::chrono::milliseconds(1500));
  EXPECT_TRUE(std::holds_alternative<Quit>(*ParseCommand("quit", Mode::kConsole)));
  EXPECT_TRUE(std::holds_alternative<Pause>(*ParseCommand("pause", Mode::kStc)));
  EXPECT_TRUE(std::holds_alternative<Resume>(*ParseCommand("resume", Mode::kConsole)));
  EXPECT_TRUE(std::holds_alternative<Nothing>(*ParseCommand("  # a comment", Mode::kStc)));
  EXPECT_TRUE(std::holds_alternative<Nothing>(*ParseCommand("", Mode::kStc)));
}

TEST(CommandsTest, QuoteEscapes) {
  // Both sides are C++ literals, so an escaped backslash in the output takes four here. The
  // control bytes 0x01 and 0x7F come out as \x01 and \x7F, while the two bytes of the UTF-8
  // character pass unchanged.
  EXPECT_EQ(Quote("a \"b\" \\ \n\r\t\x01\x7F \xC3\xA4"),
            "\"a \\\"b\\\" \\\\ \\n\\r\\t\\x01\\x7F \xC3\xA4\"");
}

}  // namespace
}  // namespace stcsim
