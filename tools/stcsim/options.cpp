#include "tools/stcsim/options.h"

#include <cstdlib>

#include "pkg/net/tcp.h"

namespace stcsim {

// The declaration in options.h gives this constant external linkage; a const at namespace scope
// would otherwise be local to its source file. In the raw string backslashes stand for themselves,
// and a closing parenthesis followed by a double quote would end it. The text repeats values that
// live in code: the default addresses and ports from the end of ParseOptions, and the + 4 and + 3
// of the length byte from the layouts in commands.cpp. They have to be changed together.
const char kHelp[] = R"(Usage: stcsim [OPTIONS] [COMMAND]...

A stand-in for the STC controller. It listens for the gateway's STC link,
prints every frame that arrives on one line, and sends the commands typed on
standard input, given as arguments or listed in a script file.

With --console it is instead the local peer of bridgewatch's console link: it
prints the console lines and heartbeats that arrive and sends every line typed
on standard input as a console line.

Options:
  --host ADDR         IPv4 address to listen on (default 0.0.0.0; with
                      --console 127.0.0.1)
  --port N            port to listen on (default 6090; with --console 10601);
                      0 lets the system pick one, shown in the listening line
  --listen ADDR:PORT  both at once
  --console           be bridgewatch's console peer instead of the STC
  --script FILE       run the commands of FILE, one per line, once a peer
                      has connected; '#' starts a comment line
  --no-stdin          do not read standard input
  --once              exit when the first peer disconnects
  --time              start each output line with the seconds since start
  --all-links         accept every connection while one is open, not one at
                      a time: the newest link is the peer commands go to;
                      the others are read too, their lines ending in
                      peer=ADDR:PORT. The connected and disconnected lines
                      then end in links=N most=M (open now, most at once)
  --rcvbuf BYTES      receive buffer of the peer's socket, so that a "pause"
                      fills it (and the sender's buffer) within a few frames
  --help              show this text

Each argument after the options is one command (quote it), run after the
script. Commands run only while a peer is connected; "wait" and "quit" also
without one. Standard input ending does not stop the simulator: it stops on
"quit", SIGINT, SIGTERM or, with --once, when the peer leaves.

STC commands (numbers 0-255, decimal or 0x hex). What the gateway does with
each is given after the arrow.
  station SPECIAL DELAY COUNT FILE   message ID 2 -> patype STN on the PACU
                                     rows (special too, unless 0), then plays
                                     FILE to the PACU group
  special DELAY COUNT FILE           message ID 5 -> patype SPC, plays FILE;
                                     COUNT 255 plays 9999999 times
  emergency DELAY COUNT FILE         message ID 6 (also: emg) -> patype EMG,
                                     plays FILE; COUNT 255 as for special
  dcs DELAY COUNT FILE               message ID 8 -> patype DCS, plays FILE;
                                     COUNT 255 as for special
  selfcheck PLAY DELAY COUNT FILE    message ID 9 (also: self-check) ->
                                     patype CHK; plays FILE only if PLAY is 1
  stop                               message ID 7 -> hangs up the eight PACU
                                     extensions, clears patype
  listen-in TARGET                   message ID 10, action 1 -> redirects the
                                     alarm unit's call to 2311, hangs up PACU,
                                     then calls TARGET to barge in on PACU
                                     (ChanSpy, options q,E,B)
  redirect TARGET                    message ID 10, action 2 -> redirects the
                                     alarm unit's call to 0300
  hangup TARGET                      message ID 10, action 3 -> hangs up TARGET
  alarm ACTION TARGET                message ID 10 with any action byte
                                     (0 and 4-255 are ignored by the gateway)
  reset-all                          message ID 11 -> hangs up every PAIU
                                     extension of t_extension
  frame ID [HEX]                     any message ID, data given in hex
  raw HEX                            bytes exactly as given, no framing
  wait SECONDS                       pause the script (fractions allowed)
  pause                              stop reading the peer: what it sends
                                     waits in the socket buffers, and then
                                     in the peer
  resume                             read the peer again
  quit                               exit

FILE and TARGET are the rest of the line and may hold blanks. Options may
follow the command name: len=N sets the length byte instead of the computed
one (FILE characters + 4 for station and selfcheck, + 3 for special,
emergency and dcs; TARGET characters for the alarm commands); src=N and dst=N
set the frame's source and destination (default 1 and 2).
  station 3 5 2 station1.wav
  special len=20 1 255 chime.wav
  listen-in 2401

Console mode: each line typed on standard input is sent as it is, followed by
a line feed; a line starting with '!' is a command instead ("!raw 7F8E",
"!quit"). Arguments and the script take "line TEXT", "raw", "frame", "wait"
and "quit".

Output, one line per event, the event's kind first (after the time with
--time). Texts are in double quotes with \" \\ \n \r \t \xHH escapes:
  listening ADDR:PORT mode=stc|console
  connected peer=ADDR:PORT
  disconnected peer=ADDR:PORT reason="..."
  recv heartbeat counter=N bytes=HEX          gateway heartbeat (ID 0x21)
  recv alarm-status digits=DD status=NAME code=N bytes=HEX
                                              ID 0x26; DD: the extension's
                                              3rd and 4th characters; NAME:
                                              idle, dial, queue, connect,
                                              unavailable or unknown
  recv console-heartbeat bytes=HEX            bridgewatch heartbeat (ID 0x01)
  recv frame src=N dst=N id=0xNN len=N data=HEX check=0xNN bytes=HEX
  recv line text="..."                        a console line (console mode)
  warn bad-frame bytes=HEX error="..."        check byte or end marker wrong
  warn garbage bytes=HEX                      bytes outside any frame
  warn incomplete bytes=HEX                   a frame cut short, peer quiet
  sent COMMAND FIELDS... bytes=HEX
  paused / resumed                            after "pause" and "resume"
  error "..."                                 a command that failed
)";

errors::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> errors::Result<std::string> {
      if (i + 1 >= args.size()) return errors::Fail(a + " needs a value");
      return args[++i];
    };
    auto port = [&](const std::string& text) -> errors::Status {
      auto p = netx::ParsePort(text);
      if (!p) return errors::Fail(p.error());
      o.port = *p;
      return {};
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--console") {
      o.mode = Mode::kConsole;
    } else if (a == "--host") {
      auto v = value();
      if (!v) return errors::Fail(v.error());
      o.host = *v;
    } else if (a == "--port") {
      auto v = value();
      if (!v) return errors::Fail(v.error());
      if (auto s = port(*v); !s) return errors::Fail(s.error());
    } else if (a == "--listen") {
      auto v = value();
      if (!v) return errors::Fail(v.error());
      size_t colon = v->rfind(':');
      if (colon == std::string::npos) return errors::Fail("--listen needs ADDR:PORT");
      o.host = v->substr(0, colon);
      if (auto s = port(v->substr(colon + 1)); !s) return errors::Fail(s.error());
    } else if (a == "--script") {
      auto v = value();
      if (!v) return errors::Fail(v.error());
      o.script = *v;
    } else if (a == "--no-stdin") {
      o.read_stdin = false;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--all-links") {
      o.all_links = true;
    } else if (a == "--time") {
      o.time = true;
    } else if (a == "--rcvbuf") {
      auto v = value();
      if (!v) return errors::Fail(v.error());
      char* end = nullptr;
      long bytes = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || bytes <= 0 || bytes > (1 << 30)) {
        return errors::Fail("--rcvbuf needs a number of bytes, not \"" + *v + "\"");
      }
      o.rcvbuf = static_cast<int>(bytes);
    } else if (a.starts_with("--")) {
      return errors::Fail("unknown option " + a);
    } else {
      o.commands.push_back(a);
    }
  }
  if (o.host.empty()) o.host = o.mode == Mode::kConsole ? "127.0.0.1" : "0.0.0.0";
  if (o.port < 0) o.port = o.mode == Mode::kConsole ? 10601 : 6090;
  return o;
}

}  // namespace stcsim
