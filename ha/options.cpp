/*
 * Turns the argument list into Options: the defaults come from the struct's initialisers, and each
 * option given overwrites one field. The last one wins when an option is repeated.
 */
#include "ha/options.h"

namespace ha {

// The defaults named here repeat the initialisers of Options, so a change to one needs the same
// change in the other.
const char kHelp[] = R"(Usage: stcpbx-ha [OPTIONS]

Follows keepalived's notify FIFO (notify_fifo in keepalived.conf) and makes
this node's daemons follow its VRRP state, in order: MASTER runs
"systemctl start stcpbx-active.target"; BACKUP, FAULT, STOP (and DELETED)
run "systemctl stop stcpbx-active.target". Lines that arrive while a command
runs are read together and only the last state among them is applied.

Options:
  --fifo PATH        the FIFO keepalived writes (default
                     /run/stc-pbx-ha/notify.fifo; made if missing)
  --instance NAME    follow only this vrrp_instance (default: every one)
  --role-file PATH   where the role is written for the daemons' status line
                     and metrics (default /run/stc-pbx-ha/role; "" for none)
  --systemctl PATH   the systemctl program (default /usr/bin/systemctl)
  --help             show this text
)";

errors::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Parsing goes on after this, so an unknown argument later in the list still ends in an error
    // instead of the help text.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    std::string* target = a == "--fifo"        ? &o.reader.fifo
                          : a == "--instance"  ? &o.reader.instance
                          : a == "--role-file" ? &o.reader.role_file
                          : a == "--systemctl" ? &o.systemctl
                                               : nullptr;
    if (target == nullptr) return errors::Fail("unknown argument " + a);
    // The next argument is taken as the value whatever it looks like: "--instance --help" follows
    // an instance named "--help".
    if (i + 1 >= args.size()) return errors::Fail(a + " needs a value");
    *target = args[++i];
  }
  // The instance and the role file may be empty, meaning every instance and no file.
  if (o.reader.fifo.empty() || o.systemctl.empty()) {
    return errors::Fail("--fifo and --systemctl need a path");
  }
  return o;
}

}  // namespace ha
