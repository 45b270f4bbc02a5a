/*
 * Cuts a connection text into its parts from the outside in: the last '/' splits off the database,
 * the last '@' before it ends the credentials, and the rest is the network with its address in
 * parentheses. The helpers write straight into the Dsn being built and return a status, so on
 * failure the caller gets the error and never the half-filled value. The way back joins the first
 * host and port with the further servers, and the log text is made from that joined list.
 */
#include "pkg/sql/dsn.h"

#include <mysql.h>

#include <charconv>

namespace sqlx {

namespace {

errors::Unexpected Invalid(std::string_view why) {
  return errors::Fail("invalid DSN: " + std::string(why));
}

// Leaves `port_out` alone when the address names no port, so the default the caller put there
// stands: "h" gives host h and port 3306.
errors::Status ParseTcpAddress(std::string_view addr, std::string& host_out, unsigned& port_out) {
  std::string_view host = addr;
  std::string_view port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("unterminated IPv6 address");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid("bad address " + std::string(addr));
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  host_out = host.empty() ? "127.0.0.1" : std::string(host);
  // "h:" and "h" both leave `port` empty; only the colon at the end tells a missing number from an
  // omitted port.
  if (port.empty() && addr.ends_with(':')) return Invalid("bad port");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so "33x" is caught only by
    // comparing `end`. "70000" parses and fails the range check.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Invalid("bad port " + std::string(port));
    }
    port_out = value;
  }
  return {};
}

// One address, or several separated by commas: the first is the DSN's
// host and port, the others its further servers.
errors::Status ParseTcpAddresses(std::string_view addrs, Dsn& dsn) {
  if (addrs.find(',') == std::string_view::npos) {
    return ParseTcpAddress(addrs, dsn.host, dsn.port);
  }
  for (bool first = true;; first = false) {
    const size_t comma = addrs.find(',');
    const std::string_view addr = addrs.substr(0, comma);
    // Also catches a trailing comma: after "db1:3306," the remaining text is empty and the next
    // round ends here.
    if (addr.empty()) return Invalid("empty entry in the server list");
    // Made anew each round so the port starts at 3306 again: "db1:3307,db2" gives db2 port 3306,
    // not 3307.
    Dsn::Server server;
    if (auto s = ParseTcpAddress(addr, server.host, server.port); !s) return s;
    if (first) {
      dsn.host = std::move(server.host);
      dsn.port = server.port;
    } else {
      dsn.more_servers.push_back(std::move(server));
    }
    if (comma == std::string_view::npos) return {};
    addrs.remove_prefix(comma + 1);
  }
}

errors::Status ParseParams(std::string_view params, Dsn& dsn) {
  while (!params.empty()) {
    auto amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    // A single '&' at the end is accepted because nothing is left to read; "&&" yields an empty
    // pair, which fails for lack of '='.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      return Invalid("parameter without value: " + std::string(pair));
    std::string_view name = pair.substr(0, eq);
    std::string value(pair.substr(eq + 1));
    if (name != "charset") return Invalid("unsupported parameter " + std::string(name));
    if (mariadb_get_charset_by_name(value.c_str()) == nullptr) {
      return Invalid("unknown charset " + value);
    }
    dsn.charset = value;
  }
  return {};
}

}  // namespace

errors::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Invalid("missing the slash separating the database name");
  }
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);

  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    // The first colon ends the user, so a password may hold colons but a user name may not.
    auto colon = cred.find(':');
    dsn.user = cred.substr(0, colon);
    if (colon != std::string_view::npos) dsn.password = cred.substr(colon + 1);
    head = head.substr(at + 1);
  }

  if (!head.empty()) {
    auto open = head.find('(');
    std::string_view net = head.substr(0, open);
    std::string_view addr;
    if (open != std::string_view::npos) {
      if (!head.ends_with(')')) {
        return Invalid("network address not terminated (missing closing parenthesis)");
      }
      // The check above guarantees a closing parenthesis after `open`, so the length cannot wrap:
      // for "tcp(h:1)" it is 8 - 3 - 2 = 3.
      addr = head.substr(open + 1, head.size() - open - 2);
    }
    if (net == "tcp") {
      if (auto s = ParseTcpAddresses(addr, dsn); !s) return errors::Fail(s.error());
    } else if (net == "unix") {
      dsn.network = "unix";
      if (addr.empty()) return Invalid("unix network without a socket path");
      dsn.socket = addr;
    } else {
      return Invalid("unknown network " + std::string(net));
    }
  } else {
    dsn.host = "127.0.0.1";
  }

  auto question = tail.find('?');
  dsn.database = tail.substr(0, question);
  if (question != std::string_view::npos) {
    if (auto s = ParseParams(tail.substr(question + 1), dsn); !s) return errors::Fail(s.error());
  }
  return dsn;
}

std::vector<Dsn::Server> ServersOf(const Dsn& dsn) {
  std::vector<Dsn::Server> servers{{dsn.host, dsn.port}};
  servers.insert(servers.end(), dsn.more_servers.begin(), dsn.more_servers.end());
  return servers;
}

std::string AddressOf(const Dsn& dsn) {
  if (dsn.network == "unix") return dsn.socket;
  std::string text;
  for (const Dsn::Server& server : ServersOf(dsn)) {
    if (!text.empty()) text += ",";
    // The parser strips the brackets of an IPv6 literal; they are put back here so that the port's
    // colon stays distinct.
    if (server.host.find(':') != std::string::npos) {
      text += "[" + server.host + "]:" + std::to_string(server.port);
    } else {
      text += server.host + ":" + std::to_string(server.port);
    }
  }
  return text;
}

}  // namespace sqlx
