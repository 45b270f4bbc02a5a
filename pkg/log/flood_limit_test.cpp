// The flood limit: a call site over the rate is cut to the rate plus one
// summary line per window; everything below it is written as before.
#include "pkg/log/flood_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "pkg/log/memory_writer.h"
#include "pkg/log/text_formatter.h"

namespace logging {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWindow = 300ms;

struct Limited {
  explicit Limited(bool limit = true) {
    TextFormatterOptions o;
    o.is_terminal = [] { return false; };
    o.time_layout = TimeLayout::kDateTime;
    logger.SetFormatter(std::make_shared<TextFormatter>(o));
    logger.SetOutput(out);
    logger.SetReportCaller(true);
    if (limit) logger.LimitFloods({.lines_per_window = 20, .window = kWindow});
  }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& line : out->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  // The sum of N over the summary lines.
  size_t LeftOut() const {
    static const std::regex summary("msg=\"([0-9]+) similar lines left out\"");
    size_t n = 0;
    for (const auto& line : out->Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, summary)) n += std::stoul(m[1]);
    }
    return n;
  }
  Logger logger;
  EntryTemplate entries{logger, Fields{{"appname", "quillon"}}};
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
};

void Garbage(EntryTemplate& log, int i) {
  log.Warnf("unparsable line {}", i);
}
void OtherGarbage(EntryTemplate& log, int i) {
  log.Errorf("bad header {}", i);
}

TEST(FloodLimitTest, BelowTheRateEveryLineIsWrittenAsWithoutTheLimit) {
  Limited limited;
  Limited plain(/*limit=*/false);
  for (Limited* l : {&limited, &plain}) {
    for (int i = 0; i < 20; ++i) Garbage(l->entries, i);
    for (int i = 0; i < 20; ++i) OtherGarbage(l->entries, i);
    for (int i = 0; i < 500; ++i) l->entries.Infof("info is never limited {}", i);
  }
  std::this_thread::sleep_for(kWindow * 2);
  EXPECT_EQ(limited.Count("unparsable line"), 20u);
  EXPECT_EQ(limited.Count("bad header"), 20u);
  EXPECT_EQ(limited.Count("info is never limited"), 500u);
  EXPECT_EQ(limited.Count("similar lines left out"), 0u);
  // Same lines, up to the time stamps the clock gives.
  const std::regex time("time=\"[^\"]*\"");
  EXPECT_EQ(std::regex_replace(limited.out->Text(), time, ""),
            std::regex_replace(plain.out->Text(), time, ""));
}

TEST(FloodLimitTest, ABurstGivesTheRateThenOneSummaryWhenItsWindowEnds) {
  Limited l;
  for (int i = 0; i < 100; ++i) Garbage(l.entries, i);
  for (int i = 0; i < 3; ++i) OtherGarbage(l.entries, i);  // another site: its own count
  EXPECT_EQ(l.Count("unparsable line"), 20u);
  EXPECT_EQ(l.Count("unparsable line 19\""), 1u);
  ASSERT_EQ(l.Count("similar lines left out"), 0u) << "before the window ends";

  // The flood has stopped; the summary still comes, once, at the site's
  // level, with its caller and fields.
  std::this_thread::sleep_for(kWindow * 3);
  const auto lines = l.out->Lines();
  ASSERT_EQ(l.Count("similar lines left out"), 1u) << l.out->Text();
  const std::string& summary = lines.back();
  EXPECT_THAT(summary, HasSubstr("level=warning msg=\"80 similar lines left out\""));
  EXPECT_THAT(summary, HasSubstr("::Garbage\" file="));
  EXPECT_THAT(summary, HasSubstr("flood_limit_test.cpp:"));
  EXPECT_THAT(summary, HasSubstr("appname=quillon"));
  EXPECT_EQ(l.Count("bad header"), 3u);
}

// A steady flood over several windows: per window at most the rate and one
// summary, and every line is either written or counted.
TEST(FloodLimitTest, ASteadyFloodIsWrittenAtTheRateAndFullyAccountedFor) {
  Limited l;
  int logged = 0;
  const auto end = std::chrono::steady_clock::now() + kWindow * 4;
  while (std::chrono::steady_clock::now() < end) {
    Garbage(l.entries, logged++);
    OtherGarbage(l.entries, logged);
    std::this_thread::sleep_for(200us);
  }
  std::this_thread::sleep_for(kWindow * 2);
  const size_t written = l.Count("unparsable line") + l.Count("bad header");
  EXPECT_EQ(written + l.LeftOut(), 2u * logged);
  // Four windows and a part, for each of two sites.
  EXPECT_LE(written, 2u * 20 * 6);
  EXPECT_LE(l.Count("similar lines left out"), 2u * 6);
  EXPECT_GE(l.Count("similar lines left out"), 2u * 4);
}

// Summaries are written by a helper thread that exists only while lines are
// left out; a logger going away with one pending does not wait for it.
TEST(FloodLimitTest, ALoggerWithAPendingSummaryEndsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  {
    Limited l;
    for (int i = 0; i < 50; ++i) Garbage(l.entries, i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWindow);
}

}  // namespace
}  // namespace logging
