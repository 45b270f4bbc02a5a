/*
 * Sends each log entry to a destination chosen by its level, or to a default one. NewHook turns
 * the given output into the matching fields, and Fire then picks ioWrite or fileWrite, with one
 * lock held throughout. The two paths treat failures differently: ioWrite returns the writer's
 * error, while fileWrite only signals it through onWriteFailed. A formatting error is returned by
 * both.
 */
#include "pkg/log/lfshook.h"

#include "pkg/log/text_formatter.h"

namespace logging {

errors::Result<std::shared_ptr<LfsHook>> NewHook(HookOutput output,
                                                 std::shared_ptr<Formatter> formatter) {
  // OtherOutput is the variant's first alternative, so a default-constructed HookOutput ends here
  // too, with kind "<nil>".
  if (const auto* other = std::get_if<OtherOutput>(&output)) {
    return errors::Fail("unsupported level map type: " + other->kind);
  }
  auto hook = std::make_shared<LfsHook>();
  hook->SetFormatter(std::move(formatter));
  if (auto* path = std::get_if<std::string>(&output)) {
    hook->SetDefaultPath(std::move(*path));
  } else if (auto* writer = std::get_if<std::shared_ptr<Writer>>(&output)) {
    hook->SetDefaultWriter(std::move(*writer));
  } else if (auto* loggers = std::get_if<LoggerMap>(&output)) {
    // The maps have no setter, so the lock that the setters take is taken here.
    std::lock_guard guard(hook->lock);
    hook->loggers = std::move(*loggers);
  } else if (auto* writers = std::get_if<WriterMap>(&output)) {
    std::lock_guard guard(hook->lock);
    hook->writers = std::move(*writers);
  }
  return hook;
}

void LfsHook::SetFormatter(std::shared_ptr<Formatter> f) {
  std::lock_guard guard(lock);
  if (!f) {
    TextFormatterOptions plain;
    plain.disable_colors = true;
    f = std::make_shared<TextFormatter>(std::move(plain));
  } else if (auto* text = dynamic_cast<TextFormatter*>(f.get())) {
    // This changes the caller's own object, so colours also go off wherever else that formatter is
    // used.
    text->SetDisableColors(true);
  }
  formatter = std::move(f);
}

void LfsHook::SetDefaultPath(std::string path) {
  std::lock_guard guard(lock);
  defaultPath = std::move(path);
  hasDefaultPath = true;
}

void LfsHook::SetDefaultWriter(std::shared_ptr<Writer> writer) {
  std::lock_guard guard(lock);
  defaultWriter = std::move(writer);
  hasDefaultWriter = true;
}

void LfsHook::SetRotation(rotate::Settings settings) {
  std::lock_guard guard(lock);
  rotation = std::move(settings);
}

std::vector<Level> LfsHook::Levels() const {
  return std::vector<Level>(std::begin(kAllLevels), std::end(kAllLevels));
}

void LfsHook::SetWriteFailed(std::function<void()> on_failure) {
  std::lock_guard guard(lock);
  onWriteFailed = std::move(on_failure);
}

errors::Status LfsHook::Fire(const Entry& entry) {
  // Held across formatting and the file's open, write and close, so the
  // lines of concurrent entries never mix.
  std::lock_guard guard(lock);
  if (writers || hasDefaultWriter) return ioWrite(entry);
  if (loggers || hasDefaultPath) return fileWrite(entry);
  // No destination is not an error: the entry is dropped before the formatter is touched, which
  // may still be null.
  return {};
}

// Call with lock held, as Fire does.
errors::Result<std::string> LfsHook::format(const Entry& entry) {
  auto line = formatter->Format(entry);
  if (!line) {
    // Not through this hook: that would wait for the lock held here.
    StandardLogger().Infof("failed to generate string for entry: {}", line.error().message());
  }
  return line;
}

errors::Status LfsHook::ioWrite(const Entry& entry) {
  std::shared_ptr<Writer> writer;
  if (writers) {
    if (auto it = writers->find(entry.level); it != writers->end()) writer = it->second;
  }
  // A level missing from the map, or mapped to a null writer, falls back to the default. With no
  // default either, the entry is dropped and reported as success.
  if (!writer && hasDefaultWriter) writer = defaultWriter;
  if (!writer) return {};
  auto line = format(entry);
  if (!line) return errors::Fail(line.error());
  return writer->Write(*line);
}

errors::Status LfsHook::fileWrite(const Entry& entry) {
  std::shared_ptr<rotate::RotatingWriter> writer;
  if (loggers) {
    if (auto it = loggers->find(entry.level); it != loggers->end()) writer = it->second;
  }
  if (!writer && hasDefaultPath) {
    // Works on a copy, so the stored rotation settings keep their own filename. The writer lives
    // for this one entry, so each entry opens the path afresh and a file moved away is created
    // anew.
    rotate::Settings settings = rotation;
    settings.filename = defaultPath;
    writer = std::make_shared<rotate::RotatingWriter>(std::move(settings));
  }
  if (!writer) return {};
  auto line = format(entry);
  if (!line) return errors::Fail(line.error());
  // A file that cannot be written costs this line alone; standard error
  // still gets the entry.
  if (!writer->Write(*line) && onWriteFailed) onWriteFailed();
  (void)writer->Close();
  return {};
}

}  // namespace logging
