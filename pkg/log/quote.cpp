/*
 * Turns text into a double-quoted, printable form and tells whether a value needs it. AppendQuoted
 * copies runs of plain ASCII whole and passes the rest to DecodeRune, whose result picks between a
 * copy and an escape. RuneCount uses the same decoder, so a stray byte counts as one just as it
 * gets one escape. The decoder sets a width of at least 1 on every path, which is what moves both
 * loops forward.
 */
#include "pkg/log/quote.h"

#include <cstdint>

namespace logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[i]. Returns the code point and sets
// width, or returns -1 with width 1 for a byte that starts no valid sequence
// (overlong forms, surrogates and values past U+10FFFF included).
int32_t DecodeRune(std::string_view text, size_t i, size_t& width) {
  width = 1;
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return b0;
  size_t need = 0;
  int32_t r = 0;
  int32_t min = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. For E2 82 AC, r
  // starts at 2, becomes 0x82 after the second byte and 0x20AC after the third.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // i + need is the index of the last byte required. A cut-off sequence fails with width 1, so its
  // remaining bytes are then decoded one by one.
  if (i + need >= text.size()) return -1;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out every bad value: E0 80 80 gives 0, below the minimum
  // 0x800, and F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  width = need + 1;
  return r;
}

// Code points above ASCII that are not printable: the categories Go's
// unicode.IsPrint rejects, for the assigned ranges that matter in practice.
// Unassigned code points count as printable here.
bool IsPrintableAboveAscii(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x13430, 0x13438},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so 0x1FFFF and 0x1FFFE both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      if (c < 0x20 || c == 0x7F) {
        AppendHex(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

// Appends without clearing out. The text must not be a view into out, whose storage may move as it
// grows.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Runs of printable ASCII go in whole.
    size_t run = i;
    // Bytes from 0x80 up end the run whether char is signed or not: they are either negative or
    // above 0x7F.
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F && text[run] != '"' &&
           text[run] != '\\')
      ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    size_t width = 1;
    const int32_t r = DecodeRune(text, i, width);
    if (r < 0) {
      // Only this one byte is escaped, as width is 1 after a failed decode.
      AppendHex(out, 'x', static_cast<unsigned char>(text[i]), 2);
    } else if (r < 0x80) {
      AppendEscapedAscii(out, static_cast<unsigned char>(r));
    } else if (IsPrintableAboveAscii(r)) {
      out.append(text.substr(i, width));
    } else if (r < 0x10000) {
      // Four digits hold values up to 0xFFFF; larger ones take the eight-digit form.
      AppendHex(out, 'u', static_cast<uint32_t>(r), 4);
    } else {
      AppendHex(out, 'U', static_cast<uint32_t>(r), 8);
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  // Exact when nothing is escaped; escapes make the string grow further.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0, width = 1; i < text.size(); i += width, ++n) DecodeRune(text, i, width);
  return n;
}

bool NeedsQuoting(std::string_view text) {
  for (char ch : text) {
    // Explicit ranges keep the answer independent of the locale, which isalnum would not.
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '/' ||
                       ch == '@' || ch == '^' || ch == '_' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

}  // namespace logging
