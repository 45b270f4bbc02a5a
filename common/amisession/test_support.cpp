/*
 * Captures what the tested code logs, turns raw AMI text into messages and stands in for the PBX
 * sender. The first LogCapture attaches one hook to the process-wide logger; later ones only
 * switch that hook on and off, so captures share one set of lines, and a second live one would
 * wipe the first's. Entries arrive through Fire, which stores them under a mutex and wakes
 * waiters, and the LogCapture methods read copies back. FakeSender is independent of this, with
 * its own lock and list.
 */
#include "common/amisession/test_support.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/amisession/client_slot.h"
#include "pkg/ami/parser.h"

namespace amisession::testing {
namespace {

// The one hook on the shared logger; it feeds whichever capture is active.
class CaptureHook : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    return {std::begin(logging::kAllLevels), std::end(logging::kAllLevels)};
  }

  errors::Status Fire(const logging::Entry& entry) override {
    {
      std::lock_guard lock(mu_);
      // Entries logged between two captures are dropped, so they cannot turn up in the next test's
      // lines.
      if (active_) {
        lines_.push_back({entry.level, entry.message});
        entries_.push_back({entry.level, entry.message, entry.fields.contains("appname")});
      }
    }
    changed_.notify_all();
    return {};
  }

  void Start() {
    std::lock_guard lock(mu_);
    active_ = true;
    lines_.clear();
    entries_.clear();
  }

  void Stop() {
    std::lock_guard lock(mu_);
    active_ = false;
    lines_.clear();
    entries_.clear();
  }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Lines already captured are tested before any waiting. `done` runs with mu_ held, so it must
  // use the vector it is given: calling Lines() or Count() from it would lock the same mutex
  // twice.
  bool WaitFor(const std::function<bool(const std::vector<LogLine>&)>& done,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool active_ = false;
  std::vector<LogLine> lines_;
  std::vector<LogEntry> entries_;
};

class NullWriter : public logging::Writer {
 public:
  errors::Status Write(std::string_view) override { return {}; }
};

CaptureHook& Hook() {
  // The static initializer runs once even when threads race here, so the logger gets a single hook
  // and no entry is recorded twice.
  static CaptureHook* hook = [] {
    auto shared = std::make_shared<CaptureHook>();
    logging::Logger& logger = logging::ProcessLogger().Bare();
    logger.SetOutput(std::make_shared<NullWriter>());
    logger.AddHook(shared);
    // The logger holds it for the rest of the process.
    return shared.get();
  }();
  return *hook;
}

}  // namespace

LogCapture::LogCapture() {
  Hook().Start();
}
LogCapture::~LogCapture() {
  Hook().Stop();
}

std::vector<LogLine> LogCapture::Lines() const {
  return Hook().Lines();
}

std::vector<LogEntry> LogCapture::Entries() const {
  return Hook().Entries();
}

size_t LogCapture::Count(const LogLine& line) const {
  auto lines = Lines();
  return std::count(lines.begin(), lines.end(), line);
}

bool LogCapture::WaitFor(const std::function<bool(const std::vector<LogLine>&)>& done,
                         std::chrono::milliseconds timeout) const {
  return Hook().WaitFor(done, timeout);
}

bool LogCapture::WaitForCount(const LogLine& line, size_t count,
                              std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<LogLine>& lines) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
      },
      timeout);
}

std::vector<ami::Message> ParseEvents(std::string_view text) {
  ami::Parser parser(text.size() + 1);
  parser.Feed(text);
  std::vector<ami::Message> events;
  // value_or(false) makes a parse error end the loop just as running out of messages does, so the
  // caller gets the events read before it and no error.
  ami::Message event;
  while (parser.Next(event).value_or(false)) events.push_back(event);
  // The stream may end without the blank line of its last message.
  parser.Feed("\r\n");
  if (parser.Next(event).value_or(false)) events.push_back(event);
  return events;
}

std::optional<std::vector<ami::Message>> FixtureEvents(std::string_view name) {
  const char* source = std::getenv("SOURCE_DIR");
  std::string path = std::string(source ? source : ".") + "/tests/fixtures/ami/";
  path += name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  return ParseEvents(content.str());
}

FakeSender::FakeSender(Answer answer) : answer_(std::move(answer)) {}

errors::Result<ami::Reply> FakeSender::Send(const ami::Message& action) {
  {
    std::lock_guard lock(mu_);
    sent_.push_back(action);
  }
  // The lock is already released here, so an answer function may call Sent() and will find the
  // current action in it.
  if (answer_) return answer_(action);
  return ami::Reply{.response = {{"Response", "Success"}}, .events = {}};
}

std::vector<ami::Message> FakeSender::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::map<std::string, std::string> Headers(const ami::Message& message) {
  std::map<std::string, std::string> out;
  // emplace keeps the first value of a repeated header: Variable: a then Variable: b leaves a.
  for (const auto& [name, value] : message) out.emplace(name, value);
  return out;
}

}  // namespace amisession::testing
