// The command handlers on the in-process store and a recording AMI sender:
// what each command writes and sends, without a database or a PBX. The
// same commands against the real MariaDB and the PBX simulator are in
// handlers_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/amisession/test_support.h"
#include "common/stc/frame.h"
#include "gateway/commands/handlers.h"
#include "gateway/store/memory_store.h"
#include "tests/gateway/gateway_testing.h"

namespace gateway::commands {
namespace {

using amisession::testing::FakeSender;
using Row = store::MemoryStore::Row;
using Buffer = std::array<uint8_t, stclink::kReceiveBufferSize>;

// Builds the receive buffer for one command. The data starts at frame offset 8, so {3, 5, 2, 9}
// with "a.wav" puts the special value at 8, delay at 9, count at 10, the length at 11 and the name
// from 12.
Buffer Command(uint8_t id, std::vector<uint8_t> data, std::string_view text = {}) {
  data.insert(data.end(), text.begin(), text.end());
  stc::Protocol frame = stc::NewProtocol();
  frame.MessageID = id;
  // Taken after the text was appended, since it counts both: four fixed bytes and "a.wav" make 9.
  frame.DataLength = static_cast<uint16_t>(data.size());
  frame.Data = data;
  std::vector<uint8_t> bytes = frame.Encode();
  // Zero-filled, because the handlers read a name from its offset to the end of the buffer and not
  // just to the end of the frame.
  Buffer buffer{};
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return buffer;
}

// Two rows of each kind are enough to show which ones a command touches: announcements write to
// PACU rows, the alarm reset reads PAIU rows.
std::vector<Row> Table() {
  return {{.exten = "2111", .exttype = "PACU", .patype = "", .special = 0, .status = ""},
          {.exten = "2181", .exttype = "PACU", .patype = "", .special = 0, .status = ""},
          {.exten = "2401", .exttype = "PAIU", .patype = "", .special = 0, .status = ""},
          {.exten = "2402", .exttype = "PAIU", .patype = "", .special = 0, .status = ""}};
}

class HandlersOnStoreTest : public ::testing::Test {
 protected:
  // The actions one command sent, by their Action and Channel or Variable.
  std::vector<std::string> Run(const Buffer& buffer) {
    // The sender keeps the actions of all commands, so those of this one start at the count taken
    // before it.
    size_t before = pbx_.Sent().size();
    Dispatch(buffer, handlers_);
    std::vector<std::string> out;
    auto sent = pbx_.Sent();
    for (size_t i = before; i < sent.size(); ++i) {
      const ami::Message& a = sent[i];
      // A playback is known by its Variable; a hangup has none and is shown by its Channel.
      out.push_back(std::string(a.Get("Action")) + " " +
                    std::string(a.Has("Variable") ? a.Get("Variable") : a.Get("Channel")));
    }
    return out;
  }
  // One "patype/special" string per row, in table order, such as "STN/3".
  std::vector<std::string> Patypes() {
    std::vector<std::string> out;
    for (const Row& row : store_.Rows())
      out.push_back(row.patype + "/" + std::to_string(row.special));
    return out;
  }

  // The actions and the handlers keep references to the members above them, so they are declared
  // after the store, the sender and the state.
  store::MemoryStore store_{Table()};
  FakeSender pbx_;
  health::DaemonState state_;
  actions::Actions actions_{pbx_, state_, logging::ProcessLogger()};
  GatewayHandlers handlers_{store_, actions_, logging::ProcessLogger()};
};

// The steps build on one another: the special value 3 from the first command stays through all
// later ones, which change only the type.
TEST_F(HandlersOnStoreTest, AnnouncementsRecordTheirTypeOnThePacuRowsThenPlay) {
  // The length byte counts the four fixed bytes, so 9 leaves 5 characters, "a.wav"; the action
  // carries the name without its extension.
  EXPECT_THAT(Run(Command(2, {3, 5, 2, 5 + 4}, "a.wav")),
              ::testing::ElementsAre("Originate count=2,filename=a,delay=5"));
  EXPECT_THAT(Patypes(), ::testing::ElementsAre("STN/3", "STN/3", "/0", "/0"));
  EXPECT_THAT(Run(Command(6, {1, 255, 5 + 3}, "b.wav")),
              ::testing::ElementsAre("Originate count=9999999,filename=b,delay=1"));
  EXPECT_THAT(Patypes(), ::testing::ElementsAre("EMG/3", "EMG/3", "/0", "/0"));
  // With play flag 0 nothing is sent, yet the type CHK is recorded.
  EXPECT_THAT(Run(Command(9, {0, 1, 1, 5 + 4}, "c.wav")), ::testing::IsEmpty());
  EXPECT_THAT(Patypes(), ::testing::ElementsAre("CHK/3", "CHK/3", "/0", "/0"));
  // The eight hangups come from the fixed list store::PacuExtens, not from the two PACU rows of
  // this table.
  EXPECT_EQ(Run(Command(7, {0, 0, 0, 0})).size(), 8u);
  EXPECT_THAT(Patypes(), ::testing::ElementsAre("/3", "/3", "/0", "/0"));
  EXPECT_THAT(Run(Command(11, {})), ::testing::ElementsAre("hangup /^(PJ)?SIP\\/2401-.*$/",
                                                           "hangup /^(PJ)?SIP\\/2402-.*$/"));
}

TEST_F(HandlersOnStoreTest, AFailingStoreHoldsBackOnlyTheStationAnnouncement) {
  store_.FailWith("store down");
  gwtest::EntryCapture log;
  // Called directly and not through Run, which would not show the returned status.
  EXPECT_FALSE(handlers_.StationAnn(Command(2, {3, 5, 2, 5 + 4}, "a.wav")));
  EXPECT_THAT(Run(Command(5, {1, 2, 5 + 3}, "s.wav")),
              ::testing::ElementsAre("Originate count=2,filename=s,delay=1"));
  // The failed query leaves the list of units empty, so there is nothing to hang up.
  EXPECT_THAT(Run(Command(11, {})), ::testing::IsEmpty());
  const auto bare = gwtest::BareInfo("update special voice to exten err : store down");
  // One line for each failed store call: the station announcement, the special announcement and
  // the alarm reset.
  EXPECT_THAT(log.Entries(), ::testing::ElementsAre(bare, bare, bare));
}

}  // namespace
}  // namespace gateway::commands
