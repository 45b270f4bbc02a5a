/*
 * Decides which AMI events become reports and how two reports of one extension merge. ReportOf
 * chooses by event name and fields, then Checked refuses a number that is not text. An unwanted
 * event gives an empty optional, a bad number an error. Only ExtensionStatus fills `row`; Fold
 * relies on call events leaving it empty.
 */
#include "gateway/report/reported_events.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "gateway/actions/numbers.h"

namespace gateway::report {
namespace {

// The call events: the number they report and the word they report it with.
struct CallEvent {
  std::string_view name;
  std::string_view status;
};
constexpr std::array<CallEvent, 4> kCallEvents = {{{"DialBegin", "dial"},
                                                   {"DialEnd", "Idle"},
                                                   {"QueueCallerJoin", "queue"},
                                                   {"BridgeEnter", "connect"}}};

// Whether the bytes are well-formed UTF-8 (no overlong form, no surrogate,
// nothing past U+10FFFF) without a NUL.
bool IsText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t code = 0;
    // The smallest code point that needs this length, to catch overlong forms: C0 AF decodes to
    // 0x2F, below 0x80, and is refused.
    uint32_t least = 0;
    if ((b & 0xE0) == 0xC0) {
      more = 1, code = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2, code = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      more = 3, code = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // The lead byte counts in what remains, so a cut sequence stops here before s[i + k] reads
    // past the end: E2 82 leaves 2 bytes with `more` = 2.
    if (s.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

errors::Result<std::optional<Report>> Checked(std::string_view event, std::string_view header,
                                              Report report) {
  if (!IsText(report.exten)) {
    return errors::Fail(
        fmt::format("{} event ignored: its {} is not UTF-8 text without NUL", event, header));
  }
  return report;
}

}  // namespace

errors::Result<std::optional<Report>> ReportOf(const ami::Message& event) {
  const std::string_view name = event.Get("Event");
  if (name == "ExtensionStatus") {
    const std::string_view text = event.Get("StatusText");
    if (text != "Idle" && text != "Unavailable") return std::nullopt;
    return Checked(name, "Exten",
                   {std::string(event.Get("Exten")), std::string(text), std::string(text)});
  }
  for (const CallEvent& call : kCallEvents) {
    if (name != call.name) continue;
    const std::string_view caller = event.Get("CallerIDNum");
    // Comes before the text check, so a malformed number that is no PAIU is ignored without an
    // error.
    if (!actions::IsPAIU(caller)) return std::nullopt;
    // Only a PAIU's call to an intercom panel is reported as dialling.
    if (name == "DialBegin" && !actions::IsICP(event.Get("DestCallerIDNum"))) return std::nullopt;
    return Checked(name, "CallerIDNum", {std::string(caller), std::string(call.status), {}});
  }
  return std::nullopt;
}

void Fold(Report& waiting, Report&& newer) {
  // A field the newer report lacks keeps its waiting value: "Unavailable" in both fields, followed
  // by a "dial" call event, gives status "dial" and row "Unavailable".
  if (newer.status) waiting.status = std::move(newer.status);
  if (newer.row) waiting.row = std::move(newer.row);
}

}  // namespace gateway::report
