// LfsHook: a logger hook that routes entries by level to rotating log files
// or to writers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"
#include "pkg/rotate/rotating_writer.h"

namespace logging {

using LoggerMap = std::map<Level, std::shared_ptr<rotate::RotatingWriter>>;
using WriterMap = std::map<Level, std::shared_ptr<Writer>>;

// Any output NewHook does not take; kind names it in the error.
struct OtherOutput {
  std::string kind = "<nil>";
};

// A default path, a default writer, a LoggerMap or a WriterMap.
using HookOutput =
    std::variant<OtherOutput, std::string, std::shared_ptr<Writer>, LoggerMap, WriterMap>;

class LfsHook : public Hook {
 public:
  LfsHook() = default;

  // No formatter: the text format with colours off. A text formatter has its
  // colours switched off. Any other formatter is taken as it is.
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetDefaultPath(std::string path);
  void SetDefaultWriter(std::shared_ptr<Writer> writer);
  // The rotation settings of the writers made for the default path, one per
  // entry (the file name is the default path's).
  void SetRotation(rotate::Settings settings);
  // Told of each line a file did not take (under the hook's lock: it must
  // only count).
  void SetWriteFailed(std::function<void()> on_failure);

  // Writers win over files: a hook with writers never writes files.
  errors::Status Fire(const Entry& entry) override;
  // All seven levels, whatever the hook holds.
  std::vector<Level> Levels() const override;

 private:
  friend errors::Result<std::shared_ptr<LfsHook>> NewHook(HookOutput output,
                                                          std::shared_ptr<Formatter> formatter);

  errors::Status ioWrite(const Entry& entry);
  errors::Status fileWrite(const Entry& entry);
  errors::Result<std::string> format(const Entry& entry);

  std::optional<LoggerMap> loggers;
  std::optional<WriterMap> writers;
  std::mutex lock;  // held for the whole of every Fire
  std::shared_ptr<Formatter> formatter;
  std::string defaultPath;
  std::shared_ptr<Writer> defaultWriter;
  bool hasDefaultPath = false;
  bool hasDefaultWriter = false;
  rotate::Settings rotation;
  std::function<void()> onWriteFailed;
};

// Fails with "unsupported level map type: <kind>" for an OtherOutput.
errors::Result<std::shared_ptr<LfsHook>> NewHook(HookOutput output,
                                                 std::shared_ptr<Formatter> formatter);

}  // namespace logging
