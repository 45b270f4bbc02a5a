// A program the replay starts: its output to files, ended by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace stcreplay {

class Child {
 public:
  // Starts argv in `cwd`, standard output and error to the files. With
  // keep_stdin its standard input is a pipe held open until the end (a
  // daemon that reads it must not see its end); else /dev/null.
  Child(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
        const std::string& err, bool keep_stdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool Running();
  // Writes to its standard input (kept open); false when it cannot.
  bool WriteStdin(const std::string& text);
  // SIGTERM, then SIGKILL after `grace`; the exit status (or 128 + signal).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::optional<int> Reap(bool wait);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

// Runs argv to its end, standard input from `in` ("" for /dev/null) and
// standard output into `out`; the exit status.
int RunToEnd(const std::vector<std::string>& argv, const std::string& in, std::string* out);

}  // namespace stcreplay
