#include "tools/stcsim/splitter.h"

#include <gtest/gtest.h>

#include "common/stc/frame_print.h"
#include "tools/stcsim/commands.h"
#include "tools/stcsim/describe.h"

namespace stcsim {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  return ParseHex(text).value();
}

std::vector<std::string> Lines(const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(Describe(p));
  return out;
}

const std::string kBeat = "7F8E9D02012100040100000027FE";
const std::string kStatus = "7F8E9D00002600043433040021FE";

TEST(SplitterTest, MergedAndSplitFrames) {
  Splitter s(false);
  auto bytes = Hex(kBeat + kStatus + kBeat.substr(0, 10));
  EXPECT_EQ(Lines(s.Feed(bytes)),
            (std::vector<std::string>{
                "recv heartbeat counter=1 bytes=" + kBeat,
                "recv alarm-status digits=34 status=connect code=4 bytes=" + kStatus}));
  EXPECT_TRUE(s.holding());
  EXPECT_TRUE(s.Feed(Hex(kBeat.substr(10, 8))).empty());
  EXPECT_EQ(Lines(s.Feed(Hex(kBeat.substr(18)))),
            std::vector<std::string>{"recv heartbeat counter=1 bytes=" + kBeat});
  EXPECT_FALSE(s.holding());
}

TEST(SplitterTest, GarbageBadFramesAndCutFrames) {
  Splitter s(false);
  auto lines =
      Lines(s.Feed(Hex("0001"
                       "7F8E9D00002600043433040022FE"
                       "7F8E9D0000FF0000" +
                       kBeat)));
  // 7F8E9D 00 00 FF 0000: a frame announcing no data, whose check byte and
  // end marker would fall on the heartbeat that follows; the marker is
  // dropped and the search goes on from the next byte.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "warn garbage bytes=0001",
                "warn bad-frame bytes=7F8E9D00002600043433040022FE error=\"checksum mismatch\"",
                "warn bad-frame bytes=7F8E9D error=\"checksum mismatch\"",
                "warn garbage bytes=0000FF0000",
                "recv heartbeat counter=1 bytes=" + kBeat,
            }));

  // A frame announcing more data than ever comes is reported once the peer
  // has gone quiet.
  EXPECT_TRUE(s.Feed(Hex("7F8E9D010203FFFF0102")).empty());
  EXPECT_EQ(Lines(s.Flush()),
            std::vector<std::string>{"warn incomplete bytes=7F8E9D010203FFFF0102"});
}

TEST(SplitterTest, OtherFramesShowTheirFields) {
  Splitter s(false);
  EXPECT_EQ(Lines(s.Feed(Hex("7F8E9D01020300040102030400FE"))),
            std::vector<std::string>{"recv frame src=1 dst=2 id=0x03 len=4 data=01020304 "
                                     "check=0x00 bytes=7F8E9D01020300040102030400FE"});
  // Status codes by name, and a status frame for a number with odd characters.
  EXPECT_EQ(StatusName(0), "unavailable");
  EXPECT_EQ(StatusName(1), "idle");
  EXPECT_EQ(StatusName(9), "unknown");
}

TEST(SplitterTest, ConsoleLinesBetweenHeartbeats) {
  Splitter s(true);
  const std::string beat =
      "7F8E9D020101000401000000"
      "07FE";
  auto lines = Lines(s.Feed(Hex("68690A" + beat +
                                "0A"
                                "6162")));  // "hi\n", beat, "\n", "ab"
  EXPECT_EQ(lines, (std::vector<std::string>{"recv line text=\"hi\"",
                                             "recv console-heartbeat bytes=" + beat,
                                             "recv line text=\"\""}));
  EXPECT_EQ(Lines(s.Feed(Hex("630A"))), std::vector<std::string>{"recv line text=\"abc\""});
  s.Feed(Hex("7A"));
  EXPECT_EQ(Lines(s.Flush()), std::vector<std::string>{"recv line text=\"z\""});
}

}  // namespace
}  // namespace stcsim
