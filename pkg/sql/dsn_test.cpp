/*
 * Checks the parser and the address text with tables of connection texts; no database server is
 * contacted. Accepted texts are compared as whole Dsn values, so a field filled by mistake fails
 * just like a missing one. Rejected texts are matched on a fragment of the message.
 */
#include "pkg/sql/dsn.h"

#include <gtest/gtest.h>

namespace sqlx {
namespace {

// `want` is filled by position, in the order Dsn declares its members: user, password, network,
// host, port, socket, database, charset, more_servers. Moving a member there means rewriting these
// rows; a row that leaves out the last one expects no further servers.
struct Accepted {
  const char* text;
  Dsn want;
};

TEST(ParseDsn, SplitsTheConnectionText) {
  const Accepted cases[] = {
      {"gw:secret@tcp(db.local:3306)/pbx?charset=utf8",
       {"gw", "secret", "tcp", "db.local", 3306, "", "pbx", "utf8"}},
      // The password ends at the last '@' before the last '/'.
      {"gw:p@ss:w/rd@tcp(10.0.0.5:3307)/pbx",
       {"gw", "p@ss:w/rd", "tcp", "10.0.0.5", 3307, "", "pbx", ""}},
      {"gw:@tcp(h:3306)/pbx", {"gw", "", "tcp", "h", 3306, "", "pbx", ""}},
      // An empty host is this machine over TCP, not the local socket.
      {"gw:x@tcp(:3306)/pbx?charset=utf8",
       {"gw", "x", "tcp", "127.0.0.1", 3306, "", "pbx", "utf8"}},
      {"gw:x@tcp(h)/", {"gw", "x", "tcp", "h", 3306, "", "", ""}},
      {"gw:x@tcp([::1]:3306)/pbx", {"gw", "x", "tcp", "::1", 3306, "", "pbx", ""}},
      {"root@unix(/run/mysqld/mysqld.sock)/pbx",
       {"root", "", "unix", "", 3306, "/run/mysqld/mysqld.sock", "pbx", ""}},
      {"/pbx", {"", "", "tcp", "127.0.0.1", 3306, "", "pbx", ""}},
      // A list of servers, tried in order.
      {"gw:x@tcp(db1:3306,db2:3307,[::1]:3308)/pbx",
       {"gw", "x", "tcp", "db1", 3306, "", "pbx", "", {{"db2", 3307}, {"::1", 3308}}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDsn(c.text);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDsn, RejectsMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"gw:secret@tcp(h:3306)", "missing the slash"},
      {"gw:secret@udp(h:3306)/pbx", "unknown network udp"},
      {"gw:secret@tcp(h:3306/pbx", "missing closing parenthesis"},
      {"gw:secret@tcp(h:port)/pbx", "bad port port"},
      {"gw:secret@tcp(h:70000)/pbx", "bad port 70000"},
      {"gw:secret@tcp(h:)/pbx", "bad port"},
      {"gw:secret@tcp([::1:3306)/pbx", "unterminated IPv6"},
      {"gw:secret@tcp(db1:3306,,db2:3306)/pbx", "empty entry in the server list"},
      {"gw:secret@tcp(db1:3306,)/pbx", "empty entry in the server list"},
      {"gw:secret@tcp(db1:3306,db2:0)/pbx", "bad port 0"},
      {"gw:secret@tcp(h:3306)/pbx?charset", "parameter without value"},
      {"gw:secret@tcp(h:3306)/pbx?charset=klingon", "unknown charset klingon"},
      {"gw:secret@tcp(h:3306)/pbx?allowAllFiles=true", "unsupported parameter allowAllFiles"},
      // A database name holding '?' turns into parameters.
      {"gw:secret@tcp(h:3306)/pb?x?charset=utf8", "unsupported parameter x?charset"},
  };
  for (const auto& [text, why] : cases) {
    auto got = ParseDsn(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message().find(why), std::string::npos)
        << text << ": " << got.error().message();
    // Every text in the table carries this password, so each message is checked for leaking it.
    // Messages that quote input quote only the part at fault, such as the port or the parameter.
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << text;
  }
}

TEST(AddressOf, NamesTheServerWithoutCredentials) {
  // The results are dereferenced unchecked, so these texts must be ones the parser accepts.
  EXPECT_EQ(AddressOf(*ParseDsn("gw:pw@tcp(h:3306)/d")), "h:3306");
  EXPECT_EQ(AddressOf(*ParseDsn("gw:pw@tcp([::1]:3306)/d")), "[::1]:3306");
  EXPECT_EQ(AddressOf(*ParseDsn("gw:pw@unix(/s.sock)/d")), "/s.sock");
  // Brackets are decided per server, so a plain name and an IPv6 literal can share a list.
  EXPECT_EQ(AddressOf(*ParseDsn("gw:pw@tcp(a:3306,[::1]:3307)/d")), "a:3306,[::1]:3307");
}

}  // namespace
}  // namespace sqlx
