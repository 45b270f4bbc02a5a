#include "common/startup/signal_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"
#include "pkg/threads/name.h"

namespace startup {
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

// Without the pipe the signal task would read descriptor -1 and end the wait
// at once, as if a signal had come.
errors::Status RegisterSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    return errors::Fail(errors::Error::FromErrno("pipe", "for the signal wait", errno));
  }
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(signal_pipe[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (::sigaction(signo, &sa, nullptr) != 0) {
      return errors::Fail(errors::Error::FromErrno("sigaction", strsignal(signo), errno));
    }
  }
  return {};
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

// The completion queue: room for one flag. A condition variable rather
// than a future, so that the waiting thread stays in an interruptible,
// intercepted wait (sanitizer runtimes deliver signals only there).
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
};

// Starts the thread that takes the signal from the pipe with both signals
// blocked in it: the handler must never run on the thread that waits for
// what the handler writes. It ends once it has told of the signal.
std::jthread StartSignalTask(std::shared_ptr<Completion> done) {
  sigset_t both, saved;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &both, &saved);
  std::jthread task([done] {
    threads::NameThisThread("signals");
    TakeOneSignal();
    std::lock_guard lock(done->mu);
    done->flag = true;
    done->cv.notify_one();
  });
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return task;
}

}  // namespace

errors::Status WaitForSignal(logging::EntryTemplate& log, const WaitHooks& hooks) {
  if (auto registered = RegisterSignals(); !registered) {
    log.Errorf("cannot wait for signals: {}", registered.error().message());
    return registered;
  }
  auto done = std::make_shared<Completion>();
  // Joined on the way out: by then it has told of the signal.
  std::jthread signals = StartSignalTask(done);
  log.Info("Server Start Awaiting Signal");
  if (hooks.on_waiting) hooks.on_waiting();
  {
    std::unique_lock lock(done->mu);
    auto signalled = [&] { return done->flag; };
    if (hooks.beat && hooks.beat_period.count() > 0) {
      // Waking to beat shows the main thread is not stuck.
      while (!done->cv.wait_for(lock, hooks.beat_period, signalled)) hooks.beat();
    } else {
      done->cv.wait(lock, signalled);
    }
  }
  log.Info("Exiting");
  return {};
}

}  // namespace startup
