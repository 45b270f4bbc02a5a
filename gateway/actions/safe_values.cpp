#include "gateway/actions/safe_values.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <optional>

#include "gateway/actions/numbers.h"

namespace gateway::actions {
namespace {

constexpr std::string_view kNotAChannel = "is not a channel name (TECH/resource)";

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool AllAlnum(std::string_view text) {
  for (char c : text) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// How a refusal names a character.
std::string Described(char c) {
  switch (c) {
    case ',':
      return "a comma";
    case '&':
      return "an &";
    case '@':
      return "an @";
    case '\r':
    case '\n':
      return "a line break";
    case ' ':
      return "a blank";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte > ' ' && byte < 0x7f) return fmt::format("a {}", c);
  return fmt::format("the byte 0x{:02X}", byte);
}

// The first character of `text` that is not an ASCII letter, a digit or one
// of `also`, as a refusal's reason; "" when there is none.
std::string ForeignCharacter(std::string_view text, std::string_view also) {
  for (char c : text) {
    if (!IsAlnum(c) && also.find(c) == std::string_view::npos) return "holds " + Described(c);
  }
  return "";
}

// The code point UTF-8 encodes at the start of `text` and its length in
// bytes; nothing for a byte that starts no well-formed sequence (overlong
// forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, size_t>> NextCodePoint(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t size = lead < 0x80                   ? 1
                : lead >= 0xC2 && lead < 0xE0 ? 2
                : lead >= 0xE0 && lead < 0xF0 ? 3
                : lead >= 0xF0 && lead < 0xF5 ? 4
                                              : 0;
  if (size == 0 || size > text.size()) return std::nullopt;
  char32_t cp = size == 1 ? lead : lead & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (next & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[size] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, size};
}

// A letter or a digit of any script, as Unicode classes them (glibc's
// C.UTF-8 tables). Without those tables no character beyond ASCII is one.
bool IsUnicodeAlnum(char32_t cp) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// As ForeignCharacter, with the letters and digits of every script: a file
// name may be written in any, and none of them is syntax to the PBX. Marks,
// blanks, format characters (U+202E, U+200B) and look-alikes of the syntax
// (fullwidth "＆", the fraction slash) are not letters.
std::string ForeignInFileName(std::string_view text, std::string_view also) {
  for (size_t at = 0; at < text.size();) {
    auto next = NextCodePoint(text.substr(at));
    if (!next) return "holds " + Described(text[at]);
    if (next->first < 0x80) {
      if (auto foreign = ForeignCharacter(text.substr(at, 1), also); !foreign.empty()) {
        return foreign;
      }
    } else if (!IsUnicodeAlnum(next->first)) {
      return fmt::format("holds U+{:04X}, no letter or digit", static_cast<uint32_t>(next->first));
    }
    at += next->second;
  }
  return "";
}

// An empty one is let through: a length byte of 0 gives it, and it names
// no endpoint.
std::string ExtensionProblem(std::string_view text) {
  return ForeignCharacter(text, "");
}

std::string ChannelProblem(std::string_view text) {
  if (auto foreign = ForeignCharacter(text, "_.-/@;"); !foreign.empty()) return foreign;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || !AllAlnum(text.substr(0, slash))) {
    return std::string(kNotAChannel);
  }
  const std::string_view tech = text.substr(0, slash);
  std::string_view rest = text.substr(slash + 1);
  if (rest.find('/') != std::string_view::npos) return "holds a second /";
  if (size_t semi = rest.find(';'); semi != std::string_view::npos) {
    if (!AllDigits(rest.substr(semi + 1))) return std::string(kNotAChannel);
    rest = rest.substr(0, semi);
  }
  const size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    if (tech != "Local") return "holds an @";
    if (rest.find('@', at + 1) != std::string_view::npos) return "holds a second @";
    if (at + 1 == rest.size()) return std::string(kNotAChannel);
  }
  if (rest.substr(0, at).empty()) return std::string(kNotAChannel);
  return "";
}

std::string FileNameProblem(std::string_view text) {
  if (auto foreign = ForeignInFileName(text, "_-./"); !foreign.empty()) return foreign;
  const std::string sent = PlayedName(text);
  if (sent.empty()) return "";
  for (size_t from = 0;;) {
    const size_t slash = sent.find('/', from);
    const std::string_view part =
        std::string_view(sent).substr(from, slash == std::string::npos ? slash : slash - from);
    if (part.empty()) return "holds an empty path part";
    if (part == "..") return "holds a .. path part";
    if (slash == std::string::npos) return "";
    from = slash + 1;
  }
}

}  // namespace

std::string PlayedName(std::string_view file) {
  constexpr std::string_view kWav = ".wav";
  std::string out;
  out.reserve(file.size());
  size_t from = 0;
  for (size_t at = file.find(kWav); at != std::string_view::npos; at = file.find(kWav, from)) {
    out.append(file.substr(from, at - from));
    from = at + kWav.size();
  }
  out.append(file.substr(from));
  return out;
}

errors::Status CheckStcText(StcText kind, std::string_view text) {
  const bool file = kind == StcText::kFileName;
  const std::string problem = file              ? FileNameProblem(text)
                              : IsChannel(text) ? ChannelProblem(text)
                                                : ExtensionProblem(text);
  if (problem.empty()) return {};
  return errors::Fail(
      fmt::format("action refused: {} {} {}", file ? "file name" : "target", text, problem));
}

bool RefuseUnsafe(StcText kind, std::string_view text, logging::EntryTemplate& log) {
  auto safe = CheckStcText(kind, text);
  if (!safe) log.Warn(safe.error().message());
  return !safe;
}

}  // namespace gateway::actions
