// A short AMI conversation of the preflight check, apart from the daemon's
// client: dial within a time limit, read the greeting, send an action and
// read blocks until the one answering it. Every wait has a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/fd.h"

namespace check {

// One message: its header lines in order, names as sent.
struct Block {
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name` (any letter case), "" when missing.
  std::string Get(std::string_view name) const;
  // Every line of the block, as "Name: Value".
  std::vector<std::string> Lines() const;
};

class AmiProbe {
 public:
  // Connects to host:port (a name is looked up, as the daemons do).
  static errors::Result<AmiProbe> Dial(const std::string& host, const std::string& port,
                                       std::chrono::milliseconds timeout);

  // The first line the PBX sends.
  errors::Result<std::string> Greeting(std::chrono::milliseconds timeout);
  // Sends `headers` as one action with ActionID `id`; returns the response
  // carrying that ID. Blocks before it that are not its answer (events) are
  // kept for TakeEvents. Values with a line break are refused unsent.
  errors::Result<Block> Send(const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& id, std::chrono::milliseconds timeout);
  // The next block, when one arrives in time.
  std::optional<Block> NextBlock(std::chrono::milliseconds timeout);
  // Events read so far.
  std::vector<Block> TakeEvents() { return std::exchange(events_, {}); }

 private:
  explicit AmiProbe(netx::Fd fd) : fd_(std::move(fd)) {}
  // Reads more bytes until the deadline; false when none came or the PBX
  // closed.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> TakeLine();

  netx::Fd fd_;
  std::string buffer_;
  std::vector<Block> events_;
  bool closed_ = false;
};

}  // namespace check
