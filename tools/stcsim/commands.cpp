#include "tools/stcsim/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>

#include "common/stc/frame.h"

namespace stcsim {
namespace {

constexpr uint8_t kStcId = 1;      // source of the commands
constexpr uint8_t kGatewayId = 2;  // their destination

// The words of a line, and where the rest of the line begins after each one,
// so that a file name or a target may hold blanks.
struct Words {
  std::vector<std::string_view> words;
  std::vector<size_t> rest;  // offset in the line just past words[i]
  std::string_view line;

  // Both vectors grow together: "stop  src=5" gives the words "stop" and "src=5" with rest {4,
  // 11}. The views point into the caller's text, which must outlive this object.
  explicit Words(std::string_view l) : line(l) {
    size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
      // Without this, blanks at the end of the line would add an empty word.
      if (i == l.size()) break;
      size_t start = i;
      while (i < l.size() && l[i] != ' ' && l[i] != '\t') ++i;
      words.push_back(l.substr(start, i - start));
      rest.push_back(i);
    }
  }
  // The line after word i, blanks at either end removed.
  std::string_view After(size_t i) const {
    std::string_view r = line.substr(rest[i]);
    while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) {
      r.remove_suffix(1);
    }
    return r;
  }
};

// The whole text has to be used up, so "5x", "", "0x" and "-1" all fail; from_chars takes no minus
// sign for an unsigned value.
errors::Result<uint8_t> ParseByte(std::string_view text, std::string_view what) {
  unsigned value = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 255) {
    return errors::Fail(fmt::format("{} must be a number from 0 to 255, not \"{}\"", what, text));
  }
  return static_cast<uint8_t>(value);
}

// Characters as the gateway counts them when it cuts the name.
int CharacterCount(std::string_view text) {
  int n = 0;
  while (stc::SubstrByRune(text, n + 1).size() != stc::SubstrByRune(text, n).size()) {
    ++n;
  }
  return n;
}

std::vector<uint8_t> Frame(uint8_t id, std::vector<uint8_t> data, uint8_t src, uint8_t dst) {
  stc::Protocol p = stc::NewProtocol();
  p.SourceID = src;
  p.DestinationID = dst;
  p.MessageID = id;
  p.DataLength = static_cast<uint16_t>(data.size());
  p.Data = std::move(data);
  return p.Encode();
}

// key=value options right after the command name: len, src, dst.
struct Options {
  // Unset means that TextCommand computes the length byte; len=0 is a value of its own.
  std::optional<uint8_t> len;
  uint8_t src = kStcId, dst = kGatewayId;
  size_t next = 1;  // first word after the options
};

// Stops at the first word without '=' and leaves next there, or at words.size() if the line ends
// first. A key given twice keeps its last value.
errors::Result<Options> ParseOptions(const Words& w) {
  Options o;
  for (; o.next < w.words.size(); ++o.next) {
    std::string_view word = w.words[o.next];
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    // The value is checked before the key, so an unknown key with a bad number is reported as a
    // bad number.
    auto byte = ParseByte(value, key);
    if (!byte) return errors::Fail(byte.error());
    if (key == "len") {
      o.len = *byte;
    } else if (key == "src") {
      o.src = *byte;
    } else if (key == "dst") {
      o.dst = *byte;
    } else {
      return errors::Fail(fmt::format("unknown option \"{}\"", key));
    }
  }
  return o;
}

// Data of a frame that ends in a text: the zero bytes, one byte for each of fields, the length
// byte, the text. For "station 3 5 2 station1.wav" the length byte is 12 characters + 4 = 16.
struct Layout {
  uint8_t id;
  std::vector<const char*> fields;  // the numbers before the text, in frame order
  int len_extra;                    // L = characters of the text + this
  // Ten for the alarm: with the eight header bytes ahead of the data, its action lands at offset
  // 18 of the frame.
  size_t zeros_before = 0;          // zero bytes ahead of the numbers
  const char* text_name = "file";
};

const std::map<std::string_view, Layout>& Layouts() {
  static const std::map<std::string_view, Layout> layouts{
      {"station", {2, {"special", "delay", "count"}, 4}},
      {"special", {5, {"delay", "count"}, 3}},
      {"emergency", {6, {"delay", "count"}, 3}},
      {"dcs", {8, {"delay", "count"}, 3}},
      {"selfcheck", {9, {"play", "delay", "count"}, 4}},
      {"alarm", {10, {"action"}, 0, 10, "target"}},
  };
  return layouts;
}

// Action bytes of the alarm intercom command, by what the gateway does.
const std::map<std::string_view, uint8_t>& AlarmActions() {
  static const std::map<std::string_view, uint8_t> actions{
      {"listen-in", 1}, {"redirect", 2}, {"hangup", 3}};
  return actions;
}

// Appends the data in frame order while at walks along the words. preset supplies the leading
// bytes of fields and only the others are read from the line: listen-in passes {1}, so its next
// word already starts the target.
errors::Result<Action> TextCommand(const Words& w, std::string_view name, const Layout& layout,
                                   std::vector<uint8_t> preset) {
  auto options = ParseOptions(w);
  if (!options) return errors::Fail(options.error());
  std::vector<uint8_t> data(layout.zeros_before, 0);
  std::string description(name);
  size_t at = options->next;
  data.insert(data.end(), preset.begin(), preset.end());
  for (size_t f = preset.size(); f < layout.fields.size(); ++f, ++at) {
    if (at >= w.words.size()) {
      return errors::Fail(fmt::format("{}: missing {}", name, layout.fields[f]));
    }
    auto byte = ParseByte(w.words[at], layout.fields[f]);
    if (!byte) return errors::Fail(byte.error());
    data.push_back(*byte);
    description += fmt::format(" {}={}", layout.fields[f], *byte);
  }
  if (at >= w.words.size())
    return errors::Fail(fmt::format("{}: missing {}", name, layout.text_name));
  // Taken from the end of the word before it, so that inner blanks survive: in "special 0 0 my
  // file.wav" at is 3 and After(2) gives "my file.wav". at is never below 1, because the options
  // start at word 1.
  std::string_view text = w.After(at - 1);
  int length = CharacterCount(text) + layout.len_extra;
  // A length set with len= skips this check and goes out as given, even if it disagrees with the
  // text. DataLength in the header still counts the real bytes.
  if (!options->len && length > 255) {
    return errors::Fail(fmt::format("{}: {} too long for its length byte", name, layout.text_name));
  }
  uint8_t len = options->len.value_or(static_cast<uint8_t>(length));
  data.push_back(len);
  data.insert(data.end(), text.begin(), text.end());
  description += fmt::format(" len={} {}={}", len, layout.text_name, Quote(text));
  return Send{Frame(layout.id, std::move(data), options->src, options->dst), description};
}

errors::Result<Action> FixedCommand(const Words& w, std::string_view name, uint8_t id,
                                    std::vector<uint8_t> data) {
  auto options = ParseOptions(w);
  if (!options) return errors::Fail(options.error());
  if (options->next < w.words.size())
    return errors::Fail(fmt::format("{} takes no arguments", name));
  return Send{Frame(id, std::move(data), options->src, options->dst), std::string(name)};
}

errors::Result<Action> FrameCommand(const Words& w) {
  auto options = ParseOptions(w);
  if (!options) return errors::Fail(options.error());
  if (options->next >= w.words.size()) return errors::Fail("frame: missing message ID");
  auto id = ParseByte(w.words[options->next], "message ID");
  if (!id) return errors::Fail(id.error());
  // No digits after the ID give an empty vector, and so a frame of length 0.
  auto data = ParseHex(w.After(options->next));
  if (!data) return errors::Fail(data.error());
  auto bytes = Frame(*id, *data, options->src, options->dst);
  return Send{std::move(bytes), fmt::format("frame id=0x{:02X} len={}", *id, data->size())};
}

errors::Result<Action> WaitCommand(const Words& w) {
  if (w.words.size() != 2) return errors::Fail("wait takes one number of seconds");
  std::string text(w.words[1]);
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // !(seconds >= 0) also refuses NaN, which strtod accepts as "nan", and "inf" fails the limit of
  // one day. The test of end refuses trailing text, as in "5s".
  if (end != text.c_str() + text.size() || !(seconds >= 0) || seconds > 86400) {
    return errors::Fail(fmt::format("wait: bad number of seconds \"{}\"", text));
  }
  // Adding 0.5 before the cast cuts the fraction rounds to the nearest millisecond: 0.0006 s gives
  // 1.1 and so 1.
  return Wait{std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5))};
}

}  // namespace

errors::Result<std::vector<uint8_t>> ParseHex(std::string_view text) {
  std::vector<uint8_t> out;
  // The first digit of a pair, or -1 between bytes. Blanks are skipped even inside a pair, so "7
  // F" is the one byte 7 << 4 | 15 = 0x7F.
  int pending = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return errors::Fail(fmt::format("not a hex digit: '{}'", c));
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  if (pending >= 0) return errors::Fail("odd number of hex digits");
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because as negative chars the bytes from 0x80 up would pass the test c < 0x20 and
  // UTF-8 would be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Send ConsoleLine(std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back('\n');
  return Send{std::move(bytes), "line text=" + Quote(text)};
}

errors::Result<Action> ParseCommand(std::string_view line, Mode mode) {
  Words w(line);
  // Only the first word is tested, so a comment may be indented and a '#' further on is ordinary
  // text.
  if (w.words.empty() || w.words[0].starts_with("#")) return Nothing{};
  std::string_view name = w.words[0];

  if (name == "wait") return WaitCommand(w);
  if (name == "quit" || name == "exit") return Quit{};
  if (name == "pause" || name == "resume") {
    if (w.words.size() != 1) return errors::Fail(fmt::format("{} takes no arguments", name));
    if (name == "pause") return Pause{};
    return Resume{};
  }
  if (name == "frame") return FrameCommand(w);
  if (name == "raw") {
    auto bytes = ParseHex(line.substr(w.rest[0]));
    if (!bytes) return errors::Fail(bytes.error());
    return Send{*bytes, fmt::format("raw len={}", bytes->size())};
  }
  if (mode == Mode::kConsole) {
    // Drops the one blank after "line" and keeps any others as text. With no second word, rest[0]
    // + 1 can lie past the end of the line, where substr would throw.
    if (name == "line") return ConsoleLine(w.words.size() > 1 ? line.substr(w.rest[0] + 1) : "");
    return errors::Fail(fmt::format(
        "unknown console command \"{}\" (try line, raw, frame, wait, pause, resume, quit)", name));
  }

  // Replaced before the lookup, so that descriptions and errors carry the full name.
  if (name == "emg") name = "emergency";
  if (name == "self-check") name = "selfcheck";
  if (auto layout = Layouts().find(name); layout != Layouts().end()) {
    return TextCommand(w, name, layout->second, {});
  }
  if (auto action = AlarmActions().find(name); action != AlarmActions().end()) {
    Layout layout = Layouts().at("alarm");
    auto sent = TextCommand(w, name, layout, {action->second});
    // TextCommand describes just the fields it read from the line. Its description starts with
    // name, so the preset action goes in right behind: "listen-in len=4" becomes "listen-in
    // action=1 len=4".
    if (sent)
      std::get<Send>(*sent).description.insert(name.size(),
                                               fmt::format(" action={}", action->second));
    return sent;
  }
  if (name == "stop") return FixedCommand(w, "stop", 7, {0, 0, 0, 0});
  if (name == "reset-all") return FixedCommand(w, "reset-all", 11, {});
  return errors::Fail(fmt::format("unknown command \"{}\" (see --help)", name));
}

}  // namespace stcsim
