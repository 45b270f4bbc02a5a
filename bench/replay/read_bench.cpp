// stcreplay's reader on a day-sized capture: a pcap of about 1 GB made at
// run time (an AMI connection carrying the realistic event flood in
// Ethernet-sized segments, with the daemon's ACKs, a Login and Pings, some
// segments out of order; an STC connection with heartbeats and alarm
// frames), then read, reassembled and indexed as `stcreplay show` and
// `run` read it. Prints the read speed; the goal is 100 MB/s or more.
//   stcreplay_read_bench [--size-mb=N] [--keep=FILE]
#include <tins/tins.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/pbxsim/flood.h"
#include "tools/stcreplay/capture.h"

namespace {

// Payload bytes of every flood segment. With 20 bytes of IP and 20 of TCP header, a full one stays
// under Ethernet's 1500.
constexpr size_t kSegment = 1448;

// Writes a classic pcap file: one file header, then a 16-byte record header before each packet. It
// counts the bytes itself, so a caller can watch the size without asking the file system.
class PcapOut {
 public:
  explicit PcapOut(const std::string& path) : out_(path, std::ios::binary) {
    // Six host-order words, 24 bytes. The magic tells a reader the byte order and that fractions
    // are microseconds; on a little-endian machine 0x00040002 is stored as version 2, then 4. The
    // last two are the snapshot length and link type 1, Ethernet.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    out_.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  // The packet is a non-const reference, so callers name each one before writing it; a temporary
  // would not bind.
  void Write(double t, Tins::PDU& pdu) {
    auto bytes = pdu.serialize();
    // Whole seconds are moved to a fixed epoch offset and the rest becomes microseconds: t = 2.5
    // gives 1800000002 and 500000. Captured and original length are equal because nothing is cut.
    uint32_t rec[4] = {static_cast<uint32_t>(t) + 1800000000u,
                       static_cast<uint32_t>((t - static_cast<uint32_t>(t)) * 1e6),
                       static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size())};
    out_.write(reinterpret_cast<const char*>(rec), sizeof rec);
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    written_ += sizeof rec + bytes.size();
  }
  // The 24 is the file header, which written_ leaves out.
  uint64_t written() const { return written_ + 24; }
  // A stream's failure state is sticky, so this one check after the last packet also catches any
  // earlier failed write.
  bool ok() { return static_cast<bool>(out_.flush()); }

 private:
  std::ofstream out_;
  uint64_t written_ = 0;
};

Tins::EthernetII Segment(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                         uint32_t seq, uint32_t ack, std::string_view payload) {
  // libtins takes the destination before the source, for ports here and for addresses below. An
  // empty payload makes a bare ACK without PSH.
  Tins::TCP tcp(dport, sport);
  tcp.seq(seq);
  tcp.ack_seq(ack);
  tcp.flags(Tins::TCP::ACK | (payload.empty() ? 0 : Tins::TCP::PSH));
  Tins::EthernetII eth = Tins::EthernetII() / Tins::IP(dst, src) / tcp;
  if (!payload.empty())
    eth /= Tins::RawPDU(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return eth;
}

// Returns the capture's size, or 0 when writing failed; a good file holds at least its header, so
// 0 is unambiguous.
uint64_t MakeCapture(const std::string& path, uint64_t target) {
  PcapOut out(path);
  const std::string flood = pbxsim::BuildFloodCycle().bytes;
  const char *daemon = "127.0.0.1", *pbx = "127.0.0.1", *gw = "192.168.17.14";
  double t = 0;
  uint32_t pbx_seq = 1000, daemon_seq = 500, gw_seq = 100, stc_seq = 900;
  // A SYN uses up one sequence number, hence the increments through the references. With 500 and
  // 1000, the SYN carries 500, the SYN-ACK 1000 acknowledging 501, and the last ACK 501 and 1001,
  // which is where the data starts.
  auto handshake = [&](const char* a, uint16_t ap, const char* b, uint16_t bp, uint32_t& as,
                       uint32_t& bs) {
    Tins::TCP syn(bp, ap);
    syn.seq(as++);
    syn.flags(Tins::TCP::SYN);
    Tins::EthernetII s1 = Tins::EthernetII() / Tins::IP(b, a) / syn;
    out.Write(t, s1);
    Tins::TCP synack(ap, bp);
    synack.seq(bs++);
    synack.ack_seq(as);
    synack.flags(Tins::TCP::SYN | Tins::TCP::ACK);
    Tins::EthernetII s2 = Tins::EthernetII() / Tins::IP(a, b) / synack;
    out.Write(t, s2);
    auto s3 = Segment(a, ap, b, bp, as, bs, "");
    out.Write(t, s3);
  };
  // Both ends of each connection share one address, so only the ports tell the directions apart.
  handshake(daemon, 40001, pbx, 5038, daemon_seq, pbx_seq);
  handshake(gw, 38000, gw, 6090, gw_seq, stc_seq);
  const std::string greeting = "Asterisk Call Manager/9.0.0\r\n";
  auto g = Segment(pbx, 5038, daemon, 40001, pbx_seq, daemon_seq, greeting);
  out.Write(t, g);
  pbx_seq += greeting.size();
  const std::string login =
      "Action: Login\r\nUsername: admin\r\nSecret: bench-Secret\r\nActionID: 1\r\n\r\n";
  auto l = Segment(daemon, 40001, pbx, 5038, daemon_seq, pbx_seq, login);
  out.Write(t, l);
  daemon_seq += login.size();
  // The explicit length is needed: the frame contains zero bytes, at which a plain C string would
  // end.
  const std::string heartbeat("\x7F\x8E\x9D\x02\x01\x21\x00\x04\x01\x00\x00\x00\x27\xFE", 14);
  const std::string alarm("\x7F\x8E\x9D\x00\x00\x26\x00\x04\x31\x30\x02\x00\x21\xFE", 14);
  size_t at = 0, n = 0;
  double next_beat = 2;
  // The size is tested once per pass, so the file ends slightly over the target. The count grows
  // even if the disk refuses the data, so the loop still ends and ok() reports the failure.
  while (out.written() < target) {
    std::string chunk;
    // Cuts the flood as an endless ring, so messages straddle segments and the reader has to
    // reassemble them. The flood must not be empty, as `at` is taken modulo its size.
    while (chunk.size() < kSegment) {
      size_t take = std::min(kSegment - chunk.size(), flood.size() - at);
      chunk.append(flood, at, take);
      at = (at + take) % flood.size();
    }
    // At 20 microseconds a pass, the 2-second beat comes about every 100,000 passes, roughly 150
    // MB. A smaller capture therefore holds no heartbeat, alarm or Ping.
    t += 20e-6;
    ++n;
    if (n % 500 == 0) {
      // Two segments out of order: the second is captured first.
      std::string second;
      // `at` already stands after chunk, so these are the bytes that follow it in the stream.
      for (size_t i = 0; i < kSegment; ++i, at = (at + 1) % flood.size()) second += flood[at];
      auto b = Segment(pbx, 5038, daemon, 40001, pbx_seq + kSegment, daemon_seq, second);
      auto a = Segment(pbx, 5038, daemon, 40001, pbx_seq, daemon_seq, chunk);
      out.Write(t, b);
      out.Write(t, a);
      pbx_seq += 2 * kSegment;
    } else {
      auto a = Segment(pbx, 5038, daemon, 40001, pbx_seq, daemon_seq, chunk);
      out.Write(t, a);
      pbx_seq += kSegment;
    }
    // Comes after pbx_seq has moved, so after a swapped pair (500 is even) the ACK covers both
    // segments.
    if (n % 2 == 0) {
      auto ack = Segment(daemon, 40001, pbx, 5038, daemon_seq, pbx_seq, "");
      out.Write(t, ack);
    }
    if (t >= next_beat) {
      next_beat += 2;
      auto hb = Segment(gw, 38000, gw, 6090, gw_seq, stc_seq, heartbeat);
      out.Write(t, hb);
      gw_seq += heartbeat.size();
      auto al = Segment(gw, 38000, gw, 6090, gw_seq, stc_seq, alarm);
      out.Write(t, al);
      gw_seq += alarm.size();
      const std::string ping = "Action: Ping\r\nActionID: 2\r\n\r\n";
      auto p = Segment(daemon, 40001, pbx, 5038, daemon_seq, pbx_seq, ping);
      out.Write(t, p);
      daemon_seq += ping.size();
    }
  }
  return out.ok() ? out.written() : 0;
}

// What an index keeps of each message: enough to find it again.
struct Entry {
  double time;
  uint32_t stream;
  uint8_t proto;
  uint32_t size;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mb = 1024;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) size_mb = std::stoull(argv[i] + 10);
    if (std::strncmp(argv[i], "--keep=", 7) == 0) keep = argv[i] + 7;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = keep.empty() ? std::string(tmp ? tmp : "/tmp") + "/stcreplay-bench-" +
                                        std::to_string(::getpid()) + ".pcap"
                                  : keep;
  auto made_at = std::chrono::steady_clock::now();
  // The option counts MiB while the printout uses 10^6 bytes: 1024 is shown as 1073.7 MB.
  uint64_t bytes = MakeCapture(path, size_mb << 20);
  if (bytes == 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  double make_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count();
  std::printf("capture: %s, %.1f MB, made in %.1f s\n", path.c_str(), bytes / 1e6, make_s);

  std::vector<Entry> index;
  // Reserved before the clock starts, so up to 4,194,304 messages the timing includes no regrowth
  // of the index.
  index.reserve(4 << 20);
  stcreplay::Summary summary;
  stcreplay::ReadError error;
  auto began = std::chrono::steady_clock::now();
  bool ok = stcreplay::ReadCapture(
      path, {},
      [&](stcreplay::Record& r) {
        index.push_back(
            {r.time, static_cast<uint32_t>(r.stream), static_cast<uint8_t>(r.proto),
             static_cast<uint32_t>(r.proto == stcreplay::Proto::kAmi ? r.ami.size()
                                                                     : r.piece.bytes.size())});
      },
      summary, error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Removed before the result is checked, so a failed read leaves no temporary file either; a file
  // named by --keep stays.
  if (keep.empty()) ::unlink(path.c_str());
  if (!ok) {
    std::fprintf(stderr, "read failed: %s\n", error.message.c_str());
    return 1;
  }
  // Counts the whole file, packet and record headers included, not just the payload.
  const double mbps = bytes / 1e6 / seconds;
  std::printf("read and indexed: %llu packets, %zu messages, %zu streams, %zu warnings in %.2f s\n",
              static_cast<unsigned long long>(summary.packets), index.size(),
              summary.streams.size(), summary.warnings.size(), seconds);
  std::printf("read speed: %.0f MB/s (goal 100 MB/s: %s)\n", mbps, mbps >= 100 ? "met" : "NOT met");
  return 0;
}
