/*
 * Builds whole capture files in memory for the replay tests, as byte strings that a test can cut
 * or alter before writing them to disk. Segments become Ethernet frames through libtins, one per
 * segment and in the same order, and each writer wraps them in its format's headers, taking the
 * time from the segment with the same index. Numbers are written in the machine's byte order;
 * readers tell it from the magic number at the start, so all header fields must go through the
 * same helpers.
 */
#include "tests/replay/packets.h"

#include <tins/tins.h>

#include <cstring>

namespace replaytest {
namespace {

void Put32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void Put16(std::string& out, uint16_t v) {
  out.append(reinterpret_cast<const char*>(&v), 2);
}

// The port follows the last colon, since an IPv6 address has colons of its own: "[fd00::5]:40001"
// gives "fd00::5" and 40001. An address without a port isn't supported.
std::pair<std::string, uint16_t> Split(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string ip = address.substr(0, colon);
  if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);  // "[::1]:5038"
  return {ip, static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
}

std::string Serialize(Tins::PDU& pdu) {
  auto bytes = pdu.serialize();
  return std::string(bytes.begin(), bytes.end());
}

std::string PcapHeader(uint32_t dlt) {
  std::string out;
  Put32(out, 0xa1b2c3d4);
  Put16(out, 2);
  Put16(out, 4);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 65535);
  Put32(out, dlt);
  return out;
}

// Times are small offsets from a fixed epoch second and must not be negative. The fraction is cut,
// not rounded, to microseconds: 2.01 has no exact double and is stored as 2 s and 9999 us.
void PcapRecord(std::string& out, double time, const std::string& frame) {
  Put32(out, static_cast<uint32_t>(time) + 1800000000u);
  Put32(out, static_cast<uint32_t>((time - static_cast<uint32_t>(time)) * 1e6));
  Put32(out, static_cast<uint32_t>(frame.size()));
  Put32(out, static_cast<uint32_t>(frame.size()));
  out += frame;
}

}  // namespace

std::vector<std::string> Frames(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) {
    auto [sip, sport] = Split(s.src);
    auto [dip, dport] = Split(s.dst);
    // libtins takes the destination first, for ports and for addresses alike; swapping them would
    // reverse the direction of every segment.
    Tins::TCP tcp(dport, sport);
    tcp.seq(s.seq);
    tcp.ack_seq(s.ack);
    // A first SYN carries no ACK; everything after it does.
    const bool first_syn = s.flags == Tins::TCP::SYN && s.ack == 0;
    // A SYN with ack 0 opens a connection; one with ack 101 becomes the SYN-ACK that answers it.
    // Flags of 0 come out as a plain ACK.
    tcp.flags(static_cast<uint16_t>(first_syn ? s.flags : s.flags | Tins::TCP::ACK));
    Tins::EthernetII eth = s.src.starts_with('[') ? Tins::EthernetII() / Tins::IPv6(dip, sip) / tcp
                                                  : Tins::EthernetII() / Tins::IP(dip, sip) / tcp;
    if (!s.payload.empty()) eth /= Tins::RawPDU(s.payload);
    out.push_back(Serialize(eth));
  }
  return out;
}

// dlt only goes into the file header and the frames stay Ethernet, so another value gives a file
// whose label doesn't fit its content.
std::string Pcap(const std::vector<Segment>& segments, uint32_t dlt) {
  std::string out = PcapHeader(dlt);
  auto frames = Frames(segments);
  for (size_t i = 0; i < frames.size(); ++i) PcapRecord(out, segments[i].time, frames[i]);
  return out;
}

std::string PcapSll2(const std::vector<Segment>& segments) {
  std::string out = PcapHeader(276);
  auto frames = Frames(segments);
  for (size_t i = 0; i < frames.size(); ++i) {
    // EtherType IPv4, reserved, interface 1, ARPHRD_LOOPBACK, outgoing,
    // 6 address bytes and 2 of padding; then the IP packet.
    std::string sll2("\x08\x00\x00\x00\x00\x00\x00\x01\x03\x04\x04\x06", 12);
    sll2.append(8, '\0');
    // Dropping the 14-byte Ethernet header leaves the IP packet. The EtherType above is fixed, so
    // the segments must be IPv4.
    PcapRecord(out, segments[i].time, sll2 + frames[i].substr(14));
  }
  return out;
}

std::string Pcapng(const std::vector<Segment>& segments) {
  std::string out;
  // Section header block.
  Put32(out, 0x0A0D0D0A);
  Put32(out, 28);
  Put32(out, 0x1A2B3C4D);
  Put16(out, 1);
  Put16(out, 0);
  Put32(out, 0xFFFFFFFF);
  Put32(out, 0xFFFFFFFF);
  Put32(out, 28);
  // Interface description block: Ethernet, microseconds.
  Put32(out, 1);
  Put32(out, 20);
  Put16(out, 1);
  Put16(out, 0);
  Put32(out, 65535);
  Put32(out, 20);
  auto frames = Frames(segments);
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string& f = frames[i];
    // Frame data is padded to a multiple of 4 but its true size is recorded: 69 bytes take 72, and
    // with 32 bytes of fixed fields, both length fields included, the block is 104 long.
    uint32_t padded = static_cast<uint32_t>((f.size() + 3) / 4 * 4);
    uint32_t total = 32 + padded;
    // Microseconds since the epoch need more than 32 bits, so they are written as two halves, the
    // high one first.
    uint64_t us = static_cast<uint64_t>((segments[i].time + 1800000000.0) * 1e6);
    Put32(out, 6);
    Put32(out, total);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(us >> 32));
    Put32(out, static_cast<uint32_t>(us));
    Put32(out, static_cast<uint32_t>(f.size()));
    Put32(out, static_cast<uint32_t>(f.size()));
    out += f;
    out.append(padded - f.size(), '\0');
    Put32(out, total);
  }
  return out;
}

// A well-formed capture without TCP, for the error about finding no TCP packets.
std::string UdpOnlyPcap() {
  Tins::EthernetII eth = Tins::EthernetII() / Tins::IP("127.0.0.1", "127.0.0.1") /
                         Tins::UDP(53, 4000) / Tins::RawPDU("hello");
  std::string out = PcapHeader(1);
  PcapRecord(out, 0.5, Serialize(eth));
  return out;
}

}  // namespace replaytest
