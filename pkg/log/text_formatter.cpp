/*
 * Turns an entry into one text line ending in a break. Format first moves aside the fields that
 * clash with fixed keys, then asks Colored which of two layouts to use: key=value pairs, or a
 * coloured head with padded message. Both layouts share FormatTime and the quoting rule of
 * AppendValue. The options stay as they are after construction; only the colour switch and the
 * answer about the terminal, asked once, change later.
 */
#include "pkg/log/text_formatter.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "pkg/log/quote.h"

namespace logging {
namespace {

using Clock = std::chrono::system_clock;

// Taken on first use; the constant below makes that first use happen while
// the program loads, before main and before any line is formatted.
Clock::time_point StartTime() {
  static const Clock::time_point start = Clock::now();
  return start;
}
[[maybe_unused]] const Clock::time_point kProcessStart = StartTime();

// ANSI foreground codes: 31 red, 33 yellow, 36 cyan, 37 white. A value outside the enum gets the
// colour of Info.
int LevelColor(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warn:
      return 33;
    case Level::Info:
      return 36;
    case Level::Debug:
    case Level::Trace:
      return 37;
  }
  return 36;
}

std::string UpperShortName(Level level) {
  std::string name(LevelName(level).substr(0, 4));
  // Works only for names in lower-case ASCII letters, which the first four of each level name must
  // be: "warning" becomes "WARN".
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// func and file are taken only when the entry has a caller; without one, fields of these names
// keep them.
bool IsFixedKey(const std::string& name, bool has_caller) {
  return name == "time" || name == "msg" || name == "level" ||
         (has_caller && (name == "func" || name == "file"));
}

// Fields that would clash with a fixed key move aside as "fields.<name>".
// Returns nullptr when none clashes, the usual case, to spare the copy.
std::unique_ptr<Fields> WithoutClashes(const Fields& fields, bool has_caller) {
  bool clash = false;
  for (const auto& field : fields) clash = clash || IsFixedKey(field.first, has_caller);
  if (!clash) return nullptr;
  auto out = std::make_unique<Fields>();
  for (const auto& [name, value] : fields) {
    (*out)[IsFixedKey(name, has_caller) ? "fields." + name : name] = value;
  }
  return out;
}

}  // namespace

Clock::time_point ProcessStart() {
  return StartTime();
}

std::string FormatTime(Clock::time_point t, TimeLayout layout) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Written digit by digit: this runs for every line.
  char buf[32];
  char* p = buf;
  // Fills the digits from the right and pads with zeros: put(7, 2) writes '7' and then '0' before
  // it, giving "07". Digits beyond the given count are cut off.
  auto put = [&p](int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += digits;
  };
  put(tm.tm_year + 1900, 4);
  *p++ = '-';
  put(tm.tm_mon + 1, 2);
  *p++ = '-';
  put(tm.tm_mday, 2);
  *p++ = layout == TimeLayout::kRfc3339 ? 'T' : ' ';
  put(tm.tm_hour, 2);
  *p++ = ':';
  put(tm.tm_min, 2);
  *p++ = ':';
  put(tm.tm_sec, 2);
  if (layout == TimeLayout::kRfc3339) {
    // Seconds east of UTC become minutes, and the sign is written apart from the digits: 19800
    // gives 330 and "+05:30", -18000 gives -300 and "-05:00".
    const long offset_min = tm.tm_gmtoff / 60;
    if (offset_min == 0) {
      *p++ = 'Z';
    } else {
      const int a = static_cast<int>(std::labs(offset_min));
      *p++ = offset_min < 0 ? '-' : '+';
      put(a / 60, 2);
      *p++ = ':';
      put(a % 60, 2);
    }
  }
  return std::string(buf, p);
}

TextFormatter::TextFormatter(TextFormatterOptions options)
    : options_(std::move(options)), disable_colors_(options_.disable_colors) {
  if (!options_.is_terminal) options_.is_terminal = [] { return ::isatty(STDERR_FILENO) == 1; };
  // The clock's epoch stands for "not set".
  if (options_.start == Clock::time_point{}) options_.start = StartTime();
}

bool TextFormatter::Colored() {
  // call_once lets several threads format their first lines at the same time: one asks, the others
  // wait for the answer. The switch is read anew for each line, and it wins over force_colors.
  std::call_once(terminal_once_, [this] { is_terminal_ = options_.is_terminal(); });
  return (options_.force_colors || is_terminal_) && !disable_colors_.load();
}

errors::Result<std::string> TextFormatter::Format(const Entry& entry) {
  // Must live as long as fields, which may refer into it.
  const auto renamed = WithoutClashes(entry.fields, entry.caller.has_value());
  const Fields& fields = renamed ? *renamed : entry.fields;
  std::string out;
  out.reserve(128 + entry.message.size());
  if (Colored()) {
    AppendColored(out, entry, fields);
  } else {
    AppendKeyValues(out, entry, fields);
  }
  out += '\n';
  return out;
}

void TextFormatter::AppendValue(std::string& out, std::string_view value) const {
  if (options_.force_quote || NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out += value;
  }
}

void TextFormatter::AppendKeyValues(std::string& out, const Entry& entry,
                                    const Fields& fields) const {
  auto pair = [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    AppendValue(out, value);
  };
  pair("time", FormatTime(entry.time, options_.time_layout));
  pair("level", LevelName(entry.level));
  if (!entry.message.empty()) pair("msg", entry.message);
  if (entry.caller) {
    // An entry can have a caller without a function name; then func is left out and file still
    // appears.
    if (!entry.caller->function.empty()) pair("func", entry.caller->function);
    pair("file", fmt::format("{}:{}", entry.caller->file, entry.caller->line));
  }
  for (const auto& [name, value] : fields) pair(name, value);
}

void TextFormatter::AppendColored(std::string& out, const Entry& entry,
                                  const Fields& fields) const {
  const int color = LevelColor(entry.level);
  std::string_view message = entry.message;
  // Just one break goes, so "a\n\n" still prints with a break inside the coloured line.
  if (message.ends_with('\n')) message.remove_suffix(1);

  std::string stamp;
  if (options_.full_timestamp) {
    stamp = FormatTime(entry.time, options_.time_layout);
  } else {
    // Whole seconds, cut and not rounded: 75.5 seconds after the start shows as 0075.
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(entry.time - options_.start);
    stamp = fmt::format("{:04d}", since.count());
  }
  std::string caller;
  if (entry.caller) {
    caller =
        fmt::format("{}:{} {}()", entry.caller->file, entry.caller->line, entry.caller->function);
  }
  out += fmt::format("\x1b[{}m{}\x1b[0m[{}]{} ", color, UpperShortName(entry.level), stamp, caller);
  out += message;
  // Counted in characters, not bytes, so that accented text lines up. "hello" is 5 wide and gets
  // 39 spaces; from 44 on there is no padding. The single space after it and the one before each
  // field make a gap of two.
  const size_t width = RuneCount(message);
  if (width < 44) out.append(44 - width, ' ');
  out += ' ';
  for (const auto& [name, value] : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, name);
    AppendValue(out, value);
  }
}

}  // namespace logging
