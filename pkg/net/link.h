// A connected stream socket shared by one reader and several writers.
//
// Every Write goes out whole under the link's write lock, so the bytes of two
// writers' frames never mix on the wire. Reading needs no lock and may run
// beside the writers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/net/fd.h"

namespace netx {

class Link {
 public:
  // Takes a connected stream socket.
  explicit Link(Fd fd);

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes all the bytes as one unit, looping over partial sends. A closed
  // peer gives an error, never SIGPIPE.
  errors::Status Write(std::span<const uint8_t> bytes);
  errors::Status Write(std::string_view bytes);

  // One receive call: the number of bytes read (at least 1), or the error
  // "EOF" when the peer has ended the stream.
  errors::Result<size_t> Read(std::span<uint8_t> buffer);

  // Shuts the connection down both ways: a Read blocked on it returns, and
  // later reads and writes fail. The descriptor itself is released with the
  // Link, so no other thread can meet a reused descriptor number.
  void Close();

  int fd() const { return fd_.get(); }
  // "tcp 127.0.0.1:40312->127.0.0.1:6090", used in error texts.
  const std::string& name() const { return name_; }

 private:
  errors::Error ClosedError(std::string_view op) const;

  Fd fd_;
  std::string name_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace netx
