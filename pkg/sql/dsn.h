// Connection texts in the form
//   [user[:password]@][net[(address)]]/dbname[?name=value&...]
// for example "gw:secret@tcp(db.local:3306)/pbx?charset=utf8".
//
// A text is rejected (the database layer cannot be made from it) when:
// - it has no '/' before the database name;
// - the network is neither "tcp" nor "unix", or its address lacks the
//   closing parenthesis;
// - a tcp address has a port that is not a number from 1 to 65535, or an
//   unterminated [IPv6] literal;
// - a parameter has no '=', is not one of those below, or names a character
//   set the client does not know.
// Parameters: charset. An empty tcp host means this machine over TCP
// (127.0.0.1), never the client's local socket.
// A tcp address may list several servers, comma-separated:
// "tcp(db1:3306,db2:3306)"; each connection tries them in that order and
// uses the first that answers. An empty entry in such a list is rejected.
// The password may contain any character: the last '@' before the last '/'
// ends it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace sqlx {

struct Dsn {
  std::string user;
  std::string password;
  std::string network = "tcp";  // "tcp" or "unix"
  std::string host;             // tcp
  unsigned port = 3306;         // tcp
  std::string socket;           // unix
  std::string database;
  std::string charset;  // empty: the client's default
  // tcp: the servers after host:port in a list, in order.
  struct Server {
    std::string host;
    unsigned port = 3306;
    bool operator==(const Server&) const = default;
  };
  std::vector<Server> more_servers;

  bool operator==(const Dsn&) const = default;
};

// host:port first, then more_servers: the order a connection tries them.
std::vector<Dsn::Server> ServersOf(const Dsn& dsn);

errors::Result<Dsn> ParseDsn(std::string_view text);

// "host:port" (every one of a list, comma-separated) or the socket path,
// for log lines (never the password).
std::string AddressOf(const Dsn& dsn);

}  // namespace sqlx
