#include "tools/stcreplay/mysql.h"

#include <fmt/format.h>

#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

// A length-encoded integer at `at`; false when the packet is too short.
bool LenEnc(const std::string& p, size_t& at, uint64_t& v) {
  if (at >= p.size()) return false;
  const auto c = static_cast<uint8_t>(p[at++]);
  size_t n = c < 0xFB ? 0 : c == 0xFC ? 2 : c == 0xFD ? 3 : c == 0xFE ? 8 : 0;
  if (c == 0xFB || c == 0xFF) return false;  // NULL or not a number
  if (n == 0) {
    v = c;
    return true;
  }
  if (at + n > p.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(p[at + i])} << (8 * i);
  at += n;
  return true;
}

uint32_t Le32(const std::string& p, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < p.size(); ++i)
    v |= uint32_t{static_cast<uint8_t>(p[at + i])} << (8 * i);
  return v;
}

// A text row: each column a length-encoded string, or NULL.
std::string TextRow(const std::string& p) {
  std::string out;
  for (size_t at = 0; at < p.size();) {
    if (!out.empty()) out += " | ";
    if (static_cast<uint8_t>(p[at]) == 0xFB) {
      out += "NULL";
      ++at;
      continue;
    }
    uint64_t n = 0;
    if (!LenEnc(p, at, n) || n > p.size() - at) return "";
    out += p.substr(at, n);
    at += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> MysqlCutter::Feed(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> out;
  if (lost_) return out;
  held_.append(bytes.begin(), bytes.end());
  size_t at = 0;
  while (held_.size() - at >= 4) {
    const size_t len = static_cast<uint8_t>(held_[at]) | static_cast<uint8_t>(held_[at + 1]) << 8 |
                       static_cast<uint8_t>(held_[at + 2]) << 16;
    if (held_.size() - at - 4 < len) break;
    const auto seq = static_cast<uint8_t>(held_[at + 3]);
    const std::string p = held_.substr(at + 4, len);
    at += 4 + len;
    std::string text = from_client_ ? Client(p, seq) : Server(p, seq);
    if (!text.empty()) out.push_back(Printable(text));
  }
  held_.erase(0, at);
  return out;
}

std::string MysqlCutter::Client(const std::string& p, uint8_t seq) {
  if (!logged_in_ && seq >= 1) {
    // The handshake response: flags, size, charset, filler, then the user.
    logged_in_ = true;
    const size_t user = 32;
    std::string name = user < p.size() ? p.substr(user, p.find('\0', user) - user) : "";
    return fmt::format("Login user={} auth={}", name, kMasked);
  }
  if (p.empty()) return "";
  const std::string rest = p.substr(1);
  command_ = static_cast<uint8_t>(p[0]);
  ++commands_;
  switch (static_cast<uint8_t>(p[0])) {
    case 0x01:
      return "Quit";
    case 0x02:
      return "Use " + rest;
    case 0x03:
      return "Query " + rest;
    case 0x0E:
      return "Ping";
    case 0x16:
      return "Prepare " + rest;
    case 0x17:
      return fmt::format("Execute statement={} parameters={} bytes", Le32(p, 1),
                         p.size() > 10 ? p.size() - 10 : 0);
    case 0x19:
      return fmt::format("Close statement={}", Le32(p, 1));
    case 0x1A:
      return fmt::format("Reset statement={}", Le32(p, 1));
    default:
      return fmt::format("Command 0x{:02X} ({} bytes)", static_cast<uint8_t>(p[0]), p.size());
  }
}

std::string MysqlCutter::Server(const std::string& p, uint8_t seq) {
  if (p.empty()) return "";
  const auto first = static_cast<uint8_t>(p[0]);
  if (!logged_in_ && seq == 0 && first == 0x0A) {
    // The greeting: its version; the scramble (auth data) is left out.
    logged_in_ = true;
    return "Greeting version=" + p.substr(1, p.find('\0', 1) - 1);
  }
  const uint8_t command = client_ ? client_->command_ : 0;
  if (client_ && client_->commands_ != answered_) {
    answered_ = client_->commands_;
    eofs_ = 0;
    if (command == 0x16 && first == 0x00 && p.size() >= 9) {
      return fmt::format("Prepared statement={} columns={} parameters={}", Le32(p, 1),
                         static_cast<uint8_t>(p[5]) | static_cast<uint8_t>(p[6]) << 8,
                         static_cast<uint8_t>(p[7]) | static_cast<uint8_t>(p[8]) << 8);
    }
  }
  if (first == 0xFE && p.size() < 9) {
    ++eofs_;
    return "EOF";
  }
  // After an execute's columns, a row in the binary protocol.
  if (command == 0x17 && first == 0x00 && eofs_ >= 1) {
    return "Row (binary) " + p.substr(1);
  }
  if (first == 0xFF && p.size() >= 3) {
    const unsigned code = static_cast<uint8_t>(p[1]) | static_cast<uint8_t>(p[2]) << 8;
    std::string message = p.substr(3);
    if (message.starts_with('#') && message.size() >= 6) message = message.substr(6);
    return fmt::format("Error {}: {}", code, message);
  }
  if (first == 0x00 && p.size() >= 3) {
    size_t at = 1;
    uint64_t affected = 0, id = 0;
    if (LenEnc(p, at, affected) && LenEnc(p, at, id)) {
      return fmt::format("OK affected={} insert_id={}", affected, id);
    }
  }
  const std::string row = TextRow(p);
  // A column's definition: catalog "def", schema, table, its table, name.
  if (row.starts_with("def | ")) {
    std::vector<std::string> parts;
    for (size_t at = 0, bar; at <= row.size(); at = bar + 3) {
      bar = row.find(" | ", at);
      if (bar == std::string::npos) bar = row.size();
      parts.push_back(row.substr(at, bar - at));
    }
    if (parts.size() >= 5 && parts[2].empty()) return "Parameter";  // a prepared statement's ?
    if (parts.size() >= 5) return fmt::format("Column {}.{}.{}", parts[1], parts[2], parts[4]);
  }
  if (!row.empty()) return "Row " + row;
  return fmt::format("Data ({} bytes)", p.size());
}

}  // namespace stcreplay
