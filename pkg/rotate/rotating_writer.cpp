/*
 * Appends lines to one log file and moves it aside to a stamped copy when the next line would
 * bring it to its maximum size. Write holds the lock throughout: with no open descriptor it goes
 * through OpenExistingOrNew, otherwise it checks the running size and may call Rotate, and both
 * can end in OpenNew, which does the rename. Descriptor and size are set together on opening, and
 * a descriptor of -1 marks the file as closed.
 */
#include "pkg/rotate/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/rotate/names.h"

namespace rotate {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0744;

std::string SystemReason(int errnum) {
  return std::strerror(errnum);
}

// Creates dir and its missing parents.
errors::Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::Error::FromErrno("mkdir", dir, ENOTDIR));
  }
  // Parents come first, by recursion: "a/b/c" asks for "a/b", which asks for "a". A slash at
  // position 0 is the root, so "/logs" goes straight to mkdir.
  if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirs(dir.substr(0, slash)); !made) return made;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    const int err = errno;
    // Another writer may have made it meanwhile; anything else in its place fails.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::Error::FromErrno("mkdir", dir, err));
  }
  return {};
}

// One write call may take only part of the data, so this loops until all of it is out. The count
// in written holds on failure too, because Write adds it to the file's size.
errors::Status WriteAll(int fd, std::string_view data, const std::string& name, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("write", name, errno));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(Settings settings)
    : settings_(std::move(settings)),
      filename_(settings_.filename.empty() ? DefaultFilename() : settings_.filename) {}

RotatingWriter::~RotatingWriter() {
  CloseFile();
}

errors::Result<size_t> RotatingWriter::Write(std::string_view line) {
  threads::MutexLock lock(mu_);
  const auto size = static_cast<int64_t>(line.size());
  if (size > settings_.max_size) {
    return errors::Fail(
        fmt::format("write length {} exceeds maximum file size {}", size, settings_.max_size));
  }
  // With a maximum of 100 and 60 bytes in the file, a line of 39 is appended (99) and one of 40
  // rotates first (100). A line of exactly 100 is accepted.
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(line.size()); !opened) return errors::Fail(opened.error());
  } else if (size_ + size >= settings_.max_size) {
    if (auto rotated = Rotate(); !rotated) return errors::Fail(rotated.error());
  }
  size_t written = 0;
  auto status = WriteAll(fd_, line, filename_, written);
  size_ += static_cast<int64_t>(written);
  if (!status) return errors::Fail(status.error());
  return written;
}

errors::Status RotatingWriter::Close() {
  threads::MutexLock lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so that a failing close still leaves the writer closed and the
  // descriptor is not closed twice.
  fd_ = -1;
  if (::close(fd) != 0) return errors::Fail(errors::Error::FromErrno("close", filename_, errno));
  return {};
}

void RotatingWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A line is appended while the file and the line together stay below the
// maximum; otherwise the file is rotated first.
errors::Status RotatingWriter::OpenExistingOrNew(size_t line_size) {
  RequestCleanup();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return errors::Fail("error getting log file info: " + SystemReason(errno));
  }
  if (st.st_size + static_cast<int64_t>(line_size) >= settings_.max_size) return Rotate();
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable: start a fresh file in its place
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

errors::Status RotatingWriter::OpenNew() {
  if (auto made = MakeDirs(SplitName(filename_).dir); !made) {
    return errors::Fail("can't make directories for new logfile: " + made.error().message());
  }
  mode_t mode = kFileMode;
  bool keep_mode = false;
  struct stat st {};
  // An existing file is renamed before the open below, whose O_TRUNC would otherwise empty it. Its
  // mode is read first, while the name still leads to it.
  if (::stat(filename_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
    const auto now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
    const std::string backup = BackupName(filename_, now);
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return errors::Fail("can't rename log file: " + SystemReason(errno));
    }
  }
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail("can't open new logfile: " + SystemReason(errno));
  // The fresh file carries the old one's mode whatever the umask.
  if (keep_mode) (void)::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

errors::Status RotatingWriter::Rotate() {
  // If OpenNew fails, the writer stays closed and the next Write starts again from
  // OpenExistingOrNew. Cleanup is requested after the rename, when the new copy already exists.
  CloseFile();
  if (auto opened = OpenNew(); !opened) return opened;
  RequestCleanup();
  return {};
}

void RotatingWriter::RequestCleanup() {
  if (settings_.max_backups <= 0 && settings_.max_age.count() <= 0) return;
  const auto cleaner = settings_.cleaner ? settings_.cleaner : Cleaner::Shared();
  const auto now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
  cleaner->Request({filename_, settings_.max_backups, settings_.max_age, now});
}

}  // namespace rotate
