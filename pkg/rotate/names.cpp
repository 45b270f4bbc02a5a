/*
 * Builds the names of rotated copies and reads their time stamps back, without touching the file
 * system. BackupName puts a UTC stamp between the stem and extension that SplitName finds;
 * StampFromBackupName strips the same parts off and gives the middle to ParseStamp. The format
 * text, kStampLength and the fixed positions in ParseStamp describe one layout and must change
 * together, or copies are no longer recognised.
 */
#include "pkg/rotate/names.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace rotate {
namespace {

using Clock = std::chrono::system_clock;

// The time stamp in copy names: 2006-01-02T15-04-05.000
constexpr size_t kStampLength = 23;

// The caller makes sure that pos + len lies within s. Only digits pass, so a sign or space fails.
bool ReadNumber(std::string_view s, size_t pos, size_t len, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) {
  // 2024 and 2000 are leap years, 1900 is not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

std::optional<Clock::time_point> ParseStamp(std::string_view s) {
  // The exact length comes first, since the fixed positions read below rely on it.
  if (s.size() != kStampLength) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.')
    return std::nullopt;
  int y, mo, d, h, mi, sec, ms;
  if (!ReadNumber(s, 0, 4, y) || !ReadNumber(s, 5, 2, mo) || !ReadNumber(s, 8, 2, d) ||
      !ReadNumber(s, 11, 2, h) || !ReadNumber(s, 14, 2, mi) || !ReadNumber(s, 17, 2, sec) ||
      !ReadNumber(s, 20, 3, ms))
    return std::nullopt;
  // The month is checked before DaysIn is called, because that indexes its table with month - 1.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                         std::chrono::day(d)};
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) + std::chrono::milliseconds(ms);
}

}  // namespace

FileParts SplitName(std::string_view filename) {
  FileParts parts;
  const size_t slash = filename.rfind('/');
  std::string_view base = filename;
  if (slash == std::string_view::npos) {
    parts.dir.assign(1, '.');
  } else {
    parts.dir = std::string(filename.substr(0, slash == 0 ? 1 : slash));  // "/x.log": dir "/"
    base = filename.substr(slash + 1);
  }
  // Searches the base name alone, so the full stop in "my.dir/noext" starts no extension. A base
  // of ".log" gives an empty stem and ext ".log".
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    parts.stem = std::string(base);
  } else {
    parts.stem = std::string(base.substr(0, dot));
    parts.ext = std::string(base.substr(dot));
  }
  return parts;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  // Keeps the root folder from giving "//x.log".
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

std::string BackupName(std::string_view filename, Clock::time_point now) {
  const FileParts parts = SplitName(filename);
  // floor rounds down even for times before 1970, where a plain cast would round towards zero; the
  // time of day below is therefore never negative.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{ms - day};
  const std::string stamp = fmt::format(
      "{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
      clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
  return JoinPath(parts.dir, parts.stem + "-" + stamp + parts.ext);
}

std::optional<Clock::time_point> StampFromBackupName(std::string_view name, const FileParts& file) {
  const std::string prefix = file.stem + "-";
  // Without this, a name shorter than both parts together could make the length below wrap round.
  // "info-.log" just passes, with 5 + 4 characters, and leaves an empty stamp that ParseStamp
  // refuses.
  if (name.size() < prefix.size() + file.ext.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(file.ext)) return std::nullopt;
  return ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - file.ext.size()));
}

std::string DefaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return JoinPath(dir, std::string(program_invocation_short_name) + ".log");
}

}  // namespace rotate
