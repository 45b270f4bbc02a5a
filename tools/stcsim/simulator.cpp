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

// The later initialisers read options_ and not the parameter, which has been moved from by then,
// so options_ must be declared ahead of those members.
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
    std::vector<pollfd> fds;
    fds.push_back({signals_.get(), POLLIN, 0});
    // While paused the peer's bytes stay in the socket: poll skips a
    // negative descriptor.
    fds.push_back({peer_ ? (paused_ ? -1 : peer_->fd()) : -1, POLLIN, 0});
    fds.push_back({peer_ && !options_.all_links ? -1 : listener_.get(), POLLIN, 0});
    fds.push_back({stdin_open_ ? STDIN_FILENO : -1, POLLIN, 0});
    for (const Other& other : others_) fds.push_back({other.link->fd(), POLLIN, 0});
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout());
    if (rc < 0 && errno != EINTR) {
      Print("error " + Quote(std::string("poll: ") + std::strerror(errno)));
      return 1;
    }
    if (rc < 0) continue;
    if (fds[0].revents) {
      Print("exiting");
      break;
    }
    // Others first: reading the peer may promote one of them.
    for (size_t i = others_.size(); i-- > 0;) {
      if (fds[4 + i].revents) ReadOther(i);
    }
    if (fds[1].revents) ReadPeer();
    if (fds[2].revents) Accept();
    if (fds[3].revents) ReadStdin();
    if (peer_ && splitter_.holding() && Clock::now() - last_received_ >= kQuietFlush) Flush();
  }
  return 0;
}

// The nearer of two deadlines, the end of a wait and the flush of held bytes, or -1 for none. A
// script held up by a missing peer sets no deadline, since a connection wakes poll anyway.
int Simulator::PollTimeout() const {
  auto until = Clock::time_point::max();
  if (!script_.empty() && resume_at_ > Clock::now()) until = resume_at_;
  if (peer_ && splitter_.holding()) until = std::min(until, last_received_ + kQuietFlush);
  if (until == Clock::time_point::max()) return -1;
  // Rounded up: cutting 0.4 ms to 0 would make the loop spin until the deadline had passed.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void Simulator::Accept() {
  auto fd = netx::Accept(listener_.get());
  if (!fd) {
    Print("error " + Quote(fd.error().message()));
    return;
  }
  if (peer_) {
    Flush();
    others_.push_back(Other{std::move(peer_), std::move(peer_name_), std::move(splitter_)});
  }
  peer_name_ = netx::PeerAddress(fd->get());
  peer_ = std::make_shared<netx::Link>(std::move(*fd));
  splitter_ = Splitter(options_.mode == Mode::kConsole);
  most_links_ = std::max(most_links_, others_.size() + 1);
  Print("connected peer=" + peer_name_ + LinkCount());
}

std::string Simulator::LinkCount() const {
  if (!options_.all_links) return "";
  return fmt::format(" links={} most={}", others_.size() + (peer_ ? 1 : 0), most_links_);
}

void Simulator::ReadOther(size_t index) {
  Other& other = others_[index];
  uint8_t buffer[65536];
  auto got = other.link->Read(buffer);
  if (!got) {
    for (const Piece& piece : other.splitter.Flush()) {
      Print(Describe(piece) + " peer=" + other.name);
    }
    std::string name = std::move(other.name);
    others_.erase(others_.begin() + static_cast<std::ptrdiff_t>(index));
    Print(fmt::format("disconnected peer={} reason={}{}", name, Quote(got.error().message()),
                      LinkCount()));
    return;
  }
  for (const Piece& piece : other.splitter.Feed(std::span(buffer, *got))) {
    Print(Describe(piece) + " peer=" + other.name);
  }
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
  peer_.reset();
  Print(fmt::format("disconnected peer={} reason={}{}", peer_name_, Quote(reason), LinkCount()));
  if (!others_.empty()) {
    // The newest of the others becomes the peer commands go to.
    Other& newest = others_.back();
    peer_ = std::move(newest.link);
    peer_name_ = std::move(newest.name);
    splitter_ = std::move(newest.splitter);
    others_.pop_back();
    return;
  }
  if (options_.once) quit_ = true;
}

void Simulator::ReadStdin() {
  char buffer[4096];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    stdin_open_ = false;
    // A last line without a line feed still counts.
    if (!stdin_held_.empty()) Execute(std::exchange(stdin_held_, ""), false);
    return;
  }
  stdin_held_.append(buffer, static_cast<size_t>(n));
  // Runs the complete lines and keeps the rest: "sto" and then "p\nqu" runs "stop" and holds "qu".
  // Testing quit_ drops whatever follows a quit.
  for (size_t lf; !quit_ && (lf = stdin_held_.find('\n')) != std::string::npos;) {
    std::string line = stdin_held_.substr(0, lf);
    stdin_held_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Execute(line, false);
  }
}

void Simulator::RunScript() {
  while (!quit_ && !script_.empty() && Clock::now() >= resume_at_) {
    // The command stays at the front and is tried again on the next pass of the loop; those behind
    // it wait as well, which keeps the order.
    if (!Execute(script_.front(), true)) return;  // until a peer connects
    script_.pop_front();
  }
}

// Returns false only for a script command that needs a peer when there is none. A failed command
// returns true, so the script reports it and moves on.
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
    // Holds back the script alone; typed lines do not look at resume_at_.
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
