#include "tools/stcreplay/capture.h"

#include <fmt/format.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <tins/loopback.h>
#include <tins/tcp_ip/stream_follower.h>
#include <tins/tins.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "pkg/ami/parser.h"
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

// One direction of one connection, cut into messages.
class Cutter {
 public:
  Cutter(Proto proto, Dir dir) : proto_(proto), dir_(dir), splitter_(false) {}

  void Feed(const std::vector<uint8_t>& bytes, double time, int stream, const RecordSink& sink) {
    if (proto_ == Proto::kStc) {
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

  // The capture ended: a frame cut short comes out as bytes.
  void Finish(double time, int stream, const RecordSink& sink) {
    if (proto_ != Proto::kStc) return;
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

  Proto proto_;
  Dir dir_;
  bool first_ = true;
  bool greeting_ = false;
  ami::Parser parser_;
  stcsim::Splitter splitter_;
};

struct Followed {
  int index = 0;         // into Summary::streams
  bool swapped = false;  // libtins took the peer for the client (capture began mid-way)
  Cutter from_daemon, to_daemon;
  bool fed = false;  // some bytes came in either direction
  bool tls = false;  // and they opened a TLS record
  Followed(int i, bool s, Proto p)
      : index(i), swapped(s), from_daemon(p, Dir::kFromDaemon), to_daemon(p, Dir::kToDaemon) {}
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
        followed_.erase(it);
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
      if (const auto* ip = pdu.find_pdu<Tins::IP>()) {
        std::string key =
            Address(ip->src_addr(), tcp->sport()) + ">" + Address(ip->dst_addr(), tcp->dport());
        closes_.try_emplace(key, std::pair{time, tcp_packets});
      }
    }
    Tins::Packet packet(
        owned.release(),
        Tins::Timestamp(std::chrono::microseconds(static_cast<int64_t>(time * 1e6))),
        Tins::Packet::own_pdu());
    follower_.process_packet(packet);
  }

  void Finish() {
    // Data after a segment the capture missed cannot be put in order.
    for (const auto& [stream, f] : followed_) {
      uint64_t held = uint64_t{stream->client_flow().total_buffered_bytes()} +
                      stream->server_flow().total_buffered_bytes();
      if (held > 0) {
        Warn(fmt::format(
            "stream {}: {} bytes after a gap (segments the capture missed) are left out",
            summary_.streams[f->index].id, held));
      }
    }
    for (auto& [stream, f] : owned_) {
      stcreplay::Stream& s = summary_.streams[f->index];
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
  bool Known(uint16_t port) const { return IsAmi(port) || port == ports_.stc; }

  void OnNewStream(TcpStream& s) {
    if (s.is_v6()) return Ignore(s);
    bool swapped = false;
    uint16_t server_port = s.server_port();
    if (!Known(server_port)) {
      if (!s.is_partial_stream() || !Known(s.client_port())) return Ignore(s);
      swapped = true;
      server_port = s.client_port();
    }
    Proto proto = IsAmi(server_port) ? Proto::kAmi : Proto::kStc;
    stcreplay::Stream info;
    info.id = static_cast<int>(summary_.streams.size()) + 1;
    info.proto = proto;
    std::string client = Address(s.client_addr_v4(), s.client_port());
    std::string server = Address(s.server_addr_v4(), s.server_port());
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
    s.stream_closed_callback([this](TcpStream& st) { followed_.erase(&st); });
  }

  static bool swapped_dir(const Followed& f, bool client) { return client != f.swapped; }

  void Data(Followed& f, bool from_daemon, const std::vector<uint8_t>& bytes) {
    stcreplay::Stream& info = summary_.streams[f.index];
    info.end = now_;
    if (!std::exchange(f.fed, true) && (f.tls = OpensTlsRecord(bytes))) Warn(TlsWarning(info.id));
    if (f.tls) return;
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
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(pcap.get(), &header, &data);
    if (rc == PCAP_ERROR_BREAK) break;
    if (rc != 1) {
      std::string why = pcap_geterr(pcap.get());
      summary.warnings.push_back(
          why.find("truncated") != std::string::npos
              ? fmt::format(
                    "the capture is cut inside its last packet; read up to the cut ({} packets)",
                    summary.packets)
              : fmt::format("reading stopped after {} packets: {}", summary.packets, why));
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
