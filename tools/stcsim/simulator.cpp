#include "tools/stcsim/simulator.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/stc/frame_print.h"
#include "pkg/net/tcp.h"
#include "tools/stcsim/describe.h"

namespace stcsim {

Simulator::Simulator(Options options, std::shared_ptr<netx::LineOut> out)
    : options_(std::move(options)),
      out_(std::move(out)),
      splitter_(options_.mode == Mode::kConsole),
      stdin_open_(options_.read_stdin) {}

void Simulator::Print(const std::string& line) {
  if (options_.time) {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    out_->Write(fmt::format("{:.3f} {}\n", seconds, line));
  } else {
    out_->Write(line + "\n");
  }
}

int Simulator::Run() {
  if (!options_.script.empty()) {
    std::ifstream file(options_.script);
    if (!file) {
      Print("error " + Quote("cannot read script " + options_.script));
      return 2;
    }
    for (std::string line; std::getline(file, line);) script_.push_back(line);
  }
  script_.insert(script_.end(), options_.commands.begin(), options_.commands.end());

  // Signals arrive as readable data, handled in the loop like everything else.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signals_.Reset(signalfd(-1, &mask, SFD_CLOEXEC));
  ::signal(SIGPIPE, SIG_IGN);

  auto listener = netx::ListenTcp(options_.host, static_cast<uint16_t>(options_.port), 1);
  if (!listener) {
    Print("error " + Quote(listener.error().message()));
    return 1;
  }
  listener_ = std::move(*listener);
  if (options_.rcvbuf > 0) {
    // Accepted sockets take the listener's buffer size.
    (void)::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &options_.rcvbuf,
                       sizeof options_.rcvbuf);
  }
  Print(fmt::format("listening {}:{} mode={}", options_.host, netx::LocalPort(listener_.get()),
                    options_.mode == Mode::kConsole ? "console" : "stc"));

  while (!quit_) {
    RunScript();
    if (quit_) break;
    pollfd fds[4];
    int n = 0;
    fds[n++] = {signals_.get(), POLLIN, 0};
    // While paused the peer's bytes stay in the socket: poll skips a
    // negative descriptor.
    const int watched = peer_ ? (paused_ ? -1 : peer_->fd()) : listener_.get();
    fds[n++] = {watched, POLLIN, 0};
    if (stdin_open_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), PollTimeout());
    if (rc < 0 && errno != EINTR) {
      Print("error " + Quote(std::string("poll: ") + std::strerror(errno)));
      return 1;
    }
    if (fds[0].revents) {
      Print("exiting");
      break;
    }
    if (fds[1].revents) peer_ ? ReadPeer() : Accept();
    if (n > 2 && fds[2].revents) ReadStdin();
    if (peer_ && splitter_.holding() && Clock::now() - last_received_ >= kQuietFlush) Flush();
  }
  return 0;
}

int Simulator::PollTimeout() const {
  auto until = Clock::time_point::max();
  if (!script_.empty() && resume_at_ > Clock::now()) until = resume_at_;
  if (peer_ && splitter_.holding()) until = std::min(until, last_received_ + kQuietFlush);
  if (until == Clock::time_point::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void Simulator::Accept() {
  auto fd = netx::Accept(listener_.get());
  if (!fd) {
    Print("error " + Quote(fd.error().message()));
    return;
  }
  peer_name_ = netx::PeerAddress(fd->get());
  peer_ = std::make_shared<netx::Link>(std::move(*fd));
  splitter_ = Splitter(options_.mode == Mode::kConsole);
  Print("connected peer=" + peer_name_);
}

void Simulator::ReadPeer() {
  uint8_t buffer[65536];
  auto got = peer_->Read(buffer);
  if (!got) {
    Disconnect(got.error().message());
    return;
  }
  last_received_ = Clock::now();
  for (const Piece& piece : splitter_.Feed(std::span(buffer, *got))) Print(Describe(piece));
}

void Simulator::Flush() {
  for (const Piece& piece : splitter_.Flush()) Print(Describe(piece));
}

void Simulator::Disconnect(const std::string& reason) {
  Flush();
  Print(fmt::format("disconnected peer={} reason={}", peer_name_, Quote(reason)));
  peer_.reset();
  if (options_.once) quit_ = true;
}

void Simulator::ReadStdin() {
  char buffer[4096];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    stdin_open_ = false;
    if (!stdin_held_.empty()) Execute(std::exchange(stdin_held_, ""), false);
    return;
  }
  stdin_held_.append(buffer, static_cast<size_t>(n));
  for (size_t lf; !quit_ && (lf = stdin_held_.find('\n')) != std::string::npos;) {
    std::string line = stdin_held_.substr(0, lf);
    stdin_held_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Execute(line, false);
  }
}

void Simulator::RunScript() {
  while (!quit_ && !script_.empty() && Clock::now() >= resume_at_) {
    if (!Execute(script_.front(), true)) return;  // until a peer connects
    script_.pop_front();
  }
}

bool Simulator::Execute(const std::string& line, bool from_script) {
  // Typed console lines go out as they are; '!' marks a command.
  const bool typed_console = !from_script && options_.mode == Mode::kConsole;
  errors::Result<Action> action = Nothing{};
  if (typed_console && !line.starts_with("!")) {
    action = ConsoleLine(line);
  } else {
    action = ParseCommand(typed_console ? std::string_view(line).substr(1) : line, options_.mode);
  }
  if (!action) {
    Print("error " + Quote(action.error().message()));
    return true;
  }
  if (auto* send = std::get_if<Send>(&*action)) {
    if (!peer_) {
      if (from_script) return false;
      Print("error " + Quote("not connected"));
      return true;
    }
    SendBytes(*send);
  } else if (auto* wait = std::get_if<Wait>(&*action)) {
    resume_at_ = Clock::now() + wait->duration;
  } else if (std::holds_alternative<Quit>(*action)) {
    quit_ = true;
  } else if (std::holds_alternative<Pause>(*action) || std::holds_alternative<Resume>(*action)) {
    paused_ = std::holds_alternative<Pause>(*action);
    Print(paused_ ? "paused" : "resumed");
  }
  return true;
}

void Simulator::SendBytes(const Send& send) {
  if (auto sent = peer_->Write(send.bytes); !sent) {
    Print("error " + Quote(sent.error().message()));
    Disconnect(sent.error().message());
    return;
  }
  Print(fmt::format("sent {} bytes={}", send.description, stc::HexUpper(send.bytes)));
}

int Main(const std::vector<std::string>& args) {
  auto options = ParseOptions(args);
  if (!options) {
    netx::Stderr()->Write("stcsim: " + options.error().message() + " (see --help)\n");
    return 2;
  }
  if (options->help) {
    netx::Stdout()->Write(kHelp);
    return 0;
  }
  return Simulator(*options, netx::Stdout()).Run();
}

}  // namespace stcsim
