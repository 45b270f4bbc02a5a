#include "tools/stcreplay/capture.h"

#include <fmt/format.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <tins/loopback.h>
#include <tins/tcp_ip/stream_follower.h>
#include <tins/tins.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "pkg/ami/parser.h"
#include "tools/stcreplay/mysql.h"
#include "tools/stcreplay/tls_sniff.h"

namespace stcreplay {
namespace {

using TcpStream = Tins::TCPIP::Stream;
using Tins::TCPIP::StreamFollower;

constexpr std::string_view kGreetingPrefix = "Asterisk Call Manager/";
constexpr char kLinkTypes[] = "Ethernet, Linux cooked (SLL or SLL2), BSD loopback or raw IP";

// The first PDU of one packet, for the link types tcpdump writes.
std::unique_ptr<Tins::PDU> ParseLink(int dlt, const uint8_t* data, uint32_t len) {
  switch (dlt) {
    case DLT_EN10MB:
      return std::unique_ptr<Tins::PDU>(new Tins::EthernetII(data, len));
    case DLT_NULL:
    case DLT_LOOP:
      return std::unique_ptr<Tins::PDU>(new Tins::Loopback(data, len));
    case DLT_LINUX_SLL:
      return std::unique_ptr<Tins::PDU>(new Tins::SLL(data, len));
    case DLT_LINUX_SLL2:
      // libtins has no class for it: a fixed 20-byte header whose first two
      // bytes are the EtherType of what follows.
      if (len < 20) throw Tins::malformed_packet();
      if (data[0] == 0x86 && data[1] == 0xDD)
        return std::unique_ptr<Tins::PDU>(new Tins::IPv6(data + 20, len - 20));
      if (data[0] == 0x08 && data[1] == 0x00)
        return std::unique_ptr<Tins::PDU>(new Tins::IP(data + 20, len - 20));
      return nullptr;
    case DLT_RAW:
    case DLT_IPV4:
      if (len > 0 && (data[0] >> 4) == 6)
        return std::unique_ptr<Tins::PDU>(new Tins::IPv6(data, len));
      return std::unique_ptr<Tins::PDU>(new Tins::IP(data, len));
    default:
      return nullptr;
  }
}

bool KnownLink(int dlt) {
  return dlt == DLT_EN10MB || dlt == DLT_NULL || dlt == DLT_LOOP || dlt == DLT_LINUX_SLL ||
         dlt == DLT_LINUX_SLL2 || dlt == DLT_RAW || dlt == DLT_IPV4;
}

std::string Address(const Tins::IPv4Address& ip, uint16_t port) {
  return fmt::format("{}:{}", ip.to_string(), port);
}
std::string Address(const Tins::IPv6Address& ip, uint16_t port) {
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

// One direction of one connection, cut into messages.
class Cutter {
 public:
  Cutter(Proto proto, Dir dir)
      : proto_(proto),
        dir_(dir),
        splitter_(proto == Proto::kConsole),
        mysql_(dir == Dir::kFromDaemon) {}

  void Feed(const std::vector<uint8_t>& data, double time, int stream, const RecordSink& sink) {
    const std::vector<uint8_t>* in = &data;
    std::vector<uint8_t> after_gap;
    if (resync_) {
      skipped_.insert(skipped_.end(), data.begin(), data.end());
      const size_t at = Boundary();
      if (at == std::string::npos) {
        // Bounded: only a boundary's first bytes need keeping.
        if (skipped_.size() > kMaxSkipped) skipped_.erase(skipped_.begin(), skipped_.end() - 16);
        return;
      }
      after_gap.assign(skipped_.begin() + static_cast<std::ptrdiff_t>(at), skipped_.end());
      skipped_.clear();
      resync_ = false;
      in = &after_gap;
    }
    const std::vector<uint8_t>& bytes = *in;
    if (proto_ == Proto::kDb) {
      for (auto& text : mysql_.Feed(bytes)) {
        Record r = Base(time, stream);
        r.text = std::move(text);
        sink(r);
      }
      return;
    }
    if (proto_ != Proto::kAmi) {
      for (auto& piece : splitter_.Feed(bytes)) Emit(std::move(piece), time, stream, sink);
      return;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (first_ && dir_ == Dir::kToDaemon) {
      greeting_ = text.starts_with(
          kGreetingPrefix.substr(0, std::min(text.size(), kGreetingPrefix.size())));
    }
    first_ = false;
    parser_.Feed(text);
    if (greeting_) {
      std::string line;
      auto got = parser_.NextLine(line);
      if (!got) return Broken(got.error().message());
      if (!*got) return;
      greeting_ = false;
      Record r = Base(time, stream);
      r.greeting = true;
      r.text = line;
      sink(r);
    }
    for (;;) {
      Record r = Base(time, stream);
      auto got = parser_.Next(r.ami);
      if (!got) return Broken(got.error().message());
      if (!*got) break;
      sink(r);
    }
  }

  // A database connection's answers are read with its commands.
  void PairWith(const Cutter& client) { mysql_.Pair(&client.mysql_); }

  // The capture missed `missing` bytes here: what was under way is given
  // up, a gap record marks the place, and reading goes on at the next
  // message boundary (an AMI message's first header, an STC frame's start).
  void Gap(uint32_t missing, double time, int stream, const RecordSink& sink) {
    parser_.Reset();
    splitter_ = stcsim::Splitter(proto_ == Proto::kConsole);
    mysql_.Gap();
    greeting_ = false;
    first_ = false;
    resync_ = true;
    Record r = Base(time, stream);
    r.gap = true;
    r.gap_bytes = missing;
    sink(r);
  }

  // The capture ended: a frame cut short comes out as bytes.
  void Finish(double time, int stream, const RecordSink& sink) {
    if (proto_ == Proto::kAmi || proto_ == Proto::kDb) return;
    for (auto& piece : splitter_.Flush()) Emit(std::move(piece), time, stream, sink);
  }

  std::string broken;  // why this direction was given up, or empty

 private:
  Record Base(double time, int stream) const {
    Record r;
    r.time = time;
    r.stream = stream;
    r.dir = dir_;
    r.proto = proto_;
    return r;
  }
  void Emit(stcsim::Piece piece, double time, int stream, const RecordSink& sink) {
    Record r = Base(time, stream);
    r.piece = std::move(piece);
    sink(r);
  }
  void Broken(const std::string& why) {
    broken = why;
    parser_.Reset();
  }

  // Where the next message begins in skipped_, or npos.
  size_t Boundary() const {
    std::string_view text(reinterpret_cast<const char*>(skipped_.data()), skipped_.size());
    if (proto_ != Proto::kAmi) return text.find("\x7F\x8E\x9D");
    auto starts_message = [&](size_t at) {
      for (std::string_view head : {"action:", "event:", "response:"}) {
        if (text.size() - at < head.size()) continue;
        bool same = true;
        for (size_t i = 0; i < head.size() && same; ++i) {
          same = std::tolower(static_cast<unsigned char>(text[at + i])) == head[i];
        }
        if (same) return true;
      }
      return false;
    };
    if (starts_message(0)) return 0;
    // The gap may have taken a message's last line but not its blank line.
    if (text.starts_with("\r\n") && starts_message(2)) return 2;
    if (text.starts_with("\n") && starts_message(1)) return 1;
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      // A blank line ends a message: "\n\n" or "\n\r\n".
      size_t next = at + 1;
      if (next < text.size() && text[next] == '\r') ++next;
      if (next < text.size() && text[next] == '\n' && starts_message(next + 1)) return next + 1;
    }
    return std::string_view::npos;
  }

  static constexpr size_t kMaxSkipped = size_t{1} << 20;

  Proto proto_;
  Dir dir_;
  bool resync_ = false;
  std::vector<uint8_t> skipped_;  // bytes after a gap, before the next boundary
  bool first_ = true;
  bool greeting_ = false;
  ami::Parser parser_;
  stcsim::Splitter splitter_;
  MysqlCutter mysql_;
};

struct Followed {
  int index = 0;         // into Summary::streams
  bool swapped = false;  // libtins took the peer for the client (capture began mid-way)
  bool heard = false;    // AMI: the peer has sent something
  bool greeted = false;  // ... and began with the greeting
  Cutter from_daemon, to_daemon;
  bool fed = false;  // some bytes came in either direction
  bool tls = false;  // and they opened a TLS record
  Followed(int i, bool s, Proto p)
      : index(i), swapped(s), from_daemon(p, Dir::kFromDaemon), to_daemon(p, Dir::kToDaemon) {
    to_daemon.PairWith(from_daemon);
  }
};

class Reader {
 public:
  Reader(const Ports& ports, const RecordSink& sink, Summary& summary)
      : ports_(ports), sink_(sink), summary_(summary) {
    follower_.follow_partial_streams(true);
    // A capture is read after the fact: a connection quiet for hours is
    // still the same connection.
    follower_.stream_keep_alive(std::chrono::hours(24 * 365));
    follower_.new_stream_callback([this](TcpStream& s) { OnNewStream(s); });
    follower_.stream_termination_callback([this](TcpStream& s,
                                                 StreamFollower::TerminationReason why) {
      const char* reason = why == StreamFollower::BUFFERED_DATA     ? "too much data out of order"
                           : why == StreamFollower::SACKED_SEGMENTS ? "too many SACKed segments"
                                                                    : "no packets for too long";
      auto it = followed_.find(&s);
      if (it != followed_.end()) {
        Warn(fmt::format("stream {} given up: {}", summary_.streams[it->second->index].id, reason));
        Forget(s);
      }
    });
  }

  // Takes the packet's first PDU.
  void Packet(std::unique_ptr<Tins::PDU> owned, double time) {
    Tins::PDU& pdu = *owned;
    now_ = time;
    const auto* tcp = pdu.find_pdu<Tins::TCP>();
    if (!tcp) return;
    ++tcp_packets;
    if (tcp->flags() & (Tins::TCP::FIN | Tins::TCP::RST)) {
      std::string key;
      if (const auto* ip = pdu.find_pdu<Tins::IP>()) {
        key = Address(ip->src_addr(), tcp->sport()) + ">" + Address(ip->dst_addr(), tcp->dport());
      } else if (const auto* ip6 = pdu.find_pdu<Tins::IPv6>()) {
        key = Address(ip6->src_addr(), tcp->sport()) + ">" + Address(ip6->dst_addr(), tcp->dport());
      }
      if (!key.empty()) closes_.try_emplace(key, std::pair{time, tcp_packets});
    }
    const bool acks = tcp->flags() & Tins::TCP::ACK;
    const uint32_t ack = tcp->ack_seq();
    const uint16_t sport = tcp->sport(), dport = tcp->dport();
    Tins::Packet packet(
        owned.release(),
        Tins::Timestamp(std::chrono::microseconds(static_cast<int64_t>(time * 1e6))),
        Tins::Packet::own_pdu());
    follower_.process_packet(packet);
    if (acks && !gaps_.empty()) AckedPastGap(sport, dport, ack);
  }

  void Finish() {
    // Data still held after a gap at the end: no retransmission came.
    for (const auto& [stream, f] : followed_) {
      // libtins owns the stream; only its key here is const.
      auto& open = const_cast<TcpStream&>(*stream);
      for (bool client : {true, false}) {
        const auto& held = (client ? open.client_flow() : open.server_flow()).buffered_payload();
        for (size_t n = held.size(); n > 0 && SkipGap(open, client); --n) {
        }
      }
    }
    for (auto& [stream, f] : owned_) {
      stcreplay::Stream& s = summary_.streams[f->index];
      // A connection seen from its start whose peer never greeted is some
      // other protocol on the AMI port (a web client, a scanner).
      if (s.proto == Proto::kAmi && !s.partial && !f->greeted && !f->tls && s.end > s.begin) {
        Warn(
            fmt::format("stream {} ({} to port {}): no AMI greeting from the peer; it may not be "
                        "AMI, read as AMI all the same",
                        s.id, s.daemon, s.peer.substr(s.peer.rfind(':') + 1)));
      }
      f->from_daemon.Finish(now_, s.id, sink_);
      f->to_daemon.Finish(now_, s.id, sink_);
      for (const std::string* why : {&f->from_daemon.broken, &f->to_daemon.broken}) {
        if (!why->empty()) Warn(fmt::format("stream {}: AMI given up: {}", s.id, *why));
      }
    }
    for (auto& s : summary_.streams) {
      auto d = closes_.find(s.daemon + ">" + s.peer);
      auto p = closes_.find(s.peer + ">" + s.daemon);
      if (d != closes_.end() && (p == closes_.end() || d->second.second < p->second.second)) {
        s.closed_by = 'd';
        s.closed_at = d->second.first;
      } else if (p != closes_.end()) {
        s.closed_by = 'p';
        s.closed_at = p->second.first;
      }
    }
  }

  uint64_t tcp_packets = 0;

 private:
  bool IsAmi(uint16_t port) const {
    return std::find(ports_.ami.begin(), ports_.ami.end(), port) != ports_.ami.end();
  }
  bool Known(uint16_t port) const {
    return IsAmi(port) || port == ports_.stc || port == ports_.console || port == ports_.db;
  }

  void OnNewStream(TcpStream& s) {
    bool swapped = false;
    uint16_t server_port = s.server_port();
    if (!Known(server_port)) {
      if (!s.is_partial_stream() || !Known(s.client_port())) return Ignore(s);
      swapped = true;
      server_port = s.client_port();
    }
    Proto proto = IsAmi(server_port)              ? Proto::kAmi
                  : server_port == ports_.console ? Proto::kConsole
                  : server_port == ports_.db      ? Proto::kDb
                                                  : Proto::kStc;
    stcreplay::Stream info;
    info.id = static_cast<int>(summary_.streams.size()) + 1;
    info.proto = proto;
    std::string client = s.is_v6() ? Address(s.client_addr_v6(), s.client_port())
                                   : Address(s.client_addr_v4(), s.client_port());
    std::string server = s.is_v6() ? Address(s.server_addr_v6(), s.server_port())
                                   : Address(s.server_addr_v4(), s.server_port());
    info.daemon = swapped ? server : client;
    info.peer = swapped ? client : server;
    info.partial = s.is_partial_stream();
    info.begin = info.end = now_;
    summary_.streams.push_back(info);
    auto f = std::make_shared<Followed>(info.id - 1, swapped, proto);
    owned_.emplace_back(&s, f);
    followed_[&s] = f;
    s.auto_cleanup_payloads(true);
    s.client_data_callback(
        [this, f](TcpStream& st) { Data(*f, swapped_dir(*f, true), st.client_payload()); });
    s.server_data_callback(
        [this, f](TcpStream& st) { Data(*f, swapped_dir(*f, false), st.server_payload()); });
    s.stream_closed_callback([this](TcpStream& st) { Forget(st); });
    // Data beyond a hole: a gap, once the receiver has acknowledged it.
    s.client_out_of_order_callback([this](TcpStream& st, uint32_t, const std::vector<uint8_t>&) {
      gaps_.try_emplace({&st, true}, now_);
    });
    s.server_out_of_order_callback([this](TcpStream& st, uint32_t, const std::vector<uint8_t>&) {
      gaps_.try_emplace({&st, false}, now_);
    });
  }

  void Forget(TcpStream& st) {
    followed_.erase(&st);
    gaps_.erase({&st, true});
    gaps_.erase({&st, false});
  }

  // A packet from the receiver of a flow with a hole acknowledged data
  // beyond the hole: the receiver had the bytes the capture missed, so no
  // retransmission will fill it.
  void AckedPastGap(uint16_t sport, uint16_t dport, uint32_t ack) {
    for (auto it = gaps_.begin(); it != gaps_.end();) {
      auto [stream, client] = (it++)->first;
      const Tins::TCPIP::Flow& flow = client ? stream->client_flow() : stream->server_flow();
      if (flow.buffered_payload().empty()) {
        gaps_.erase({stream, client});  // filled after all
        continue;
      }
      const uint16_t sender = client ? stream->client_port() : stream->server_port();
      const uint16_t receiver = client ? stream->server_port() : stream->client_port();
      if (sport != receiver || dport != sender) continue;
      if (static_cast<int32_t>(ack - flow.buffered_payload().begin()->first) > 0) {
        SkipGap(*stream, client);
      }
    }
  }

  // Skips the flow's hole to its first held segment; false when none.
  bool SkipGap(TcpStream& stream, bool client) {
    Tins::TCPIP::Flow& flow = client ? stream.client_flow() : stream.server_flow();
    if (flow.buffered_payload().empty()) {
      gaps_.erase({&stream, client});
      return false;
    }
    auto it = followed_.find(&stream);
    if (it == followed_.end()) return false;
    Followed& f = *it->second;
    const uint32_t next = flow.buffered_payload().begin()->first;
    const uint32_t missing = next - flow.sequence_number();
    const bool from_daemon = swapped_dir(f, client);
    stcreplay::Stream& info = summary_.streams[f.index];
    // The gap is placed where the data beyond it first came.
    auto hole = gaps_.find({&stream, client});
    const double at = hole != gaps_.end() ? hole->second : now_;
    Warn(
        fmt::format("stream {}: {} bytes the capture missed at {:.3f} ({}); read on from the next "
                    "message",
                    info.id, missing, at, from_daemon ? "from the daemon" : "to the daemon"));
    (from_daemon ? f.from_daemon : f.to_daemon).Gap(missing, at, info.id, sink_);
    // libtins moves its sequence number and drops what it held: the held
    // segments that follow on from the gap are taken out first, in order.
    auto& held = flow.buffered_payload();
    std::vector<uint8_t> bytes;
    uint32_t seq = next;
    for (auto seg = held.find(seq); seg != held.end(); seg = held.find(seq)) {
      bytes.insert(bytes.end(), seg->second.begin(), seg->second.end());
      seq += static_cast<uint32_t>(seg->second.size());
      held.erase(seg);
    }
    flow.advance_sequence(seq);
    Data(f, from_daemon, bytes);
    gaps_.erase({&stream, client});
    if (!flow.buffered_payload().empty()) gaps_.try_emplace({&stream, client}, now_);
    return true;
  }

  static bool swapped_dir(const Followed& f, bool client) { return client != f.swapped; }

  void Data(Followed& f, bool from_daemon, const std::vector<uint8_t>& bytes) {
    stcreplay::Stream& info = summary_.streams[f.index];
    info.end = now_;
    if (!std::exchange(f.fed, true) && (f.tls = OpensTlsRecord(bytes))) Warn(TlsWarning(info.id));
    if (f.tls) return;
    if (info.proto == Proto::kAmi && !from_daemon && !f.heard) {
      f.heard = true;
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      f.greeted = text.starts_with(
          kGreetingPrefix.substr(0, std::min(text.size(), kGreetingPrefix.size())));
    }
    (from_daemon ? f.from_daemon : f.to_daemon).Feed(bytes, now_, info.id, sink_);
  }

  void Ignore(TcpStream& s) {
    s.ignore_client_data();
    s.ignore_server_data();
  }

  void Warn(std::string text) { summary_.warnings.push_back(std::move(text)); }

  const Ports& ports_;
  const RecordSink& sink_;
  Summary& summary_;
  StreamFollower follower_;
  double now_ = 0;
  std::map<const TcpStream*, std::shared_ptr<Followed>> followed_;  // open in libtins
  // Flows (the stream, its client's side or not) holding data beyond a
  // hole, with when that data first came.
  std::map<std::pair<TcpStream*, bool>, double> gaps_;
  std::vector<std::pair<const TcpStream*, std::shared_ptr<Followed>>>
      owned_;  // every one, in order
  // "src>dst" -> the first FIN or RST: its time and its place among the
  // packets, which orders two of the same time.
  std::map<std::string, std::pair<double, uint64_t>> closes_;
};

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

std::string PortList(const Ports& ports) {
  std::string out;
  for (uint16_t p : ports.ami) out += fmt::format("{}{}", out.empty() ? "" : ",", p);
  return out;
}

}  // namespace

bool ReadCapture(const std::string& path, const Ports& ports, const RecordSink& sink,
                 Summary& summary, ReadError& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error.message =
        fmt::format("{}: cannot read the file (expected a pcap or pcapng capture)", path);
    return false;
  }
  summary.bytes = static_cast<uint64_t>(st.st_size);
  if (st.st_size == 0) {
    error.message = fmt::format("{}: the file is empty (expected a pcap or pcapng capture)", path);
    return false;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, PcapCloser> pcap(
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf));
  if (!pcap) {
    std::string why = errbuf;
    if (why.find("truncated") != std::string::npos || st.st_size < 24) {
      error.message = fmt::format(
          "{}: the capture is cut inside its file header (expected a whole pcap or pcapng header)",
          path);
    } else {
      error.message =
          fmt::format("{}: not a capture (expected a pcap or pcapng file): {}", path, why);
    }
    return false;
  }
  const int dlt = pcap_datalink(pcap.get());
  const char* name = pcap_datalink_val_to_name(dlt);
  summary.link = name ? name : fmt::format("DLT {}", dlt);
  if (!KnownLink(dlt)) {
    error.message = fmt::format("{}: link type {} cannot be read (expected {})", path, summary.link,
                                kLinkTypes);
    return false;
  }
  Reader reader(ports, sink, summary);
  bool have_start = false;
  std::string stopped;  // libpcap's reason when it stopped before the end
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(pcap.get(), &header, &data);
    if (rc == PCAP_ERROR_BREAK) break;
    if (rc != 1) {
      stopped = pcap_geterr(pcap.get());
      summary.warnings.push_back(
          stopped.find("truncated") != std::string::npos
              ? fmt::format(
                    "the capture is cut inside its last packet; read up to the cut ({} packets)",
                    summary.packets)
              : fmt::format("reading stopped after {} packets: libpcap says: {}", summary.packets,
                            stopped));
      break;
    }
    ++summary.packets;
    double t = static_cast<double>(header->ts.tv_sec) + header->ts.tv_usec / 1e6;
    if (!have_start) {
      summary.start = t;
      have_start = true;
    }
    std::unique_ptr<Tins::PDU> pdu;
    try {
      pdu = ParseLink(dlt, data, header->caplen);
    } catch (const std::exception&) {
      continue;  // a packet too short for its headers: nothing of TCP to take
    }
    if (!pdu) continue;
    try {
      reader.Packet(std::move(pdu), t - summary.start);
    } catch (const std::exception& e) {
      summary.warnings.push_back(fmt::format("packet {} skipped: {}", summary.packets, e.what()));
    }
  }
  reader.Finish();
  if (summary.packets == 0 && !stopped.empty()) {
    // Nothing read: libpcap's own reason is the one to give.
    error.message =
        stopped.find("truncated") != std::string::npos
            ? fmt::format("{}: the capture is cut inside its first packet (libpcap says: {})", path,
                          stopped)
            : fmt::format("{}: the capture is corrupt at its first packet (libpcap says: {})", path,
                          stopped);
    return false;
  }
  if (reader.tcp_packets == 0 && !stopped.empty()) {
    error.message = fmt::format("{}: no TCP packets before libpcap stopped after {} packets: {}",
                                path, summary.packets, stopped);
    return false;
  }
  if (reader.tcp_packets == 0) {
    error.message = fmt::format("{}: no TCP packets (expected AMI on port {} or STC on port {})",
                                path, PortList(ports), ports.stc);
    return false;
  }
  if (summary.streams.empty()) {
    error.message = fmt::format("{}: no AMI or STC connection (expected TCP to port {} or {})",
                                path, PortList(ports), ports.stc);
    return false;
  }
  return true;
}

bool LoadCapture(const std::string& path, const Ports& ports, Capture& capture, ReadError& error) {
  capture = {};
  if (!ReadCapture(
          path, ports, [&](Record& r) { capture.records.push_back(std::move(r)); }, capture.summary,
          error)) {
    return false;
  }
  std::stable_sort(capture.records.begin(), capture.records.end(),
                   [](const Record& a, const Record& b) { return a.time < b.time; });
  return true;
}

}  // namespace stcreplay
