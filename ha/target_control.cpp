/*
 * Runs systemctl as a child process and waits for it, so the caller is held until the command
 * ends. A failed spawn, a failed wait, a non-zero exit status and death by a signal each come back
 * as an error.
 */
#include "ha/target_control.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace ha {

errors::Status TargetControl::Apply(Role role) {
  // posix_spawn takes argv as non-const char pointers, so the words live in local strings.
  std::string program = systemctl_;
  std::string verb = role == Role::kActive ? "start" : "stop";
  std::string target = kActiveTarget;
  char* argv[] = {program.data(), verb.data(), target.data(), nullptr};
  // The reader blocks SIGTERM for its signalfd; systemctl gets the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set in the attributes is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number, so rc is used here and not errno.
  if (rc != 0) return errors::Fail(errors::Error::FromErrno("run", program, rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::Error::FromErrno("wait for", program, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = WIFEXITED(status)
                        ? "exited with status " + std::to_string(WEXITSTATUS(status))
                        : std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  return errors::Fail(program + " " + verb + " " + target + " " + how);
}

}  // namespace ha
