#include "tools/stcreplay/table.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "common/stc/message_id.h"
#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

bool IsNumber(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The extension of a channel pattern or name: "/^(PJ)?SIP\/2401-.*$/" or
// "PJSIP/2401-00000001" give 2401.
std::string ChannelExten(std::string_view channel) {
  size_t at = channel.find("SIP");
  if (at == std::string_view::npos) return "";
  at += 3;
  while (at < channel.size() && (channel[at] == '\\' || channel[at] == '/')) ++at;
  size_t end = at;
  while (end < channel.size() && std::isdigit(static_cast<unsigned char>(channel[end]))) ++end;
  return std::string(channel.substr(at, end - at));
}

}  // namespace

Rows ImpliedRows(const Capture& capture) {
  Rows rows;
  auto put = [&](const std::string& exten, const char* type) {
    if (!IsNumber(exten)) return;
    auto& row = rows[exten];
    if (row.exttype.empty()) {
      row.exten = exten;
      row.exttype = type;
      row.status = "Idle";
    }
  };
  std::vector<std::string> recent;  // extensions of AMI events, newest last
  double stop_at = -1e9, reset_at = -1e9;
  for (const Record& r : capture.records) {
    if (r.proto == Proto::kStc && r.piece.kind == stcsim::Piece::kFrame) {
      const auto& f = r.piece.frame;
      if (r.dir == Dir::kToDaemon && f.MessageID == stc::kAnnStop) stop_at = r.time;
      if (r.dir == Dir::kToDaemon && f.MessageID == stc::kAlarmResetAll) reset_at = r.time;
      if (r.dir == Dir::kFromDaemon && f.MessageID == stc::kAlarmStatus && f.Data.size() >= 2) {
        // The frame names the extension by its fourth and third digits.
        for (auto e = recent.rbegin(); e != recent.rend(); ++e) {
          if (e->size() >= 4 && (*e)[3] == f.Data[0] && (*e)[2] == f.Data[1]) {
            put(*e, "PAIU");
            break;
          }
        }
      }
      continue;
    }
    if (r.proto != Proto::kAmi) continue;
    if (r.dir == Dir::kToDaemon && r.ami.Has("Event")) {
      for (const char* h : {"CallerIDNum", "Exten"}) {
        std::string v(r.ami.Get(h));
        if (IsNumber(v)) recent.push_back(v);
      }
      continue;
    }
    if (r.dir == Dir::kFromDaemon && ActionName(r.ami) == "hangup") {
      std::string exten = ChannelExten(r.ami.Get("Channel"));
      if (r.time - reset_at < 2)
        put(exten, "PAIU");
      else if (r.time - stop_at < 2)
        put(exten, "PACU");
    }
  }
  // What a PAIU dialled is the intercom panel.
  for (const Record& r : capture.records) {
    if (r.proto == Proto::kAmi && r.ami.Get("Event") == "DialBegin" &&
        rows.contains(std::string(r.ami.Get("CallerIDNum"))) &&
        rows[std::string(r.ami.Get("CallerIDNum"))].exttype == "PAIU") {
      put(std::string(r.ami.Get("DestCallerIDNum")), "ICP");
    }
  }
  return rows;
}

errors::Result<std::unique_ptr<Table>> Table::Open(const std::string& socket) {
  sqlx::Dsn dsn;
  dsn.user = "root";
  dsn.network = "unix";
  dsn.socket = socket;
  dsn.database = "pbx";
  auto c = sqlx::Connection::Open(dsn, {});
  if (!c) return errors::Unexpected(c.error());
  return std::unique_ptr<Table>(new Table(std::move(*c)));
}

errors::Status Table::Replace(const Rows& rows) {
  if (auto r = connection_->Exec("DELETE FROM t_extension", {}); !r)
    return errors::Unexpected(r.error());
  for (const auto& [exten, row] : rows) {
    auto r = connection_->Exec(
        "INSERT INTO t_extension (exten, exttype, patype, special, status) VALUES (?, ?, ?, ?, ?)",
        {row.exten, row.exttype, row.patype, row.special, row.status});
    if (!r) return errors::Unexpected(r.error());
  }
  return {};
}

errors::Result<Rows> Table::Read() {
  static const std::array<sqlx::ColumnSpec, 5> columns{{{"exten", sqlx::Kind::Text},
                                                        {"exttype", sqlx::Kind::Text},
                                                        {"patype", sqlx::Kind::Text},
                                                        {"special", sqlx::Kind::Number},
                                                        {"status", sqlx::Kind::Text}}};
  Rows rows;
  auto st = connection_->Query(
      "SELECT exten, exttype, patype, special, status FROM t_extension", {}, columns,
      [&](std::vector<sqlx::Value>& v) {
        Row row{v[0].text(), v[1].text(), v[2].text(), v[4].text(), v[3].number()};
        rows[row.exten] = row;
      });
  if (!st) return errors::Unexpected(st.error());
  return rows;
}

std::string RowText(const Row& row) {
  return fmt::format("{} {} patype={} special={} status={}", row.exten, row.exttype,
                     row.patype.empty() ? "\"\"" : row.patype, row.special,
                     row.status.empty() ? "\"\"" : row.status);
}

}  // namespace stcreplay
