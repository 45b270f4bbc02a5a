/*
 * Turns one command line into calls on the simulator's server and a reply text. Execute splits the
 * line into words, tests the command word and the word count branch by branch, and returns from
 * the first branch that fits; a line that fits none ends in the unknown-command error. The reply
 * is a single string with the output first and the "ok" or "error: " line last, which tells a
 * reader that it is complete. What a command changes is held by the server, except for quit, which
 * sets a flag that the caller's loop has to look at after each call.
 */
#include "tools/pbxsim/control.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace pbxsim {

// The extern declaration in control.h gives this const array external linkage; without it the
// array would be local to this file and main.cpp could not link to it.
const char kControlHelp[] =
    "Control commands (standard input, or one per line on the control socket):\n"
    "  answer ACTION default            the usual answer again\n"
    "  answer ACTION success [MESSAGE]  Response: Success with that Message\n"
    "  answer ACTION error MESSAGE      Response: Error with that Message\n"
    "  answer ACTION none               record the action, send no answer\n"
    "  answer ACTION endless            \"Channels will follow\", then list events with its\n"
    "                                   ActionID without end, until the session closes\n"
    "  delay ACTION MS                  answer ACTION only after MS milliseconds (0: at once)\n"
    "  channel NAME CALLERIDNUM CONNECTEDLINENUM [BRIDGEID]\n"
    "                                   add a channel for CoreShowChannels, Hangup, Redirect\n"
    "  channels                         list the channels\n"
    "  channels clear                   forget every channel\n"
    "  hint EXTEN [unavailable]         add a hint (device PJSIP/EXTEN) for ExtensionStateList;\n"
    "                                   its state follows the device's channels\n"
    "  hints clear                      forget every hint\n"
    "  event                            the following \"Name: Value\" lines, up to a blank\n"
    "                                   line, go out as one event to every logged-in session\n"
    "  events FILE                      every blank-line separated block of FILE, as events\n"
    "  flood N                          N realistic call events to every logged-in session\n"
    "  stall reads                      open sessions stop reading what they are sent\n"
    "  stall answers                    open sessions read and record, but answer nothing\n"
    "  stall off                        open sessions are served as usual again\n"
    "  drop                             close every session, keep listening\n"
    "  down [SECONDS]                   close every session and refuse connections until\n"
    "                                   \"up\" (or for SECONDS)\n"
    "  up                               listen again\n"
    "  sessions                         the number of logged-in sessions\n"
    "  wait-sessions N [MS]             wait until N sessions are logged in (default 10000 ms)\n"
    "  actions                          every action received, blank-line separated\n"
    "  help                             this text\n"
    "  quit                             end the simulator\n";

namespace {

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  // Extraction with >> splits at any run of white space, so tabs, doubled blanks and a CR at the
  // line's end do not become part of a word.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The rest of the line after the first `n` words.
std::string RestAfter(std::string_view line, size_t n) {
  size_t pos = 0;
  // Each round skips the blanks and then one word, so pos ends on the blank after word n. With n =
  // 3, "answer Ping error No  such" gives "No  such": the inner spacing survives, which joining
  // the result of Words would lose.
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == line.npos) return "";
    pos = line.find_first_of(" \t", pos);
    if (pos == line.npos) return "";
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == line.npos ? "" : std::string(line.substr(pos));
}

bool ParseNumber(const std::string& text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check refuses "12x", and the sign check refuses "-5". By then out already holds 12 or
  // -5, so callers may use it only after a true result.
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// "ok" is appended directly, so any output passed in must end with its own newline.
std::string Ok(const std::string& output = "") {
  return output + "ok\n";
}
std::string Error(const std::string& why) {
  return "error: " + why + "\n";
}

}  // namespace

std::string Control::Execute(std::string_view line,
                             const std::function<bool(std::string&)>& next_line) {
  std::vector<std::string> w = Words(line);
  // A blank line gets no reply at all, not even "ok".
  if (w.empty()) return "";
  const std::string& cmd = w[0];
  long long number = 0;

  if (cmd == "answer" && w.size() >= 3) {
    Answer answer;
    if (w[2] == "default") {
      answer.kind = Answer::Kind::kDefault;
    } else if (w[2] == "success") {
      answer.kind = Answer::Kind::kSuccess;
    } else if (w[2] == "error") {
      answer.kind = Answer::Kind::kError;
    } else if (w[2] == "none") {
      answer.kind = Answer::Kind::kNone;
    } else if (w[2] == "endless") {
      answer.kind = Answer::Kind::kEndless;
    } else {
      // Nothing has reached the server yet, so a mistyped kind leaves the action's earlier answer
      // in place.
      return Error("answer kind must be default, success, error, none or endless");
    }
    answer.message = RestAfter(line, 3);
    server_.SetAnswer(w[1], answer, /*keep_delay=*/true);
    return Ok();
  }
  if (cmd == "delay" && w.size() == 3 && ParseNumber(w[2], number)) {
    // Keeps the answer kind already set for the action.
    server_.SetAnswerDelay(w[1], std::chrono::milliseconds(number));
    return Ok();
  }
  if (cmd == "channel" && (w.size() == 4 || w.size() == 5)) {
    // Values are single words, so none of them can contain a blank. bridge_id keeps its default
    // unless a fifth word is given.
    Channel c{.name = w[1], .caller_id_num = w[2], .connected_line_num = w[3]};
    if (w.size() == 5) c.bridge_id = w[4];
    server_.AddChannel(std::move(c));
    return Ok();
  }
  if (cmd == "channels" && w.size() == 1) {
    std::string out;
    for (const auto& c : server_.Channels()) {
      out += c.name + " " + c.caller_id_num + " " + c.connected_line_num + "\n";
    }
    return Ok(out);
  }
  if (cmd == "channels" && w.size() == 2 && w[1] == "clear") {
    server_.SetChannels({});
    return Ok();
  }
  if (cmd == "hint" && (w.size() == 2 || (w.size() == 3 && w[2] == "unavailable"))) {
    // The guard lets a third word through only if it is "unavailable", so the word count alone
    // decides: "hint 2401" is available, "hint 2401 unavailable" is not.
    server_.AddHint({.exten = w[1], .available = w.size() == 2});
    return Ok();
  }
  if (cmd == "hints" && w.size() == 2 && w[1] == "clear") {
    server_.SetHints({});
    return Ok();
  }
  if (cmd == "event" && w.size() == 1) {
    std::string block;
    // The header lines are pulled through next_line here, so the caller's loop does not see them
    // as commands. A lone CR also counts as blank, because the standard input reader leaves the CR
    // on. At the end of input the lines read so far are still sent.
    for (std::string l; next_line(l) && !l.empty() && l != "\r";) block += l + "\n";
    if (block.empty()) return Error("empty event");
    return Ok("sent to " + std::to_string(server_.Emit(block)) + "\n");
  }
  if (cmd == "events" && w.size() == 2) {
    std::ifstream in(w[1]);
    if (!in) return Error("cannot read " + w[1]);
    size_t blocks = 0;
    std::string block;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (!l.empty()) {
        block += l + "\n";
        continue;
      }
      // Several blank lines in a row leave the block empty and are neither sent nor counted. The
      // comma keeps both the send and the count under the one condition.
      if (!block.empty()) server_.Emit(block), ++blocks;
      block.clear();
    }
    // The file's last block may have no blank line after it.
    if (!block.empty()) server_.Emit(block), ++blocks;
    return Ok("events " + std::to_string(blocks) + "\n");
  }
  // The number is part of the guard, so "flood x" ends as an unknown command, while "down x" gets
  // an error of its own.
  if (cmd == "flood" && w.size() == 2 && ParseNumber(w[1], number)) {
    size_t reached = server_.Flood(static_cast<size_t>(number));
    return Ok("flooded " + std::to_string(reached) + "\n");
  }
  if (cmd == "stall" && w.size() == 2) {
    if (w[1] == "reads") {
      server_.SetStall(Stall::kReads);
    } else if (w[1] == "answers") {
      server_.SetStall(Stall::kAnswers);
    } else if (w[1] == "off") {
      server_.SetStall(Stall::kNone);
    } else {
      return Error("stall takes reads, answers or off");
    }
    return Ok();
  }
  if (cmd == "drop" && w.size() == 1) {
    server_.Drop();
    return Ok();
  }
  if (cmd == "down" && w.size() <= 2) {
    if (w.size() == 2) {
      if (!ParseNumber(w[1], number)) return Error("down takes whole seconds");
      server_.Down(std::chrono::seconds(number));
    } else {
      server_.Down();
    }
    return Ok();
  }
  if (cmd == "up" && w.size() == 1) {
    if (auto up = server_.Up(); !up) return Error(up.error().message());
    return Ok();
  }
  if (cmd == "sessions" && w.size() == 1) {
    return Ok(std::to_string(server_.LoggedInSessions()) + "\n");
  }
  if (cmd == "wait-sessions" && (w.size() == 2 || w.size() == 3) && ParseNumber(w[1], number)) {
    // The default stays when no third word is given. The wait blocks the calling thread, so the
    // same input's next command runs only after it.
    long long ms = 10000;
    if (w.size() == 3 && !ParseNumber(w[2], ms)) return Error("bad time-out");
    if (!server_.WaitForLoggedIn(static_cast<size_t>(number), std::chrono::milliseconds(ms))) {
      return Error("timed out");
    }
    return Ok();
  }
  if (cmd == "actions" && w.size() == 1) {
    std::string out;
    // MaskedText ends each of its lines itself, so this extra newline is the blank line between
    // actions.
    for (const auto& a : server_.Actions()) out += a.MaskedText() + "\n";
    return Ok(out);
  }
  if (cmd == "help") return Ok(kControlHelp);
  if (cmd == "quit") {
    // Only the flag is set, so the caller can still deliver the "ok" before it ends the program.
    quit_ = true;
    return Ok();
  }
  return Error("unknown command: " + std::string(line));
}

}  // namespace pbxsim
