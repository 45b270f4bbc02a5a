// pbxsim: a simulated Asterisk manager interface for tests and demos.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/net/deadline_io.h"
#include "pkg/net/tcp.h"
#include "tools/pbxsim/control.h"
#include "tools/pbxsim/manager_conf.h"
#include "tools/pbxsim/replies.h"
#include "tools/pbxsim/server.h"

namespace {

const char kUsage[] =
    "usage: pbxsim [options]\n"
    "A simulated Asterisk manager interface (AMI). It greets with\n"
    "\"Asterisk Call Manager/9.0.0\", takes one Login, answers Ping, Originate,\n"
    "Hangup, Redirect, CoreShowChannels and Logoff as the PBX does, and sends\n"
    "scripted events to every logged-in session.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR          address to listen on (default 127.0.0.1)\n"
    "  --port N               port (default 5038; 0 picks a free one)\n"
    "  --user NAME            the user name Login accepts (default admin)\n"
    "  --secret TEXT          the secret Login accepts (default s3cret)\n"
    "  --also-user NAME:SECRET  another user Login accepts, may be given again\n"
    "  --auth-fail-delay MS   pause before refusing a Login (default 1000)\n"
    "                         (Login takes the Secret, or after Challenge an\n"
    "                         MD5 Key, as the PBX does)\n"
    "  --manager-conf FILE    take the --user's section of this manager.conf: its\n"
    "                         secret, read and write classes and eventfilter\n"
    "                         lines (after every other option)\n"
    "  --eventfilter REGEX    as manager.conf's eventfilter for the user, may be\n"
    "                         given again: only matching events are sent (a\n"
    "                         leading ! excludes what matches)\n"
    "  --actions-log FILE     write every action received to FILE: its lines as\n"
    "                         received, the Secret value masked as ********, one\n"
    "                         blank line after each action\n"
    "  --events FILE          blank-line separated event blocks sent to each\n"
    "                         session right after its login\n"
    "  --control-port N       also take control commands on 127.0.0.1:N (0 picks\n"
    "                         a free port), one connection per client\n"
    "  --tls-cert FILE        speak TLS, as manager.conf's tlsenable does, with\n"
    "                         this PEM certificate (chain) ...\n"
    "  --tls-key FILE         ... and this PEM key (both or neither)\n"
    "  --help                 this text\n"
    "\n"
    "On start it prints \"listening ADDR:PORT\" (and \"control 127.0.0.1:PORT\")\n"
    "on standard output. It ends on \"quit\", SIGINT or SIGTERM, and at the end\n"
    "of standard input unless a control port is open.\n"
    "\n";

// These three carry the request to end from the signal, standard input and control connection
// threads to main, which sleeps on them. quit_now is read and written only under quit_mu.
std::mutex quit_mu;
std::condition_variable quit_cv;
bool quit_now = false;

// The flag is set under the lock so that main cannot miss the wake-up between testing it and going
// to sleep. Calling this twice, or before main waits, does no harm: the flag stays set and main
// tests it first.
void RequestQuit() {
  {
    std::lock_guard lock(quit_mu);
    quit_now = true;
  }
  quit_cv.notify_all();
}

bool ParsePort(const std::string& text, uint16_t& port) {
  // Parsed into a wider type, so that 70000 is refused instead of wrapping to 4464. The port is
  // written only on success.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The event blocks of a file, in wire form, back to back.
bool ReadEventFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string block;
  for (std::string line; std::getline(in, line);) {
    // With the CR dropped, files with CRLF line ends split at the same blank lines as those with
    // LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      out += pbxsim::EventFromText(block);
      block.clear();
    } else {
      block += line + "\n";
    }
  }
  // Takes in the last block when the file does not end with a blank line.
  out += pbxsim::EventFromText(block);
  return true;
}

// Serves control commands on one accepted connection.
void ServeControl(pbxsim::Server& server, int fd) {
  // Each connection has its own Control, and so its own quit flag, while the server behind them is
  // shared. This function owns fd and closes it when the client goes away or a reply cannot be
  // sent.
  pbxsim::Control control(server);
  std::string buffer;
  auto next_line = [&](std::string& line) {
    for (;;) {
      // The buffer is searched before receiving, since one recv may bring several lines or only
      // part of one. Whatever follows the LF stays for the next call.
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  };
  for (std::string line; next_line(line);) {
    // Execute gets the same reader as the loop, so "event" takes its header lines from this buffer
    // and the loop goes on after the blank line that ends them.
    std::string reply = control.Execute(line, next_line);
    // The deadline keeps a client that does not read its replies from holding this thread without
    // end.
    if (!netx::SendAll(fd, reply, std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
      break;
    }
    // Comes after the reply was sent: once main wakes, the process ends and a pending "ok" would
    // be lost.
    if (control.quit()) RequestQuit();
  }
  ::close(fd);
}

// Listens on 127.0.0.1:port for control connections; returns the port.
int StartControlSocket(pbxsim::Server& server, uint16_t port) {
  auto listening = netx::ListenTcp("127.0.0.1", port, 8);
  if (!listening) return -1;
  // The accept thread uses the descriptor after this function returns, so it is taken out of its
  // owner here and stays open until the process ends.
  int fd = listening->Release();
  std::thread([&server, fd] {
    for (;;) {
      auto conn = netx::Accept(fd);
      if (!conn) continue;
      // std::ref is needed because std::thread copies its arguments. The reference stays valid in
      // the detached thread, since main ends the process without destroying the server.
      std::thread(ServeControl, std::ref(server), conn->Release()).detach();
    }
  }).detach();
  // With port 0 the system picks the port, so the real one is asked for.
  return netx::LocalPort(fd);
}

}  // namespace

int main(int argc, char** argv) {
  pbxsim::Options options;
  bool control = false;
  uint16_t control_port = 0;
  std::string manager_conf;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value by moving the loop's own index on. It fails
    // when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << pbxsim::kControlHelp;
      return 0;
    } else if (arg == "--listen") {
      ok = value(options.address);
    } else if (arg == "--port") {
      ok = value(v) && ParsePort(v, options.port);
    } else if (arg == "--user") {
      ok = value(options.username);
    } else if (arg == "--secret") {
      ok = value(options.secret);
    } else if (arg == "--also-user") {
      ok = value(v) && v.find(':') != std::string::npos && v.find(':') > 0;
      // Splits at the first colon, so "bob:a:b" is user "bob" with secret "a:b". An empty name was
      // refused above; an empty secret is accepted.
      if (ok) options.also_users.emplace_back(v.substr(0, v.find(':')), v.substr(v.find(':') + 1));
    } else if (arg == "--auth-fail-delay") {
      ok = value(v);
      long long ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      ok = ok && ec == std::errc() && end == v.data() + v.size() && ms >= 0;
      options.auth_fail_delay = std::chrono::milliseconds(ms);
    } else if (arg == "--actions-log") {
      ok = value(options.actions_log);
    } else if (arg == "--events") {
      ok = value(v) && ReadEventFile(v, options.login_events);
    } else if (arg == "--manager-conf") {
      ok = value(manager_conf);
    } else if (arg == "--eventfilter") {
      ok = value(v);
      options.event_filters.push_back(v);
    } else if (arg == "--tls-cert") {
      ok = value(options.tls_cert);
    } else if (arg == "--tls-key") {
      ok = value(options.tls_key);
    } else if (arg == "--control-port") {
      ok = value(v) && ParsePort(v, control_port);
      control = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "pbxsim: bad option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  // Can be checked only after the loop, as the two options may come in either order.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    std::cerr << "pbxsim: --tls-cert and --tls-key go together\n" << kUsage;
    return 2;
  }
  // Runs after the loop so that --user counts wherever it stands on the command line.
  if (!manager_conf.empty()) {
    std::ifstream in(manager_conf);
    std::stringstream text;
    text << in.rdbuf();
    auto user = pbxsim::FindManagerUser(text.str(), options.username);
    if (!in || !user) {
      std::cerr << "pbxsim: " << manager_conf << ": "
                << (user ? std::string("unreadable") : user.error().message()) << "\n";
      return 2;
    }
    options = pbxsim::OptionsFor(*user, std::move(options));
  }
  // Empties the log, or creates it, so that a run does not begin with an earlier run's actions.
  // The temporary stream closes at once.
  if (!options.actions_log.empty()) std::ofstream(options.actions_log, std::ios::trunc);

  // Signals are taken by one thread; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before server.Start() and the threads below. A thread started earlier would leave
  // the signals unblocked, and their default action would end the process without server.Stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  pbxsim::Server server(options);
  if (auto started = server.Start(); !started) {
    std::cerr << "pbxsim: " << started.error().message() << "\n";
    return 1;
  }
  // std::endl flushes, so a program reading this through a pipe learns the port at once, which it
  // needs when --port 0 picked it.
  std::cout << "listening " << options.address << ":" << server.port() << std::endl;
  if (control) {
    int port = StartControlSocket(server, control_port);
    if (port < 0) {
      std::cerr << "pbxsim: cannot open the control port\n";
      return 1;
    }
    // Through a bounded, checked format (this also gives the program a
    // fortified libc call, which the package's hardening check looks for).
    char line[64];
    // The longest text, with a five-digit port, is 23 characters and fits the buffer.
    std::snprintf(line, sizeof line, "control 127.0.0.1:%d", port);
    std::cout << line << std::endl;
  }

  // Capturing the set by reference works because main does not return, so its stack frame outlives
  // this thread.
  std::thread([&signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    RequestQuit();
  }).detach();

  std::thread([&server, control] {
    pbxsim::Control commands(server);
    // getline removes only the LF; a CR stays on the line and is left to Execute.
    auto next_line = [](std::string& line) {
      return static_cast<bool>(std::getline(std::cin, line));
    };
    for (std::string line; next_line(line);) {
      std::cout << commands.Execute(line, next_line) << std::flush;
      if (commands.quit()) break;
    }
    // The end of standard input ends the simulator only when no control port is open. With one
    // open it runs on, for example when started in the background without input.
    if (commands.quit() || !control) RequestQuit();
  }).detach();

  {
    std::unique_lock lock(quit_mu);
    // The predicate covers spurious wake-ups and a request made before this line is reached.
    quit_cv.wait(lock, [] { return quit_now; });
  }
  server.Stop();
  // _Exit runs no destructors or exit handlers and need not flush any stream, so buffered output
  // has to be written out first.
  std::cout.flush();
  std::fflush(nullptr);
  // Reader threads may still sit in a blocking read: end without unwinding.
  std::_Exit(0);
}
