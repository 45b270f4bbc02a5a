/*
 * Finds the capture files under $SOURCE_DIR, or under the working directory when that is unset,
 * and reads them whole. A capture is a pair: the .rx file holds the received bytes end to end, and
 * the timeline gives the offset and length by which they are cut up again.
 */
#include "pkg/ami/fixture_replay.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ami::testing {
namespace {

std::filesystem::path FixtureDir() {
  const char* source = std::getenv("SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "ami";
}

// The whole number after "key": in one JSON line; -1 when absent.
long long JsonNumber(const std::string& line, std::string_view key) {
  // The colon must follow the quoted key directly; strtoll then skips blanks and stops at the
  // first non-digit, so `"off": 128,` gives 128.
  std::string quoted = "\"" + std::string(key) + "\":";
  size_t at = line.find(quoted);
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + quoted.size(), nullptr, 10);
}

}  // namespace

std::vector<std::string> CaptureNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec` passed, a directory that cannot be opened gives an empty list, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(FixtureDir(), ec)) {
    if (entry.path().extension() == ".rx") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting makes it the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadFixture(std::string_view file) {
  std::ifstream in(FixtureDir() / file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<std::vector<std::string>> RxSegments(std::string_view capture) {
  auto rx = ReadFixture(std::string(capture) + ".rx");
  auto timeline = ReadFixture(std::string(capture) + ".timeline.jsonl");
  if (!rx || !timeline) return std::nullopt;
  std::vector<std::string> segments;
  std::istringstream lines(*timeline);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"dir\": \"rx\"") == std::string::npos) continue;
    long long off = JsonNumber(line, "off");
    long long len = JsonNumber(line, "len");
    // A missing number (-1) or a piece past the end fails the whole capture: off 100 with len 50
    // needs at least 150 bytes.
    if (off < 0 || len < 0 || static_cast<size_t>(off + len) > rx->size()) return std::nullopt;
    segments.push_back(rx->substr(static_cast<size_t>(off), static_cast<size_t>(len)));
  }
  return segments;
}

}  // namespace ami::testing
