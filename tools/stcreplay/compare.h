// What the daemons did in the replay beside what they did in the capture:
// gateway's frames to the STC and its AMI actions, lined up by a longest
// common subsequence of their normal forms (heartbeats, Ping and ActionIDs
// left out), the logins counted, and the table at the end.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/stcreplay/capture.h"
#include "tools/stcreplay/site.h"

namespace stcreplay {

struct Pair {
  // '=' in both, '-' captured only, '+' replayed only; not counted: '>'
  // replayed after the capture's end, '<' captured before its first input,
  // '~' what a gap of the capture explains.
  char mark = '=';
  int captured = -1;  // index into Capture::records
  int replayed = -1;  // index into RunResult::received
  std::string text;
};

struct Section {
  std::string title;
  std::string note;
  std::vector<Pair> pairs;
  bool differs = false;
};

struct Comparison {
  std::vector<Section> sections;
  std::set<int> captured_only, replayed_only;
  bool differs = false;
};

Comparison Compare(const Capture& capture, const RunResult& run);

// Past this many cells the table of a longest common subsequence would
// not fit: lists that long (a day's capture) line up by a bounded
// look-ahead instead.
inline constexpr size_t kMaxCells = size_t{16} << 20;

// Two lists of texts lined up; the indices are positions in them.
std::vector<Pair> LineUpTexts(const std::vector<std::string>& a, const std::vector<std::string>& b,
                              size_t max_cells = kMaxCells);

// The report on standard output.
void PrintComparison(const Comparison& comparison, const Capture& capture, const RunResult& run);

}  // namespace stcreplay
