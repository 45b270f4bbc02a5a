#include "common/stc/frame.h"

namespace stc {

Protocol NewProtocol() {
  Protocol p;
  p.StartBytes = {0x7F, 0x8E, 0x9D};
  p.EndByte = 0xFE;
  return p;
}

// For identifiers 2, 1 and 0x21, length 4 and data 1 0 0 0: the identifiers give 0x22, the length
// makes it 0x26 and the data 0x27.
uint8_t Protocol::CalculateChecksum() const {
  uint8_t sum = SourceID ^ DestinationID ^ MessageID;
  sum ^= static_cast<uint8_t>(DataLength >> 8);
  sum ^= static_cast<uint8_t>(DataLength & 0xFF);
  for (uint8_t b : Data) sum ^= b;
  return sum;
}

std::vector<uint8_t> Protocol::Encode() {
  std::vector<uint8_t> out;
  out.reserve(kMinFrameSize + Data.size());
  out.insert(out.end(), StartBytes.begin(), StartBytes.end());
  out.push_back(SourceID);
  out.push_back(DestinationID);
  out.push_back(MessageID);
  out.push_back(static_cast<uint8_t>(DataLength >> 8));
  out.push_back(static_cast<uint8_t>(DataLength & 0xFF));
  out.insert(out.end(), Data.begin(), Data.end());
  Checksum = CalculateChecksum();
  out.push_back(Checksum);
  out.push_back(EndByte);
  return out;
}

errors::Result<Protocol> Decode(std::span<const uint8_t> b) {
  // The header reads below rely on this: it guarantees b[0] to b[7].
  if (b.size() < kMinFrameSize) return errors::Fail("data too short");
  Protocol p = NewProtocol();
  p.StartBytes = {b[0], b[1], b[2]};
  p.SourceID = b[3];
  p.DestinationID = b[4];
  p.MessageID = b[5];
  p.DataLength = static_cast<uint16_t>(b[6] << 8 | b[7]);
  const size_t n = p.DataLength;
  // Keeps the data, check byte and end marker inside b: length 4 needs 14 bytes. A longer input
  // passes, as another frame may follow.
  if (b.size() < n + kMinFrameSize) return errors::Fail("data length mismatch");
  p.Data.assign(b.begin() + kHeaderSize, b.begin() + kHeaderSize + n);
  p.Checksum = b[kHeaderSize + n];
  p.EndByte = b[kHeaderSize + n + 1];
  if (p.CalculateChecksum() != p.Checksum) return errors::Fail("checksum mismatch");
  return p;
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 if s does not
// begin with one. Overlong forms, surrogates and values past U+10FFFF are
// invalid, as are sequences cut short.
size_t ValidSequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Reads s[0] unchecked, so s must not be empty; the loop in SubstrByRune sees to that.
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A lower second byte after E0 would be an overlong form; a higher one after ED would be a
    // surrogate, as ED A0 80 is U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string SubstrByRune(std::string_view text, int n) {
  std::string out;
  for (int taken = 0; taken < n && !text.empty(); ++taken) {
    size_t length = ValidSequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      // Steps over one byte only, so the bytes after a bad lead are tried afresh: E2 82 61 gives
      // two replacements, then "a".
      length = 1;
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace stc
