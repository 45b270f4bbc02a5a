// Reads keepalived's notify FIFO and makes what runs follow the last state
// it names, in order. The only state kept is the role last applied: lines
// that arrived while a command ran are read together and only the last
// role among them is applied, so after any sequence of states the target
// matches the last one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ha/notify_line.h"
#include "ha/role_file.h"
#include "ha/target_control.h"
#include "pkg/errors/error.h"
#include "pkg/net/fd.h"

namespace ha {

struct ReaderSettings {
  std::string fifo;       // made (mode 0600) if missing
  std::string instance;   // empty: every INSTANCE line
  std::string role_file;  // empty: none written
};

class FifoReader {
 public:
  using Print = std::function<void(const std::string&)>;

  FifoReader(ReaderSettings settings, TargetControl& target, Print print);

  // Opens the FIFO; an error when it cannot be made or opened.
  errors::Status Open();
  // Reads and applies until `stop_fd` is readable (a signalfd); an error
  // when the FIFO cannot be read.
  errors::Status Run(int stop_fd);

 private:
  // Applies the role unless it is the one last applied.
  void Apply(Role role);
  // The last role among the complete lines held, taken off the buffer.
  std::optional<Role> TakeLines();

  ReaderSettings settings_;
  TargetControl& target_;
  Print print_;
  netx::Fd fifo_;
  std::string held_;
  std::optional<Role> applied_;
};

}  // namespace ha
