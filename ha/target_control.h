// Starts or stops the target that holds the daemons of the active node.
// Only two fixed commands ever run, `systemctl start stcpbx-active.target`
// and `systemctl stop stcpbx-active.target`: nothing read from the FIFO
// reaches a command line.
#pragma once

#include <string>

#include "ha/notify_line.h"
#include "pkg/errors/error.h"

namespace ha {

inline constexpr char kActiveTarget[] = "stcpbx-active.target";

class TargetControl {
 public:
  // `systemctl` is the program to run (the system's, or a test's stand-in).
  explicit TargetControl(std::string systemctl) : systemctl_(std::move(systemctl)) {}
  virtual ~TargetControl() = default;

  // Runs `systemctl start|stop stcpbx-active.target` and waits for it: an
  // error when it could not run or exited with another status than 0.
  virtual errors::Status Apply(Role role);

 private:
  std::string systemctl_;
};

}  // namespace ha
