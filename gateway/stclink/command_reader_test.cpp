/*
 * Tests the choice of handler by message ID, first by calling Dispatch directly and then through
 * HandleStcCmd on a loopback connection. RecordingHandlers copies what each handler is given. The
 * fixture runs the reader on its own thread while the test plays the STC, and it waits for printed
 * lines to control which bytes share a read. The reader cases pin down that one read counts as one
 * command, whatever the frame boundaries are.
 */
#include "gateway/stclink/command_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace gateway::stclink {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Call {
  std::string name;
  std::vector<uint8_t> given;  // what the handler got, copied
};

// The reader thread records while the test thread looks on, so both go through mu_, and Calls
// returns a copy that later commands cannot change.
class RecordingHandlers : public CommandHandlers {
 public:
  errors::Status StationAnn(ReceiveBuffer b) override { return Record("StationAnn", b); }
  void SpecialAnn(ReceiveBuffer b) override { Record("SpecialAnn", b); }
  void EmgMsg(ReceiveBuffer b) override { Record("EmgMsg", b); }
  void AnnStop(std::array<uint8_t, 4> b) override { Record("AnnStop", b); }
  void DcsAnn(ReceiveBuffer b) override { Record("DcsAnn", b); }
  void SelfCheck(ReceiveBuffer b) override { Record("SelfCheck", b); }
  void AlarmHandle(AlarmBuffer b) override { Record("AlarmHandle", b); }
  // This command carries no data, so an empty slice is recorded and the expected bytes stay empty.
  void AlarmResetAll() override { Record("AlarmResetAll", std::span<const uint8_t>()); }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(size_t n) {
    return netx::testing::WaitUntil([&] { return Calls().size() >= n; });
  }

 private:
  errors::Status Record(const char* name, std::span<const uint8_t> given) {
    std::lock_guard lock(mu_);
    calls_.push_back({name, {given.begin(), given.end()}});
    // A failing station command must not stop the reader.
    return errors::Fail("recorded");
  }

  std::mutex mu_;
  std::vector<Call> calls_;
};

// Neighbouring bytes differ, so a slice taken at the wrong offset shows up: offsets 8 to 11 hold
// 57, 64, 71 and 78. The ID is written last, over the pattern's own value at offset 5.
std::array<uint8_t, kReceiveBufferSize> Buffer(uint8_t id) {
  std::array<uint8_t, kReceiveBufferSize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  b[5] = id;
  return b;
}

TEST(DispatchTest, EveryMessageIdGetsItsSlice) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int id = 0; id < 256; ++id) {
    RecordingHandlers handlers;
    auto buffer = Buffer(static_cast<uint8_t>(id));
    Dispatch(buffer, handlers);
    auto calls = handlers.Calls();
    std::vector<uint8_t> whole(buffer.begin(), buffer.end());
    std::vector<uint8_t> want;
    std::string name;
    switch (id) {
      case 2:
        name = "StationAnn", want = whole;
        break;
      case 5:
        name = "SpecialAnn", want = whole;
        break;
      case 6:
        name = "EmgMsg", want = whole;
        break;
      case 7:
        name = "AnnStop", want = {buffer[8], buffer[9], buffer[10], buffer[11]};
        break;
      case 8:
        name = "DcsAnn", want = whole;
        break;
      case 9:
        name = "SelfCheck", want = whole;
        break;
      case 10:
        name = "AlarmHandle", want.assign(buffer.begin() + 10, buffer.end());
        break;
      case 11:
        name = "AlarmResetAll";
        break;
      default:
        break;
    }
    // An empty name marks an ID without a handler, for which nothing at all may be recorded.
    if (name.empty()) {
      EXPECT_TRUE(calls.empty()) << "message ID " << id;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << "message ID " << id;
    EXPECT_EQ(calls[0].name, name);
    EXPECT_EQ(calls[0].given, want) << name;
  }
}

// The reader on a real loopback connection, fed by the test as the STC.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netx::testing::LoopbackListener listener;
    auto fd = netx::DialTcp("127.0.0.1", listener.port());
    ASSERT_TRUE(fd);
    auto peer = listener.Accept();
    ASSERT_TRUE(peer);
    stc_ = std::move(*peer);
    auto link = std::make_shared<netx::Link>(std::move(*fd));
    // The thread copies its arguments, so state_ needs std::ref to reach the reader as the
    // fixture's own object. The settings are passed explicitly because default arguments do not
    // apply through a function pointer.
    reader_ = std::thread(HandleStcCmd, link, handlers_, std::ref(state_),
                          ReaderSettings{capture_.out()});
  }
  // Closing the test's end makes the reader see EOF and return; without that the join would wait
  // forever. The join must come before the fixture's members are destroyed, since the reader uses
  // state_ and capture_.
  void TearDown() override {
    stc_.Reset();
    reader_.join();
  }

  // Sends bytes and waits until the reader has printed them, so that the
  // next send cannot share a read with them.
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(stc_.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ++sent_;
    // This waits for the printed line only; a test that needs the handler's record waits for it
    // with WaitCalls.
    ASSERT_TRUE(capture_.WaitFor("Received from server: ", 10s, sent_));
  }

  netx::testing::OutputCapture capture_;
  health::DaemonState state_;
  std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
  netx::Fd stc_;
  std::thread reader_;
  int sent_ = 0;
};

// Gives the expected slice for a short read: the bytes sent, then zeros up to the slice's size.
std::vector<uint8_t> Padded(const std::string& head, size_t size) {
  std::vector<uint8_t> v(head.begin(), head.end());
  v.resize(size, 0);
  return v;
}

TEST_F(ReaderTest, PrintsRawBytesAndDispatchesEachRead) {
  const std::string station =
      "\x7F\x8E\x9D\x01\x02\x02\x00\x06\x03\x05\x02\x07"
      "ab.wav\x11\xFE";
  Send(station);
  ASSERT_TRUE(handlers_->WaitCalls(1));
  // A wrong check byte and wrong markers do not matter.
  const std::string special = "\x00\x00\x00\x01\x02\x05\x00\x01\x09\x99\x99"s;
  Send(special);
  ASSERT_TRUE(handlers_->WaitCalls(2));
  Send("\x7F\x8E\x9D\x01"s);  // fewer than six bytes: offset 5 reads zero
  Send("\x7F\x8E\x9D\x01\x02\x21\x00\x04\x01\x00\x00\x00\x27\xFE"s);  // heartbeat ID: ignored
  stc_.Reset();
  // Each command ends before the next read, so once the EOF line is there every call has been
  // recorded and the printed text is complete.
  ASSERT_TRUE(capture_.WaitFor("Error reading from server: EOF\n"));

  EXPECT_EQ(
      capture_.Text(),
      "Received from server: " + station + "\n" + "Received from server: " + special + "\n" +
          "Received from server: \x7F\x8E\x9D\x01\n" +
          "Received from server: \x7F\x8E\x9D\x01\x02\x21\x00\x04\x01\x00\x00\x00\x27\xFE\n"s +
          "Error reading from server: EOF\n");
  auto calls = handlers_->Calls();
  // Four reads are printed but only two make calls: the IDs 0 and 0x21 of the last two have no
  // handler.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "StationAnn");
  EXPECT_EQ(calls[0].given, Padded(station, kReceiveBufferSize));
  EXPECT_EQ(calls[1].name, "SpecialAnn");
  EXPECT_EQ(calls[1].given, Padded(special, kReceiveBufferSize));
}

TEST_F(ReaderTest, MergedFramesRunOnlyTheFirstAndSplitFramesRunEachPart) {
  // The s suffix keeps the zero bytes; a plain literal would end at the first one, here after six
  // bytes.
  const std::string stop = "\x7F\x8E\x9D\x01\x02\x07\x00\x04\x01\x02\x03\x04\x07\xFE"s;
  const std::string reset = "\x7F\x8E\x9D\x01\x02\x0B\x00\x00\x08\xFE"s;
  // The read holds 14 + 10 = 24 bytes. Only offset 5 of the read picks a handler, so the reset
  // frame starting at offset 14 is printed but never run.
  Send(stop + reset);  // one read
  ASSERT_TRUE(handlers_->WaitCalls(1));
  // A frame split over two reads: the first part runs on its own, with zeros
  // after what arrived; the second part's sixth byte, here 0x0A, picks
  // AlarmHandle.
  Send(stop.substr(0, 9));
  Send("\x02\x03\x04\x07\xFE\x0A\x07\x08\x09\x0A\x0B"s);
  ASSERT_TRUE(handlers_->WaitCalls(3));
  stc_.Reset();
  ASSERT_TRUE(capture_.WaitFor("Error reading from server: EOF\n"));

  EXPECT_EQ(netx::testing::Count(capture_.Text(), "Received from server: "), 3);
  EXPECT_NE(capture_.Text().find("Received from server: " + stop + reset + "\n"),
            std::string::npos);
  auto calls = handlers_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "AnnStop");
  EXPECT_EQ(calls[0].given, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(calls[1].name, "AnnStop");
  // The first nine bytes end at offset 8, so only the 1 arrived and offsets 9 to 11 are zero.
  EXPECT_EQ(calls[1].given, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(calls[2].name, "AlarmHandle");
  // The second part has eleven bytes, so its last one, at offset 10, is all that AlarmHandle gets
  // before the zeros.
  EXPECT_EQ(calls[2].given, Padded("\x0B", kReceiveBufferSize - kAlarmOffset));
}

TEST_F(ReaderTest, ShortFramesLeaveZerosAndNoByteOfAnEarlierRead) {
  // Filling the whole buffer with 0xAA first makes any byte left over from this read visible in
  // the shorter ones that follow.
  std::string full(kReceiveBufferSize, '\xAA');
  full[5] = 9;  // SelfCheck, a whole buffer of 0xAA
  Send(full);
  ASSERT_TRUE(handlers_->WaitCalls(1));
  Send("\x7F\x8E\x9D\x01\x02\x07\x00\x04\x05\x06"s);  // stop, cut after offset 9
  // All seven bytes lie before offset 10, so AlarmHandle still runs but its slice is entirely
  // zero.
  Send("\x7F\x8E\x9D\x01\x02\x0A\x00"s);              // alarm command of seven bytes
  // Six bytes is the shortest read that can carry an ID, as the last byte is the one at offset 5.
  Send("\x7F\x8E\x9D\x01\x02\x09"s);                  // self-check of six bytes
  ASSERT_TRUE(handlers_->WaitCalls(4));
  auto calls = handlers_->Calls();
  EXPECT_EQ(calls[0].given, std::vector<uint8_t>(full.begin(), full.end()));
  EXPECT_EQ(calls[1].name, "AnnStop");
  EXPECT_EQ(calls[1].given, (std::vector<uint8_t>{5, 6, 0, 0}));
  EXPECT_EQ(calls[2].name, "AlarmHandle");
  EXPECT_EQ(calls[2].given, std::vector<uint8_t>(kReceiveBufferSize - kAlarmOffset, 0));
  EXPECT_EQ(calls[3].name, "SelfCheck");
  EXPECT_EQ(calls[3].given, Padded("\x7F\x8E\x9D\x01\x02\x09", kReceiveBufferSize));
}

}  // namespace
}  // namespace gateway::stclink
