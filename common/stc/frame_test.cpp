#include "common/stc/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "common/stc/frame_print.h"

namespace stc {
namespace {

using namespace std::string_literals;

// Takes the length apart from the data so that a case can make the two disagree. Checksum stays
// zero until Encode stores it.
Protocol Make(uint8_t src, uint8_t dst, uint8_t id, uint16_t length, std::vector<uint8_t> data) {
  Protocol p = NewProtocol();
  p.SourceID = src;
  p.DestinationID = dst;
  p.MessageID = id;
  p.DataLength = length;
  p.Data = std::move(data);
  return p;
}

// Drops spaces before pairing digits, so they may stand anywhere in the text. An odd last digit is
// ignored.
std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(EncodeTest, Frames) {
  // In "length below data" the identifiers 1, 2, 3 cancel to 0, the length gives 1 and the data 1
  // ^ 2 ^ 3 ^ 4 = 4, hence check byte 05. With length 9 and no data it is 09.
  struct Case {
    const char* name;
    Protocol record;
    const char* want;
  } cases[] = {
      {"four data bytes", Make(1, 2, 3, 4, {1, 2, 3, 4}), "7F8E9D01020300040102030400FE"},
      {"no data", Make(0, 0, 0, 0, {}), "7F8E9D000000000000FE"},
      // The length field is written as held and the check covers it and all
      // the data actually present.
      {"length below data", Make(1, 2, 3, 1, {1, 2, 3, 4}), "7F8E9D01020300010102030405FE"},
      {"length above data", Make(1, 2, 3, 9, {}), "7F8E9D010203000909FE"},
      {"gateway heartbeat 1", Make(2, 1, 0x21, 4, {1, 0, 0, 0}),
       "7F8E9D0201210004010000"
       "0027FE"},
      {"gateway heartbeat 2", Make(2, 1, 0x21, 4, {2, 0, 0, 0}),
       "7F8E9D020121000402000000"
       "24FE"},
      {"gateway heartbeat FF", Make(2, 1, 0x21, 4, {0xFF, 0, 0, 0}),
       "7F8E9D0201210004FF000000D9FE"},
      {"gateway heartbeat 0", Make(2, 1, 0x21, 4, {0, 0, 0, 0}),
       "7F8E9D020121000400000000"
       "26FE"},
      {"alarm status 2434 connect", Make(0, 0, 0x26, 4, {0x34, 0x33, 4, 0}),
       "7F8E9D000026000434330400"
       "21FE"},
      {"bridgewatch heartbeat", Make(2, 1, 1, 4, {1, 0, 0, 0}),
       "7F8E9D020101000401000000"
       "07FE"},
      {"bridgewatch heartbeat, length 1", Make(2, 1, 1, 1, {1, 0, 0, 0}),
       "7F8E9D020101000101000000"
       "02FE"},
      {"one data byte", Make(2, 1, 1, 1, {1}),
       "7F8E9D0201010001"
       "0102FE"},
  };
  // Not const, because Encode stores the check byte in the record.
  for (auto& c : cases) {
    auto bytes = c.record.Encode();
    EXPECT_EQ(HexUpper(bytes), c.want) << c.name;
    // The check byte is the last but one, just before the end marker.
    EXPECT_EQ(c.record.Checksum, bytes.at(bytes.size() - 2)) << c.name << ": check byte stored";
    EXPECT_EQ(c.record.CalculateChecksum(), c.record.Checksum) << c.name;
  }
}

TEST(EncodeTest, StoresCheckByteAndRepeatsExactly) {
  Protocol p = Make(2, 1, 0x21, 4, {7, 0, 0, 0});
  p.Checksum = 0x55;  // a stale value is ignored
  auto first = p.Encode();
  uint8_t stored = p.Checksum;
  auto second = p.Encode();
  EXPECT_EQ(first, second);
  // 0x26 is 2 ^ 1 ^ 0x21 ^ 4, the identifiers and the length; the one non-zero data byte, 7, makes
  // it 0x21.
  EXPECT_EQ(stored, 0x26 ^ 7);
}

// Each error has inputs that pass the checks before it. "Largest length" has the minimum ten bytes
// but would need 65545. "Length 1 with four data bytes" takes the second data byte, 00, for the
// check byte, while the computed one is 02.
TEST(DecodeTest, Frames) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;  // nullptr: decodes
    Protocol want;
  } cases[] = {
      {"empty", "", "data too short", {}},
      {"nine bytes", "7F8E9D000000000000", "data too short", {}},
      {"no data", "7F8E9D000000000000FE", nullptr, Make(0, 0, 0, 0, {})},
      {"four data bytes", "7F8E9D01020300040102030400FE", nullptr, Make(1, 2, 3, 4, {1, 2, 3, 4})},
      {"data longer than the input", "7F8E9D01020300050102030400FE", "data length mismatch", {}},
      {"largest length, short input", "7F8E9D010203FFFF0102", "data length mismatch", {}},
      {"flipped data bit", "7F8E9D01020300040102030500FE", "checksum mismatch", {}},
      {"length 1 with four data bytes",
       "7F8E9D020101000101000000"
       "02FE",
       "checksum mismatch",
       {}},
      {"heartbeat with four data bytes",
       "7F8E9D020101000401000000"
       "07FE",
       nullptr, Make(2, 1, 1, 4, {1, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto got = Decode(Bytes(c.input));
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Make leaves Checksum at zero and operator== compares every field, so a copy is encoded to
    // get the expected check byte.
    Protocol want = c.want;
    (void)want.Encode();  // stores the check byte
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST(DecodeTest, MarkersAreCarriedNotChecked) {
  // The check byte 00 still matches although the markers differ, because the XOR starts after the
  // start marker and ends before the check byte.
  auto got = Decode(Bytes("010203 01020300040102030400 AA"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->StartBytes, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(got->EndByte, 0xAA);
}

TEST(DecodeTest, TakesTheFirstOfSeveralFrames) {
  // The first frame takes 14 of the 24 bytes: length 4 plus the minimum of 10.
  auto got = Decode(Bytes("7F8E9D01020300040102030400FE 7F8E9D000000000000FE"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Every prefix of some frames, each in a buffer of exactly its size, so that
// the address sanitizer sees any read past the input.
TEST(DecodeTest, NeverReadsPastTheInput) {
  // The third frame claims 65535 data bytes and holds eight after its header, so each of its
  // prefixes must be refused.
  std::vector<std::vector<uint8_t>> frames = {Bytes("7F8E9D01020300040102030400FE"),
                                              Bytes("7F8E9D000000000000FE"),
                                              Bytes("7F8E9D010203FFFF0102030405060708")};
  for (const auto& frame : frames) {
    for (size_t n = 0; n <= frame.size(); ++n) {
      // A shorter span over the vector would not do: the bytes behind it would still be readable
      // memory, and an overrun would go unseen. With n = 0 not even the first byte may be read.
      auto prefix = std::make_unique<uint8_t[]>(n);
      std::copy_n(frame.begin(), n, prefix.get());
      auto got = Decode(std::span<const uint8_t>(prefix.get(), n));
      if (got) {
        // A decoded frame may not claim more bytes than the prefix held.
        EXPECT_LE(got->DataLength + kMinFrameSize, n);
      }
    }
  }
}

TEST(PrintTest, FieldTextOfTheSelfTestFrame) {
  Protocol p = Make(1, 2, 3, 4, {1, 2, 3, 4});
  // Checksum shows the stored value; no Encode has run on this record.
  EXPECT_EQ(FieldText(p),
            "{StartBytes:[127 142 157] SourceID:1 DestinationID:2 MessageID:3 DataLength:4 "
            "Data:[1 2 3 4] Checksum:0 EndByte:254}");
  // A plain Protocol has zero markers; only NewProtocol fills them in.
  EXPECT_EQ(FieldText(Protocol{}),
            "{StartBytes:[0 0 0] SourceID:0 DestinationID:0 MessageID:0 DataLength:0 Data:[] "
            "Checksum:0 EndByte:0}");
}

TEST(SubstrByRuneTest, Cases) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes every hex digit that follows: "\xFF" and
  // "b" in one literal would be a single, longer escape. The s suffix keeps the bytes from a \0
  // on, which a plain literal would lose on conversion to std::string. In the last row, twelve
  // name characters, 0x27, one replacement for 0xFE and one zero byte make up the 15, so the
  // second zero byte is left out.
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"", 0, ""},
      {"", 5, ""},
      {"", -3, ""},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},  // two-byte characters
      {"\xE2\x82\xAC"
       "x",
       1, "\xE2\x82\xAC"},  // a three-byte character
      {"\xF0\x9F\x98\x80"
       "a",
       1, "\xF0\x9F\x98\x80"},  // a four-byte character
      {"a\0b"s, 2, "a\0"s},     // NUL is a character
      {"a\xFF"
       "b",
       3, "a" + kFFFD + "b"},  // an invalid byte
      {"\xFF", 1, kFFFD},
      {"\xE2\x82", 5, kFFFD + kFFFD},  // cut short: one per byte
      {"\xE2\x82"
       "a",
       2, kFFFD + kFFFD},
      {"\xC0\x80", 2, kFFFD + kFFFD},                          // overlong
      {"\xE0\x80\x80", 3, kFFFD + kFFFD + kFFFD},              // overlong
      {"\xED\xA0\x80", 1, kFFFD},                              // surrogate
      {"\xF4\x90\x80\x80", 4, kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", 1, "\xF4\x8F\xBF\xBF"},             // U+10FFFF
      {kFFFD + "z", 1, kFFFD},                                 // a real U+FFFD
      {"\x80"
       "abc",
       2, kFFFD + "a"},  // stray continuation byte
      // A name cut past its end takes the check byte, the end marker and zero
      // bytes of the receive buffer.
      {"station1.wav\x27\xFE\0\0"s, 15, "station1.wav\x27" + kFFFD + "\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubstrByRune(c.text, c.n), c.want) << "text '" << c.text << "' n " << c.n;
  }
}

}  // namespace
}  // namespace stc
