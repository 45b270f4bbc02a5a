#include "gateway/actions/safe_values.h"

#include <fmt/format.h>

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

// The first character of `text` that is not a letter, a digit or one of
// `also`, as a refusal's reason; "" when there is none. With `any_letters`
// every character beyond ASCII counts as a letter: a file name may be
// written in any script, and no byte of such a character is syntax to the
// PBX.
std::string ForeignCharacter(std::string_view text, std::string_view also,
                             bool any_letters = false) {
  for (char c : text) {
    if (any_letters && static_cast<unsigned char>(c) >= 0x80) continue;
    if (!IsAlnum(c) && also.find(c) == std::string_view::npos) return "holds " + Described(c);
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
  if (auto foreign = ForeignCharacter(text, "_-./", true); !foreign.empty()) return foreign;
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
