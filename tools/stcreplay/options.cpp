#include "tools/stcreplay/options.h"

#include <charconv>
#include <cstdlib>

namespace stcreplay {

const char kUsage[] =
    "usage: stcreplay show CAPTURE [options]\n"
    "       stcreplay run CAPTURE [options]\n"
    "Reads a tcpdump capture (pcap or pcapng) of a station's AMI and STC\n"
    "traffic. show prints every message, one per line, secrets masked. run\n"
    "replays it in a site of its own (a private network namespace with\n"
    "MariaDB, the PBX and STC simulators and this build's gateway) and\n"
    "compares what gateway does with what the capture holds.\n"
    "\n"
    "Options:\n"
    "  --ami-port N    an AMI port (default 5038; may be given more than once)\n"
    "  --stc-port N    the STC port (default 6090)\n"
    "  --ami-user USER an AMI user of the daemons (may be given more than once):\n"
    "                  connections of other users are shown, not replayed or compared\n"
    "  --config FILE   a daemon's config.yaml: its asteriskAMIUser is one of the\n"
    "                  daemons' (may be given more than once)\n"
    "  --site ADDRESS  of a capture of several sites, the one whose PBX or daemons'\n"
    "                  host has this address (may be given more than once: together)\n"
    "  --html FILE     also write the timeline as one self-contained HTML page\n"
    "  --speed N       run: N times faster than captured (default 1)\n"
    "  --table FILE    run: t_extension's rows from this SQL dump\n"
    "  --build DIR     run: the build holding gateway, pbxsim and stcsim\n"
    "  --keep-work     run: keep the run's folder (logs, database) and tell where\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 when the replay matches (or show succeeds), 1 when it\n"
    "differs, 2 when the capture cannot be read or the options are wrong.\n";

namespace {

bool Port(const std::string& text, uint16_t& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
  bool ami_given = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--keep-work") {
      out.keep = true;
    } else if (a == "--ami-port" || a == "--stc-port") {
      uint16_t port = 0;
      if (!value(v)) return false;
      if (!Port(v, port)) {
        error = a + ": not a port: " + v;
        return false;
      }
      if (a == "--stc-port") {
        out.ports.stc = port;
      } else {
        if (!ami_given) out.ports.ami.clear();
        ami_given = true;
        out.ports.ami.push_back(port);
      }
    } else if (a == "--speed") {
      if (!value(v)) return false;
      char* end = nullptr;
      out.speed = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(out.speed > 0) || out.speed > 10000) {
        error = "--speed: not a factor from above 0 to 10000: " + v;
        return false;
      }
    } else if (a == "--html") {
      if (!value(out.html)) return false;
    } else if (a == "--table") {
      if (!value(out.table)) return false;
    } else if (a == "--ami-user") {
      if (!value(v)) return false;
      out.ami_users.push_back(v);
    } else if (a == "--site") {
      if (!value(v)) return false;
      out.sites.push_back(v);
    } else if (a == "--config") {
      if (!value(v)) return false;
      out.configs.push_back(v);
    } else if (a == "--build") {
      if (!value(out.build)) return false;
    } else if (a.starts_with("--")) {
      error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (out.help) return true;
  if (positional.size() != 2 || (positional[0] != "show" && positional[0] != "run")) {
    error = "expected: show CAPTURE or run CAPTURE";
    return false;
  }
  out.command = positional[0];
  out.capture = positional[1];
  return true;
}

}  // namespace stcreplay
