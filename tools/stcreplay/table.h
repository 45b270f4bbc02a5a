// t_extension for a replay: the rows a capture implies, loading them,
// and reading the table back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sql/connection.h"
#include "tools/stcreplay/capture.h"

namespace stcreplay {

struct Row {
  std::string exten, exttype, patype, status;
  int64_t special = 0;
  bool operator==(const Row&) const = default;
};

using Rows = std::map<std::string, Row>;  // by exten

// The extensions the capture shows the type of: PAIUs (alarm status frames
// and the units a reset hangs up), PACUs (the units a stop hangs up), ICPs
// (what a PAIU dialled). Empty when it shows none.
Rows ImpliedRows(const Capture& capture);

class Table {
 public:
  // As root over the server's socket.
  static errors::Result<std::unique_ptr<Table>> Open(const std::string& socket);

  // Replaces every row (values bound, never in the statement's text).
  errors::Status Replace(const Rows& rows);
  errors::Result<Rows> Read();

 private:
  explicit Table(std::unique_ptr<sqlx::Connection> c) : connection_(std::move(c)) {}
  std::unique_ptr<sqlx::Connection> connection_;
};

// "exten type patype=.. special=.. status=..".
std::string RowText(const Row& row);

}  // namespace stcreplay
