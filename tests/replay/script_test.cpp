// What a replay takes from a capture: the PBX's answers by action name and
// order, the events after each login, one event for its copies on every
// connection, the PBX's drop, and the logins each step waits for.
#include "tools/stcreplay/script.h"

#include <gtest/gtest.h>
#include <tins/tins.h>

#include "tests/env/temp_dir.h"
#include "tests/replay/packets.h"

namespace {

using replaytest::Segment;

constexpr char kPbx[] = "127.0.0.1:5038";
constexpr char kGw[] = "127.0.0.1:40001";
constexpr char kBw[] = "127.0.0.1:40002";

// One AMI connection from its handshake: the daemon's segments and the
// PBX's, each direction's sequence numbers kept.
class Connection {
 public:
  Connection(std::vector<Segment>& out, const char* daemon) : out_(out), daemon_(daemon) {
    out_.push_back({t_, daemon_, kPbx, d_++, 0, Tins::TCP::SYN, ""});
    out_.push_back({t_, kPbx, daemon_, p_++, d_, Tins::TCP::SYN, ""});
  }
  Connection& At(double t) {
    t_ = t;
    return *this;
  }
  Connection& Daemon(const std::string& text) {
    out_.push_back({t_, daemon_, kPbx, d_, p_, Tins::TCP::PSH, text});
    d_ += static_cast<uint32_t>(text.size());
    return *this;
  }
  Connection& Pbx(const std::string& text, uint16_t flags = Tins::TCP::PSH) {
    out_.push_back({t_, kPbx, daemon_, p_, d_, flags, text});
    p_ += static_cast<uint32_t>(text.size()) + (flags & Tins::TCP::FIN ? 1 : 0);
    return *this;
  }

 private:
  std::vector<Segment>& out_;
  const char* daemon_;
  double t_ = 0;
  uint32_t d_ = 100, p_ = 5000;
};

TEST(Script, TakesAnswersEventsDropsAndGates) {
  std::vector<Segment> segments;
  Connection gw(segments, kGw), bw(segments, kBw);
  const std::string booted = "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n";
  for (auto* c : {&gw, &bw}) {
    c->At(0.1).Pbx("Asterisk Call Manager/9.0.0\r\n");
    c->At(0.2).Daemon("Action: Login\r\nUsername: admin\r\nSecret: s\r\nActionID: " +
                      std::string(c == &gw ? "g1" : "b1") + "\r\n\r\n");
    c->At(0.21).Pbx("Response: Success\r\nActionID: " + std::string(c == &gw ? "g1" : "b1") +
                    "\r\nMessage: Authentication accepted\r\n\r\n" + booted);
  }
  // One event the PBX sent to both sessions.
  for (auto* c : {&gw, &bw}) c->At(1.0).Pbx("Event: DialBegin\r\nCallerIDNum: 2401\r\n\r\n");
  gw.At(1.5).Daemon("Action: Originate\r\nChannel: Local/0500\r\nActionID: g2\r\n\r\n");
  gw.At(1.51).Pbx("Response: Error\r\nActionID: g2\r\nMessage: Originate failed\r\n\r\n");
  gw.At(1.6).Daemon("Action: Originate\r\nChannel: Local/0501\r\nActionID: g3\r\n\r\n");
  gw.At(1.61).Pbx(
      "Response: Success\r\nActionID: g3\r\nMessage: Originate successfully queued\r\n\r\n");
  // The PBX closes both connections.
  for (auto* c : {&gw, &bw}) c->At(2.0).Pbx("", Tins::TCP::FIN);

  testenv::TempDir dir;
  stcreplay::Capture capture;
  stcreplay::ReadError error;
  ASSERT_TRUE(
      stcreplay::LoadCapture(dir.Write("s.pcap", replaytest::Pcap(segments)), {}, capture, error))
      << error.message;
  stcreplay::Script script = stcreplay::MakeScript(capture);

  EXPECT_EQ(script.pbx.greeting, "Asterisk Call Manager/9.0.0\r\n");
  EXPECT_TRUE(script.login_captured);
  EXPECT_NEAR(script.anchor, 0.2, 1e-3);  // the first Login, on the capture's clock
  EXPECT_EQ(script.logins, 2u);
  ASSERT_EQ(script.pbx.login_events.size(), 2u);
  for (const auto& events : script.pbx.login_events) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][0], (pbxsim::Headers::value_type{"Event", "FullyBooted"}));
  }
  // Answers by name, in the order the actions were sent.
  ASSERT_EQ(script.pbx.answers["originate"].size(), 2u);
  EXPECT_EQ(script.pbx.answers["originate"][0][0][0].second, "Error");
  EXPECT_EQ(script.pbx.answers["originate"][1][0][0].second, "Success");
  EXPECT_EQ(script.pbx.answers["login"].size(), 2u);

  ASSERT_EQ(script.steps.size(), 2u);
  EXPECT_EQ(script.steps[0].kind, stcreplay::Step::kEvent);
  EXPECT_EQ(script.steps[0].event[0].second, "DialBegin");
  EXPECT_EQ(script.steps[0].logins, 2u);
  EXPECT_NEAR(script.steps[0].after_login, 0.79, 1e-3);  // after the second login's answer
  EXPECT_EQ(script.steps[1].kind, stcreplay::Step::kDrop);
  EXPECT_NEAR(script.steps[1].at, 2.0, 1e-3);
}

}  // namespace
