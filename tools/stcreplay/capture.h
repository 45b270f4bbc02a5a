// A capture read into timed messages: every AMI connection and STC
// connection found in a pcap or pcapng file, its TCP streams reassembled
// (libtins), each direction cut into AMI messages (pkg/ami's parser) or STC
// frames (the daemons' codec).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/ami/message.h"
#include "tools/stcsim/splitter.h"

namespace stcreplay {

// kConsole: bridgewatch's console link to its local STC endpoint (frames
// and text lines).
// kDb: gateway's MariaDB connection, each packet told in words (Record::text).
enum class Proto { kAmi, kStc, kConsole, kDb };

// The daemon is always the client: it dials the PBX and the STC.
enum class Dir { kFromDaemon, kToDaemon };

struct Ports {
  std::vector<uint16_t> ami{5038};
  uint16_t stc = 6090;
  uint16_t console = 10601;  // bridgewatch's console peer
  uint16_t db = 3306;        // gateway's MariaDB
};

struct Stream {
  int id = 0;
  Proto proto = Proto::kAmi;
  std::string daemon;    // "ip:port" of the daemon's end
  std::string peer;      // "ip:port" of the PBX or the STC
  bool partial = false;  // the capture began inside this connection
  double begin = 0, end = 0;
  // Who closed first: 'd' the daemon, 'p' the peer, 0 still open at the end.
  char closed_by = 0;
  double closed_at = 0;
  std::string user;    // AMI: the Username of its first Login, "" when none was captured
  bool other = false;  // AMI: another client's, not a daemon's (see daemons.h)
};

struct Record {
  double time = 0;  // seconds since the capture's first packet
  int stream = 0;
  Dir dir = Dir::kFromDaemon;
  Proto proto = Proto::kAmi;
  bool greeting = false;  // the PBX's first line
  // Segments the capture missed in this direction: what was under way is
  // dropped and reading goes on at the next message boundary.
  bool gap = false;
  uint32_t gap_bytes = 0;  // how many bytes are missing
  std::string text;        // the greeting line; a database packet told in words
  ami::Message ami;        // an AMI message
  stcsim::Piece piece{};   // an STC frame (or bytes that are none)
};

struct Summary {
  std::vector<Stream> streams;
  std::vector<std::string> warnings;
  std::string link;  // the link type's name
  uint64_t packets = 0;
  uint64_t bytes = 0;  // the file's size
  double start = 0;    // the first packet's time, seconds since the epoch
};

// A failure to read the file at all (exit status 2): one line saying what
// was expected.
struct ReadError {
  std::string message;
};

using RecordSink = std::function<void(Record&)>;

// Reads the capture, handing each message to `sink` in the order the
// streams' data became whole. On failure returns false with `error` set.
bool ReadCapture(const std::string& path, const Ports& ports, const RecordSink& sink,
                 Summary& summary, ReadError& error);

struct Capture {
  Summary summary;
  std::vector<Record> records;  // by time; stable for one stream
};

// ReadCapture keeping every record.
bool LoadCapture(const std::string& path, const Ports& ports, Capture& capture, ReadError& error);

}  // namespace stcreplay
