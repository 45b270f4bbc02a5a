// Captures written at test time: TCP segments in an Ethernet pcap (libtins'
// writer), and the same in a minimal pcapng.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace replaytest {

struct Segment {
  double time;           // seconds
  std::string src, dst;  // "a.b.c.d:port" or "[v6]:port"
  uint32_t seq = 0, ack = 0;
  uint16_t flags = 0;  // Tins::TCP flag bits; ACK is added but to a first SYN
  std::string payload;
};

// Byte-exact Ethernet frames of the segments.
std::vector<std::string> Frames(const std::vector<Segment>& segments);

// The frames as a pcap file of link type `dlt` (Ethernet unless told).
std::string Pcap(const std::vector<Segment>& segments, uint32_t dlt = 1);
// The same packets as tcpdump -i any writes them: Linux cooked v2 headers.
std::string PcapSll2(const std::vector<Segment>& segments);
// The frames as a pcapng file: a section header, one interface, one
// enhanced packet block each.
std::string Pcapng(const std::vector<Segment>& segments);

// A UDP datagram alone, as an Ethernet pcap.
std::string UdpOnlyPcap();

}  // namespace replaytest
