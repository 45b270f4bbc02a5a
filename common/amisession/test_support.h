// Helpers for the tests of the AMI handlers and actions: capture of the
// shared logger's entries, and the captured PBX event streams.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"

namespace amisession::testing {

struct LogLine {
  logging::Level level;
  std::string message;

  bool operator==(const LogLine&) const = default;
};

// A log entry with whether it was made through the entry template (it then
// carries appname) or through the bare logger.
struct LogEntry {
  logging::Level level;
  std::string message;
  bool appname;

  bool operator==(const LogEntry&) const = default;
};

// Records every entry of the shared logger while it lives (one capture at a
// time) and keeps the logger's own output quiet.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<LogEntry> Entries() const;
  size_t Count(const LogLine& line) const;
  // Waits until `done` holds for the lines so far; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<LogLine>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForCount(const LogLine& line, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
};

// The events of a captured PBX stream (tests/fixtures/ami/<name>), parsed
// as the AMI client delivers them; nullopt when the fixtures are absent.
std::optional<std::vector<ami::Message>> FixtureEvents(std::string_view name);

// The messages of a captured stream, parsed as the AMI client parses them.
std::vector<ami::Message> ParseEvents(std::string_view text);

// A Sender that records every action and answers with `answer` (by default
// an empty Success response).
class FakeSender : public ami::Sender {
 public:
  using Answer = std::function<errors::Result<ami::Reply>(const ami::Message& action)>;

  explicit FakeSender(Answer answer = nullptr);
  FakeSender(const FakeSender&) = delete;
  FakeSender& operator=(const FakeSender&) = delete;

  errors::Result<ami::Reply> Send(const ami::Message& action) override;
  std::vector<ami::Message> Sent() const;

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<ami::Message> sent_;
};

// A header map without its order, for comparing actions.
std::map<std::string, std::string> Headers(const ami::Message& message);

}  // namespace amisession::testing
