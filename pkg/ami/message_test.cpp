#include "pkg/ami/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ami {
namespace {

TEST(MessageTest, SetAppendGetRemove) {
  Message m{{"Action", "Originate"}, {"Variable", "a=1"}};
  m.Append("Variable", "b=2");
  m.Set("Action", "Hangup");
  m.Append("Channel", "PJSIP/1");
  EXPECT_EQ(m.Get("Action"), "Hangup");
  EXPECT_EQ(m.Get("Variable"), "a=1\nb=2");
  EXPECT_EQ(m.Get("action"), "");  // letter case counts
  EXPECT_EQ(m.size(), 3u);
  m.Remove("Variable");
  EXPECT_FALSE(m.Has("Variable"));
  EXPECT_EQ(m, (Message{{"Action", "Hangup"}, {"Channel", "PJSIP/1"}}));
  m.Set("Variable", "c=3");  // a removed name can come back
  EXPECT_EQ(m.Get("Variable"), "c=3");
}

TEST(MessageTest, KeepsOrderOfFirstAddition) {
  Message m;
  for (const char* name : {"Zeta", "Alpha", "Mid"}) m.Set(name, name);
  m.Append("Alpha", "again");
  std::vector<std::string> names;
  for (const auto& [name, value] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
}

TEST(MessageTest, ClearedMessageIsEmptyButRefillsCorrectly) {
  Message m{{"Event", "A"}, {"X", "1"}, {"Y", "2"}};
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.Get("X"), "");
  EXPECT_EQ(m.begin(), m.end());
  m.Append("Event", "B");
  EXPECT_EQ(m, (Message{{"Event", "B"}}));
  Message copy = m;  // spare slots are not copied or compared
  EXPECT_EQ(copy, m);
  EXPECT_EQ(copy.size(), 1u);
}

TEST(MessageTest, CopyMoveSwap) {
  Message a{{"Event", "A"}};
  Message b{{"Event", "B"}, {"X", "1"}};
  Message moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT: moved-from is empty by contract
  EXPECT_EQ(moved.Get("X"), "1");
  swap(a, moved);
  EXPECT_EQ(a.Get("Event"), "B");
  EXPECT_EQ(moved.Get("Event"), "A");
  Message assigned;
  assigned = a;
  EXPECT_EQ(assigned, a);
  b.Set("Event", "C");
  EXPECT_EQ(b.Get("Event"), "C");
}

TEST(MessageTest, ValuesTakenFromTheSameMessage) {
  Message m{{"Channel", "PJSIP/2401-00000001"}, {"Output", "a"}};
  m.Append("Output", "b");
  // Each of these reads a view into m while m grows.
  m.Set("Copy", m.Get("Channel"));
  m.Append("Output", m.Get("Output"));
  m.Set("Channel", m.Get("Copy").substr(0, 10));
  for (int i = 0; i < 100; ++i) m.Set("Filler" + std::to_string(i), m.Get("Copy"));
  EXPECT_EQ(m.Get("Copy"), "PJSIP/2401-00000001");
  EXPECT_EQ(m.Get("Output"), "a\nb\na\nb");
  EXPECT_EQ(m.Get("Channel"), "PJSIP/2401");
  EXPECT_EQ(m.Get("Filler99"), "PJSIP/2401-00000001");
  m.Set("Output", "one");  // a joined value replaced whole
  EXPECT_EQ(m.Get("Output"), "one");
  m.Remove("Output");
  EXPECT_FALSE(m.Has("Output"));
  EXPECT_EQ(m.size(), 102u);
}

// The pairs a walk reads are built on the first walk; several tasks may
// make it at once (the further event handlers share one event).
TEST(MessageTest, ConcurrentWalksOfOneMessage) {
  Message m;
  for (int i = 0; i < 50; ++i) m.Set("H" + std::to_string(i), std::to_string(i));
  const Message& shared = m;
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      size_t n = 0;
      for (const auto& [name, value] : shared) n += name == "H" + value;
      good += n == 50;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(good.load(), 4);
  m.Set("H0", "changed");  // a change is seen by the next walk
  EXPECT_EQ(m.begin()->second, "changed");
}

TEST(MessageTest, FormatMapSortsByName) {
  EXPECT_EQ(FormatMap(Message{}), "map[]");
  EXPECT_EQ(FormatMap(Message{{"Channel", "/^(PJ)?SIP\\/2111-.*$/"}, {"Action", "hangup"}}),
            "map[Action:hangup Channel:/^(PJ)?SIP\\/2111-.*$/]");
}

}  // namespace
}  // namespace ami
