#include "pkg/utils/exit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "pkg/lfshook/logger.h"

namespace utils {
namespace {

// Written by the signal handler, read by the signal thread. Room for one
// pending signal: a full pipe drops the rest.
int signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

void RegisterSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(signal_pipe[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int TakeOneSignal() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(signal_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

void Exit() {
  RegisterSignals();
  // The completion queue: room for one flag.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> flag = done->get_future();
  std::thread([done] {
    TakeOneSignal();
    done->set_value(true);
  }).detach();
  auto& log = lfshook::NewLogger();
  log.Info("Server Start Awaiting Signal");
  flag.wait();
  log.Info("Exiting");
}

}  // namespace utils
