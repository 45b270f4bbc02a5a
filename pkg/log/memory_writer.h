// A writer that keeps what it is given, for tests that read log lines back.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/logger.h"
#include "pkg/log/text_formatter.h"

namespace logging {

class MemoryWriter : public Writer {
 public:
  errors::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // The text split at line breaks, the breaks dropped.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A logger of its own that writes plain text lines into a MemoryWriter,
// with the daemons' entry template beside it.
struct MemoryLog {
  MemoryLog() {
    TextFormatterOptions options;
    options.is_terminal = [] { return false; };
    logger.SetFormatter(std::make_shared<TextFormatter>(options));
    logger.SetOutput(out);
  }
  Logger logger;
  EntryTemplate entries{logger, {{"appname", "quillon"}}};
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
};

}  // namespace logging
