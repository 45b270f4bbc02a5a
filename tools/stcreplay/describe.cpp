/*
 * Turns one captured record into its text forms. Title and Fields do the groundwork: Bytes and
 * Normal are built from Fields, and Line starts from Title and falls back on Fields when the
 * message may hide a secret. Masking is decided here too, by MayHideSecret for a whole message and
 * by IsSecret for a single header, so a new output form should go through Fields or repeat both
 * checks. The record's flags are tested before its message is read: a gap first, then the
 * protocol, then the greeting.
 */
#include "tools/stcreplay/describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "common/stc/frame_print.h"
#include "common/stc/message_id.h"
#include "tools/stcsim/commands.h"
#include "tools/stcsim/describe.h"

namespace stcreplay {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only `a` is folded, so `lower` must already be in lower case or nothing with a capital in it
// will match.
bool EqualsNoCase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == y; });
}

// Compares whole names in any case: "SECRET" is masked, while a bent name such as "Secre" is not
// caught here and relies on MayHideSecret.
bool IsSecret(std::string_view name) {
  return EqualsNoCase(name, "secret") || EqualsNoCase(name, "key");
}

// The leading letters of a value, in lower case: "login" for "Login\rX...".
std::string LeadingWord(std::string_view value) {
  size_t n = 0;
  while (n < value.size() && std::isalpha(static_cast<unsigned char>(value[n]))) ++n;
  return Lower(value.substr(0, n));
}

// A message that carries a secret or may hide one: a Login or Challenge,
// however bent the rest of it is, and what is no action, response or event
// at all (a corrupted capture can cut a Login in two). Only its known plain
// fields are shown.
bool MayHideSecret(const ami::Message& m) {
  if (m.Has("Action")) {
    const std::string word = LeadingWord(m.Get("Action"));
    return word == "login" || word == "challenge";
  }
  return !m.Has("Response") && !m.Has("Event");
}

// The headers whose values may appear, cut by PlainPart, in a message that may hide a secret. Any
// name not listed has its value masked in full, so adding one here exposes it.
bool IsPlainField(std::string_view name) {
  for (const char* plain : {"action", "actionid", "username", "authtype", "events"}) {
    if (EqualsNoCase(name, plain)) return true;
  }
  return false;
}

// A plain field's value up to the first byte no user name, ActionID or
// action holds: what follows may be a secret folded in by a lost line end.
std::string PlainPart(std::string_view value) {
  size_t n = 0;
  auto plain = [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ',';
  };
  while (n < value.size() && plain(static_cast<unsigned char>(value[n]))) ++n;
  // "bob" comes back whole, and "bob\rSecret: x" stops at the carriage return and gives
  // "bob********". An empty value stays empty, without the mask.
  return n == value.size() ? std::string(value) : std::string(value.substr(0, n)) + kMasked;
}

// A header name as shown beside a masked value: bent names that are only
// letters stay readable, anything else may be part of the secret.
std::string ShownName(std::string_view name) {
  // "Usrname" stays readable, but "Key: abc" has a colon and a space in it and is replaced by the
  // mask. An empty name is masked as well, since all_of alone would accept it.
  const bool letters = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalpha(c);
  });
  return letters ? std::string(name) : kMasked;
}

std::string FrameName(uint8_t id) {
  switch (id) {
    case stc::kStationAnn:
      return "station-ann";
    case stc::kSpecialAnn:
      return "special-ann";
    case stc::kEmgMsg:
      return "emergency-msg";
    case stc::kAnnStop:
      return "ann-stop";
    case stc::kDcsAnn:
      return "dcs-ann";
    case stc::kSelfCheck:
      return "self-check";
    case stc::kAlarmHandle:
      return "alarm-handle";
    case stc::kAlarmResetAll:
      return "alarm-reset-all";
    case stc::kGatewayHeartbeat:
      return "heartbeat";
    case stc::kAlarmStatus:
      return "alarm-status";
    default:
      // An id without a name still gets a distinct title, two hex digits wide: 10 gives
      // "frame-0x0A".
      return fmt::format("frame-0x{:02X}", id);
  }
}

// The simulator's account of a piece, without its "recv " and its bytes.
std::string PieceText(const stcsim::Piece& piece) {
  // Three cuts in order: the leading "recv ", the " bytes=" part up to the next space or the end,
  // and the word "frame", which gives way to the frame's name. For a heartbeat frame, "recv frame
  // counter=1 bytes=7F8E" becomes "frame counter=1" and then "heartbeat counter=1". The last test
  // relies on "recv " being gone already.
  std::string text = stcsim::Describe(piece);
  if (text.starts_with("recv ")) text.erase(0, 5);
  if (size_t at = text.find(" bytes="); at != std::string::npos) {
    size_t end = text.find(' ', at + 1);
    text.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  if (piece.kind == stcsim::Piece::kFrame && text.starts_with("frame ")) {
    text = FrameName(piece.frame.MessageID) + text.substr(5);
  }
  return text;
}

// An event is an event even when it carries Response: too, as
// OriginateResponse does.
std::string Kind(const ami::Message& m) {
  // The word returned is also the name of the header it was found by: Title reads its value with
  // Get(kind), and Line and Normal use it to leave that header out of the list.
  if (m.Has("Action")) return "Action";
  if (m.Has("Event")) return "Event";
  if (m.Has("Response")) return "Response";
  return "Message";
}

}  // namespace

// Folds the whole value, unlike LeadingWord: a damaged "Login\rX" is not "login" here, so
// NoteLogin takes no user from it.
std::string ActionName(const ami::Message& m) {
  std::string name(m.Get("Action"));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::string Title(const Record& r) {
  // Tested before the protocol, so a gap on any link has this title; the timeline page picks its
  // gap marker by the exact word.
  if (r.gap) return "Gap";
  // The statement's first word: "SELECT a FROM b" gives "SQL SELECT". Without a space find returns
  // npos and the whole text is taken.
  if (r.proto == Proto::kDb) return "SQL " + r.text.substr(0, r.text.find(' '));
  // Other pieces of the console link fall through to the frame and warning cases below.
  if (r.proto == Proto::kConsole) {  // the console link's own: its heartbeat, text lines
    if (r.piece.kind == stcsim::Piece::kFrame && r.piece.frame.MessageID == stc::kConsoleHeartbeat)
      return "console-heartbeat";
    if (r.piece.kind == stcsim::Piece::kText)
      return "line " + Printable(std::string(r.piece.bytes.begin(), r.piece.bytes.end()));
  }
  if (r.proto != Proto::kAmi) {
    if (r.piece.kind == stcsim::Piece::kFrame) return FrameName(r.piece.frame.MessageID);
    if (r.piece.kind == stcsim::Piece::kText) {
      return Printable(std::string(r.piece.bytes.begin(), r.piece.bytes.end()));
    }
    const std::string text = PieceText(r.piece);  // "warn garbage ..."
    // Skips the five characters of "warn " and takes the next word, here "garbage". With no
    // further space the length is still huge after the subtraction, and substr stops at the end of
    // the text.
    return text.substr(5, text.find(' ', 5) - 5);
  }
  if (r.greeting) return "Greeting";
  std::string kind = Kind(r.ami);
  if (kind == "Message") return kind;
  // The action's own value can have a secret run into it by a lost line end, so it is cut like any
  // plain field.
  if (MayHideSecret(r.ami)) return fmt::format("{} {}", kind, PlainPart(r.ami.Get(kind)));
  return fmt::format("{} {}", kind, r.ami.Get(kind));
}

std::vector<std::pair<std::string, std::string>> Fields(const Record& r) {
  std::vector<std::pair<std::string, std::string>> out;
  if (r.proto == Proto::kDb && !r.gap) {
    out.emplace_back("database", r.text);
    return out;
  }
  if (r.gap) {
    out.emplace_back("missed", fmt::format("{} bytes the capture missed; read on from the next "
                                           "message",
                                           r.gap_bytes));
    return out;
  }
  if (r.proto != Proto::kAmi) {
    if (r.piece.kind == stcsim::Piece::kFrame) {
      const auto& f = r.piece.frame;
      out.emplace_back("message", FrameName(f.MessageID));
      out.emplace_back("source", std::to_string(f.SourceID));
      out.emplace_back("destination", std::to_string(f.DestinationID));
      out.emplace_back("data", stc::HexUpper(f.Data));
      out.emplace_back("decoded", PieceText(r.piece));
    } else {
      out.emplace_back("piece", PieceText(r.piece));
    }
    return out;
  }
  if (r.greeting) {
    out.emplace_back("greeting", r.text);
    return out;
  }
  if (MayHideSecret(r.ami)) {
    r.ami.ForEachHeader([&](std::string_view name, std::string_view value) {
      if (IsPlainField(name)) {
        out.emplace_back(std::string(name), PlainPart(value));
      } else {
        // The header keeps its place in the list although its value is masked, so a reader still
        // sees how many headers came.
        out.emplace_back(ShownName(name), kMasked);
      }
    });
    return out;
  }
  r.ami.ForEachHeader([&](std::string_view name, std::string_view value) {
    // An ordinary message masks by header name alone. Line repeats this rule without building the
    // list, so the two must change together.
    out.emplace_back(std::string(name), IsSecret(name) ? kMasked : std::string(value));
  });
  return out;
}

std::string Bytes(const Record& r) {
  if (r.gap) return fmt::format("({} bytes the capture missed)", r.gap_bytes);
  if (r.proto == Proto::kDb) return r.text;
  if (r.proto != Proto::kAmi) return stc::HexUpper(r.piece.bytes);
  if (r.greeting) return r.text + "\\r\\n";
  std::string out;
  // Going through Fields brings its masking along; reading r.ami directly here would show secrets.
  for (const auto& [name, value] : Fields(r)) {
    size_t start = 0;
    for (;;) {  // a repeated header holds its values joined by "\n"
      size_t nl = value.find('\n', start);
      // Each line ends in the four visible characters \r\n and then a real line break. "Variable"
      // with the value "a=1\nb=2" gives two "Variable: " lines. On the last part nl is npos and
      // substr stops at the value's end.
      out += fmt::format("{}: {}\\r\\n\n", name, value.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out + "\\r\\n";
}

// Unlike Bytes, this writes real CR and LF and masks nothing, so its result belongs on the wire
// and not in any display. The empty line at the end closes the AMI message.
std::string Render(const ami::Message& m) {
  std::string out;
  ForEachHeaderLine(m, [&](std::string_view name, std::string_view line) {
    out += fmt::format("{}: {}\r\n", name, line);
  });
  return out + "\r\n";
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Bytes from 0x80 up are copied, which keeps UTF-8 text readable. An escape byte before "[2J"
    // comes out as "\x1B[2J" in plain characters.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Printable(text) appended; most text needs no escape and is copied whole.
void AppendPrintable(std::string& out, std::string_view text) {
  if (std::none_of(text.begin(), text.end(),
                   [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    out += text;
    return;
  }
  out += Printable(text);
}

void AppendValue(std::string& out, std::string_view value) {
  // Quotes a value holding a space, control byte, quote or backslash, so the name=value pairs on a
  // line can be told apart. An empty value is not quoted and leaves "name=".
  if (std::any_of(value.begin(), value.end(),
                  [](unsigned char c) { return c <= ' ' || c == '"' || c == '\\' || c == 0x7F; })) {
    out += stcsim::Quote(std::string(value));
  } else {
    out += value;
  }
}

}  // namespace

// show's line of every message of a long capture: built in one string,
// without the field list, when nothing in the message may hide a secret.
std::string Line(const Record& r, const Stream& s) {
  std::string text;
  text.reserve(256);
  const char* peer = r.proto == Proto::kAmi   ? "PBX"
                     : r.proto == Proto::kStc ? "STC"
                     : r.proto == Proto::kDb  ? "MariaDB"
                                              : "console";
  fmt::format_to(std::back_inserter(text), "{:10.3f} #{} {} ", r.time, s.id,
                 r.proto == Proto::kAmi   ? "AMI"
                 : r.proto == Proto::kStc ? "STC"
                 : r.proto == Proto::kDb  ? "SQL"
                                          : "CON");
  if (r.dir == Dir::kFromDaemon) {
    fmt::format_to(std::back_inserter(text), "{}->{}", s.daemon, peer);
  } else {
    fmt::format_to(std::back_inserter(text), "{}->{}", peer, s.daemon);
  }
  if (r.gap) {
    fmt::format_to(std::back_inserter(text),
                   " GAP: {} bytes the capture missed; read on from the next message", r.gap_bytes);
    return text;
  }
  if (r.proto == Proto::kDb) return text + " " + r.text;
  if (r.proto != Proto::kAmi) {
    fmt::format_to(std::back_inserter(text), " {} bytes={}", PieceText(r.piece),
                   stc::HexUpper(r.piece.bytes));
    return text;
  }
  if (r.greeting) return text + " Greeting " + stcsim::Quote(r.text);
  text += ' ';
  AppendPrintable(text, Title(r));
  const std::string kind = Kind(r.ami);
  if (MayHideSecret(r.ami)) {
    for (const auto& [name, value] : Fields(r)) {
      // Title has already shown this header's value.
      if (name == kind) continue;
      text += ' ';
      AppendPrintable(text, name);
      text += '=';
      AppendValue(text, value);
    }
    return text;
  }
  r.ami.ForEachHeader([&](std::string_view name, std::string_view value) {
    if (name == kind) return;
    text += ' ';
    AppendPrintable(text, name);
    text += '=';
    // Both branches are views, so an ordinary value is appended without a temporary copy.
    AppendValue(text, IsSecret(name) ? std::string_view(kMasked) : value);
  });
  return text;
}

std::string Normal(const Record& r) {
  if (r.gap) return "gap";
  if (r.proto == Proto::kDb) return r.text;
  // Heartbeats shrink to one word because their counters differ from run to run; other frames keep
  // their decoded fields.
  if (r.proto != Proto::kAmi) return IsHeartbeat(r) ? "heartbeat" : PieceText(r.piece);
  if (r.greeting) return "Greeting";
  std::string text = Title(r);
  for (const auto& [name, value] : Fields(r)) {
    // These three are compared with exact case, so "actionid" would stay in the text and count as
    // a difference.
    if (name == Kind(r.ami) || name == "ActionID" || name == "Timestamp") continue;
    text += " " + Printable(name) + "=" + value;
  }
  return text;
}

// The id must fit the link: a gateway heartbeat id on the console link, or the reverse, is not a
// heartbeat.
bool IsHeartbeat(const Record& r) {
  if (r.piece.kind != stcsim::Piece::kFrame) return false;
  if (r.proto == Proto::kConsole) return r.piece.frame.MessageID == stc::kConsoleHeartbeat;
  return r.proto == Proto::kStc && r.piece.frame.MessageID == stc::kGatewayHeartbeat;
}

bool IsKeepAlive(const Record& r) {
  if (r.proto != Proto::kAmi) return IsHeartbeat(r);
  // The answer is known by its "Ping: Pong" header, so no request has to be matched to it by
  // ActionID.
  return ActionName(r.ami) == "ping" || r.ami.Get("Ping") == "Pong";
}

}  // namespace stcreplay
