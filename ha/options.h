// Command line of stcpbx-ha.
#pragma once

#include <string>
#include <vector>

#include "ha/fifo_reader.h"
#include "pkg/errors/error.h"

namespace ha {

struct Options {
  // Filled by position as fifo, instance, role_file: all three are strings, so reordering the
  // fields of ReaderSettings would silently swap these values.
  ReaderSettings reader{"/run/stc-pbx-ha/notify.fifo", "", "/run/stc-pbx-ha/role"};
  std::string systemctl = "/usr/bin/systemctl";
  bool help = false;
};

errors::Result<Options> ParseOptions(const std::vector<std::string>& args);

extern const char kHelp[];

}  // namespace ha
