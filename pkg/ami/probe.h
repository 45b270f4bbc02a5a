// A short synchronous AMI conversation, for a preflight check: one timed
// dial, the greeting, then one action at a time and its answer. It reads
// with the client's parser and writes with the client's action writer, so
// it holds the client's bounds: a message or a greeting line over the
// parser's limit ends the conversation, only the first few events are
// kept (the rest are counted), and no call waits past its deadline,
// however fast or slow the peer sends.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/ami/message.h"
#include "pkg/ami/parser.h"
#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/stream.h"
#include "pkg/tls/context.h"
#include "pkg/tls/stream.h"

namespace ami {

class Probe {
 public:
  // Events kept for NextEvent; a check needs the first one.
  static constexpr size_t kKeptEvents = 4;

  // Dials host:port by the timed dial the client uses (a name is looked
  // up), over TLS verified as the client does it when `tls` is given.
  static errors::Result<Probe> Dial(const std::string& host, const std::string& port,
                                    netx::Deadline deadline,
                                    const tls::ClientContext* tls = nullptr);

  // The first line the PBX sends, without its line end.
  errors::Result<std::string> Greeting(netx::Deadline deadline);

  // Sends `action` with an ActionID of its own and returns the response
  // that carries it. Events read meanwhile are kept or counted.
  errors::Result<Message> Send(const Message& action, netx::Deadline deadline);

  // The next event: a kept one, else the next to arrive before the deadline.
  errors::Result<Message> NextEvent(netx::Deadline deadline);

  // Events read so far, kept or not.
  size_t events_seen() const { return events_seen_; }
  // False once the PBX closed, sent too much, or a write failed.
  bool open() const { return lost_.empty(); }
  // What the server showed in the TLS handshake; none on a plain link.
  const std::optional<tls::PeerCertificate>& peer() const { return peer_; }

 private:
  explicit Probe(std::unique_ptr<netx::Stream> stream);
  // The next whole message, reading as needed.
  errors::Result<Message> NextMessage(netx::Deadline deadline);
  // One receive into the parser; an error at the deadline or the end.
  errors::Status Fill(netx::Deadline deadline);
  void Keep(Message event);

  std::unique_ptr<netx::Stream> stream_;
  std::optional<tls::PeerCertificate> peer_;
  std::unique_ptr<Parser> parser_;  // it does not move
  std::deque<Message> events_;
  size_t events_seen_ = 0;
  std::string lost_;  // why the conversation is over; "" while it goes on
};

}  // namespace ami
