/*
 * Writes the role line to a temporary file and renames it into place, and reads such a line back,
 * giving nothing when a part does not parse. Times are cut to whole seconds, so a time read back
 * can be up to a second earlier than the one written.
 */
#include "ha/role_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "pkg/net/fd.h"

namespace ha {

errors::Status WriteRoleFile(const std::string& path, const RoleState& state) {
  // Beside the final file, because rename cannot move a file to another file system.
  const std::string temporary = path + ".new";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(state.since.time_since_epoch()).count();
  const std::string line = std::string(RoleName(state.role)) + " " + std::to_string(seconds) + "\n";
  {
    // World-readable: the daemons run as another user.
    netx::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return errors::Fail(errors::Error::FromErrno("open", temporary, errno));
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return errors::Fail(errors::Error::FromErrno("write", temporary, errno));
    }
  }
  // Until this succeeds the path still holds its old content, so a failure above leaves readers
  // with the former role.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return errors::Fail(errors::Error::FromErrno("rename", temporary, errno));
  }
  return {};
}

std::optional<RoleState> ReadRoleFile(const std::string& path) {
  std::ifstream file(path);
  std::string role, since;
  if (!(file >> role >> since)) return std::nullopt;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), seconds);
  // The whole word must be a number: "17x" stops before the x, and a value too large for long long
  // sets ec.
  if (ec != std::errc() || end != since.data() + since.size() || seconds < 0) return std::nullopt;
  RoleState state{Role::kStandby,
                  std::chrono::system_clock::time_point(std::chrono::seconds(seconds))};
  if (role == "active") {
    state.role = Role::kActive;
  } else if (role != "standby") {
    return std::nullopt;
  }
  return state;
}

}  // namespace ha
