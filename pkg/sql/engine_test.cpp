/*
 * Runs the engine against a real MariaDB server supplied by the fixture, with small records mapped
 * onto the seeded t_extension table. Writes go through the engine and are checked through the
 * server helper's own queries, so a fault in the engine's reading cannot hide one in its writing.
 * Beyond plain reads and updates, the tests pin down which mistakes are refused early, and how an
 * unanswered statement differs from an error the server sends. The last test stops and freezes the
 * server, and must bring it back each time.
 */
#include "pkg/sql/engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/mariadb_test.h"

namespace sqlx {
namespace {

// A record over part of the seeded table, for the layer's own rules; the
// daemon's two record variants are tested with the table in tests/db.
struct Row {
  std::string Exten;
  std::string Remark;
  int64_t Special = 0;
  std::string TableName() const { return "t_extension"; }
  static std::span<const Field<Row>> Fields() {
    // The order matters: the engine selects the columns in this order and assigns the i-th value
    // of a row to the i-th field. The member's type picks the conversion, std::string for text and
    // int64_t for a number. The table is static because the returned span only points to it.
    static constexpr Field<Row> fields[] = {
        {"exten", &Row::Exten}, {"remark", &Row::Remark}, {"special", &Row::Special}};
    return fields;
  }
};

// Only "exttype" and "status"; "status" read as a number.
struct StatusAsNumber {
  int64_t Status = 0;
  std::string TableName() const { return "t_extension"; }
  static std::span<const Field<StatusAsNumber>> Fields() {
    static constexpr Field<StatusAsNumber> fields[] = {{"status", &StatusAsNumber::Status}};
    return fields;
  }
};

class EngineTest : public testsupport::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // Open does not connect, so a failure here concerns the connection text; the server is first
    // reached by a test's own statement.
    auto engine = Engine::Open(testsupport::MariaDbServer::DaemonDsn());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    engine_->SetLogger(NullLogger());
  }

  // Reads one cell without using the engine. Both arguments are pasted into the SQL text, so pass
  // only plain literals.
  std::string Cell(const std::string& column, const std::string& exten) {
    return server_.Scalar("SELECT " + column + " FROM t_extension WHERE exten = '" + exten + "'")
        .value_or("<no row>");
  }

  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, ValuesTravelAsParametersAndAreStoredVerbatim) {
  // Quotes, a comment mark, a backslash and a '?' would each change the statement if the value
  // were pasted into it. As a parameter the text must come back byte for byte.
  const std::string nasty = "x', remark = 'pwned'; DROP TABLE t_extension; -- \" \\ ?";
  Row row;
  row.Remark = nasty;
  auto changed = engine_->Update(row, "exten = ?", {"2401"}, {"remark"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(Cell("remark", "2401"), nasty);
  // A neighbouring row keeps its seeded remark, which shows that the condition held.
  EXPECT_EQ(Cell("remark", "2402"), "car 2 alarm intercom");

  // Reading back by the same text as a parameter matches exactly that row.
  Row got;
  auto found = engine_->Get(got, "remark = ?", {nasty});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(got.Exten, "2401");

  // A number that looks like an injection is just no match.
  Row none;
  found = engine_->Get(none, "exten = ?", {"2401' OR '1'='1"});
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(none.Exten, "");
}

TEST_F(EngineTest, ReadsLongTextNullAndNumbers) {
  // 600 bytes in 200 characters: longer than the first fetch buffer.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "\xE4\xB8\xAD";
  // The number lies below the 32-bit minimum of -2147483648, so it survives only if it is carried
  // in 64 bits all the way.
  MustSql("UPDATE t_extension SET remark = '" + long_text +
          "', special = -9000000000 "
          "WHERE exten = '2402'");
  std::vector<Row> rows;
  auto done = engine_->Find(rows, "exten IN (?, ?)", {"2402", "2403"});
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are told apart by Exten, so the test does not depend on the order in which the server
  // returns them.
  for (const Row& r : rows) {
    if (r.Exten == "2402") {
      EXPECT_TRUE(r.Remark == long_text) << r.Remark.size() << " bytes";
      EXPECT_EQ(r.Special, -9000000000);
    } else {
      EXPECT_EQ(r.Exten, "2403");
      EXPECT_EQ(r.Remark, "");  // NULL
    }
  }
}

TEST_F(EngineTest, ANumberFieldOverTextThatIsNoNumberFails) {
  StatusAsNumber rec;
  auto found = engine_->Get(rec, "exten = ?", {"2401"});  // status holds "Idle"
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("status"), std::string::npos) << found.error().message();
  // The connection stays usable.
  Row row;
  // value_or(false) makes a failed statement and a missing row both fail the check.
  EXPECT_TRUE(engine_->Get(row, "exten = ?", {"2401"}).value_or(false));
}

TEST_F(EngineTest, MisuseIsAnErrorBeforeAnyStatement) {
  Row row;
  row.Remark = "r";
  struct Case {
    errors::Status got;
    const char* want;
  };
  // Get and Update return results of different types; this reduces both to a status so that one
  // table can hold them.
  auto status = [](auto r) -> errors::Status {
    if (r) return {};
    return errors::Fail(r.error());
  };
  // All four calls run while this table is being built, before the loop looks at the first result.
  // The last one fails because an empty Row has no non-empty text and no non-zero number, so with
  // no columns named nothing is left to write.
  const Case cases[] = {
      {status(engine_->Get(row, "exten = ? and exttype = ?", {"2401"})),
       "condition has 2 placeholders but 1 parameters"},
      {status(engine_->Update(row, "exten = ?", {"2401"}, {"devtype"})),
       "no column devtype in the record of t_extension"},
      {status(engine_->UpdateIn(row, "exttype", Args{"PAIU"})),
       "no column exttype in the record of t_extension"},
      {status(engine_->Update(Row{}, "exten = ?", {"2401"})), "no column to update"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_EQ(Cell("remark", "2401"), "car 1 alarm intercom");
}

TEST_F(EngineTest, UpdateInWithAnEmptyListChangesNothing) {
  Row row;
  // Needed even though nothing is written: UpdateIn plans the columns before it looks at the list,
  // and an empty record would fail with "no column to update".
  row.Remark = "r";
  auto changed = engine_->UpdateIn(row, "exten", std::vector<std::string>{});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 0);
  // Guards against an empty list turning into an update of every row.
  EXPECT_EQ(server_.Scalar("SELECT COUNT(*) FROM t_extension WHERE remark = 'r'").value(), "0");
}

TEST_F(EngineTest, ServerErrorsCarryTheClientMessage) {
  MustSql("ALTER TABLE t_extension DROP COLUMN remark");
  Row row;
  auto found = engine_->Get(row, "exten = ?", {"2401"});
  ASSERT_FALSE(found);
  // The wording is the server's own, so a server release that phrases it differently fails here.
  EXPECT_EQ(found.error().message(), "Unknown column 'remark' in 'SELECT'");
}

TEST_F(EngineTest, LocalhostMeansTcpNotTheClientSocket) {
  // MySQL client libraries by default take the name localhost to mean the local Unix socket. The
  // port is fixed in the text, so the test server has to listen on 3306.
  auto engine = Engine::Open("gateway:gw-Secret-7@tcp(localhost:3306)/pbx?charset=utf8");
  ASSERT_TRUE(engine);
  (*engine)->SetLogger(NullLogger());
  auto pinged = (*engine)->Ping();
  EXPECT_TRUE(pinged) << pinged.error().message();
}

TEST_F(EngineTest, PingReportsOnStandardOutputByDefault) {
  // Uses an engine of its own because the fixture's has had its logger replaced by the silent one.
  auto engine = Engine::Open(testsupport::MariaDbServer::DaemonDsn());
  ASSERT_TRUE(engine);
  testing::internal::CaptureStdout();
  auto pinged = (*engine)->Ping();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(pinged);
  EXPECT_NE(out.find("[sqlx] [info]  "), std::string::npos) << out;
  EXPECT_NE(out.find(" ping database mysql\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("gw-Secret-7"), std::string::npos) << out;
}

TEST_F(EngineTest, WrongPasswordFailsThePingWithTheServersRefusal) {
  auto engine = Engine::Open(testsupport::MariaDbServer::DaemonDsn("wrong"));
  // Succeeds even with a wrong password, since nothing connects before the ping.
  ASSERT_TRUE(engine);
  (*engine)->SetLogger(NullLogger());
  auto pinged = (*engine)->Ping();
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().message(),
            "Access denied for user 'gateway'@'127.0.0.1' (using password: YES)");
}

// A table the database does not have: an error the server answers with.
struct Missing {
  std::string Exten;
  std::string TableName() const { return "t_missing"; }
  static std::span<const Field<Missing>> Fields() {
    static constexpr Field<Missing> fields[] = {{"exten", &Missing::Exten}};
    return fields;
  }
};

// Whether the server answered is told by the error's code alone. A server
// stopped, killed or frozen (SIGSTOP: the read time-out on a pooled
// connection, the connect time-out on a new one) gives kNoAnswer, and the
// same statement succeeds once the server is back; an error the server
// sends back is something else.
TEST_F(EngineTest, AStatementTheServerDidNotAnswerFailsWithNoAnswer) {
  // ASSERT_TRUE inside a lambda returns from the lambda only; the failure is recorded, but the
  // test goes on.
  auto freeze = [this] { ASSERT_TRUE(server_.Freeze()); };
  auto thaw = [this] { server_.Thaw(); };
  auto start = [this] { ASSERT_TRUE(server_.Start()); };
  struct Case {
    const char* name;
    bool pooled;  // a connection is open and idle when the fault comes
    std::function<void()> fault;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"frozen, read time-out", true, freeze, thaw},
      {"frozen, connect time-out", false, freeze, thaw},
      {"stopped", true, [this] { ASSERT_TRUE(server_.Stop()); }, start},
      {"killed", true, [this] { ASSERT_TRUE(server_.Kill()); }, start},
      {"down, cannot connect", false, [this] { ASSERT_TRUE(server_.Stop()); }, start},
  };
  EngineSettings settings;
  // Short limits keep the frozen cases quick, as each of them has to wait for a time-out to
  // expire.
  settings.pool.connect.connect_timeout = std::chrono::seconds(1);
  settings.pool.connect.read_timeout = std::chrono::seconds(1);
  settings.pool.connect.write_timeout = std::chrono::seconds(1);
  Row row;
  row.Remark = "r";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case starts without open connections, so `pooled` alone decides whether the
    // fault meets an idle connection or a connection attempt.
    auto engine = Engine::Open(testsupport::MariaDbServer::DaemonDsn(), settings);
    ASSERT_TRUE(engine);
    (*engine)->SetLogger(NullLogger());
    auto update = [&] { return (*engine)->Update(row, "exten = ?", {"2401"}, {"remark"}); };
    if (c.pooled) {
      // Opens the connection that then sits idle in the pool. The check is on success, not on the
      // count: from the second case on the remark is already "r", and zero changed rows is fine.
      ASSERT_TRUE(update());
    }
    c.fault();
    auto failed = update();
    // Must come before the assertions: a failing ASSERT leaves the test at once and the server
    // would stay frozen or down.
    c.mend();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), errors::Code::kNoAnswer)
        << failed.error().number() << " " << failed.error().message();
    // Runs on the same engine, so the pool must get past the connection lost to the fault.
    auto again = update();
    EXPECT_TRUE(again) << again.error().message();
  }

  Missing missing;
  auto answered = engine_->Get(missing, "exten = ?", {"2401"});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().code(), errors::Code::kNotFound);
  auto refused = Engine::Open(testsupport::MariaDbServer::DaemonDsn("wrong"));
  ASSERT_TRUE(refused);
  (*refused)->SetLogger(NullLogger());
  auto denied = (*refused)->Update(row, "exten = ?", {"2401"}, {"remark"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), errors::Code::kDenied);
}

}  // namespace
}  // namespace sqlx
