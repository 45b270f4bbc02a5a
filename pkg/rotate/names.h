// The names of a log file and of its rotated copies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rotate {

// "logs/info.log" → dir "logs", base "info.log", stem "info", ext ".log".
// The extension starts at the last full stop of the base name; a file in the
// working directory has dir ".".
struct FileParts {
  std::string dir;
  std::string stem;
  std::string ext;
};
FileParts SplitName(std::string_view filename);

// dir "." joins to the bare name, as the live file was named.
std::string JoinPath(const std::string& dir, const std::string& name);

// The copy's name: <stem>-<UTC YYYY-MM-DDTHH-MM-SS.mmm><ext>, in the file's folder.
std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point now);

// The rotation time of a copy named as BackupName makes it, or nothing when
// name is not a copy of that file.
std::optional<std::chrono::system_clock::time_point> StampFromBackupName(std::string_view name,
                                                                         const FileParts& file);

// The file an empty name stands for: <program>.log in $TMPDIR, else /tmp.
std::string DefaultFilename();

}  // namespace rotate
