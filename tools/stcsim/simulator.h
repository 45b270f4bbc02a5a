// The simulator's event loop: one listening socket, at most one peer at a
// time (with --all-links every link that arrives, the newest the peer),
// standard input and a script, all on one thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pkg/net/fd.h"
#include "pkg/net/line_out.h"
#include "pkg/net/link.h"
#include "tools/stcsim/options.h"
#include "tools/stcsim/splitter.h"

namespace stcsim {

class Simulator {
 public:
  // A frame cut short is reported once the peer has been quiet this long.
  static constexpr std::chrono::milliseconds kQuietFlush{500};

  Simulator(Options options, std::shared_ptr<netx::LineOut> out);

  // Runs until "quit", SIGINT or SIGTERM, or (with --once) the peer's leaving;
  // returns the exit status.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  // A link kept beside the peer (--all-links): read, printed, never sent to.
  struct Other {
    std::shared_ptr<netx::Link> link;
    std::string name;
    Splitter splitter;
  };

  void Print(const std::string& line);
  void Accept();
  void ReadPeer();
  void ReadOther(size_t index);
  // " links=N most=M" with --all-links, else nothing.
  std::string LinkCount() const;
  void ReadStdin();
  void Disconnect(const std::string& reason);
  void Flush();
  void RunScript();
  // Runs one command line. A script's command that needs a peer while there
  // is none is left for later (false); a typed one is refused.
  bool Execute(const std::string& line, bool from_script);
  void SendBytes(const Send& send);
  int PollTimeout() const;

  Options options_;
  std::shared_ptr<netx::LineOut> out_;
  Clock::time_point start_ = Clock::now();
  netx::Fd listener_, signals_;
  std::shared_ptr<netx::Link> peer_;
  std::string peer_name_;
  Splitter splitter_;
  std::vector<Other> others_;
  size_t most_links_ = 0;
  Clock::time_point last_received_{};
  std::deque<std::string> script_;
  Clock::time_point resume_at_{};
  bool stdin_open_;
  std::string stdin_held_;
  bool quit_ = false;
  bool paused_ = false;  // the peer is not read
};

// stcsim's main: parses args (without the program name) and runs.
int Main(const std::vector<std::string>& args);

}  // namespace stcsim
