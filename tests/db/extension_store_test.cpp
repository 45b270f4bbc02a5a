// The statements that gateway issues on table t_extension, through its two
// record variants, against a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gateway/store/alarm_row.h"
#include "gateway/store/extension_row.h"
#include "pkg/sql/engine.h"
#include "tests/support/mariadb_test.h"

namespace {

using testsupport::MariaDbServer;
using Rows = std::vector<MariaDbServer::Row>;

// The IN list of the bulk updates. The tests count on these eight being exactly the rows with
// exttype PACU.
const std::vector<std::string> kPacu = {"2111", "2121", "2131", "2141",
                                        "2151", "2161", "2171", "2181"};

// Pairs the engine under test with MustSql, so that results are checked by SQL written here and
// not through the engine's own records. A fatal failure in SetUp keeps the test body from running,
// so the tests use engine_ without a null check.
class ExtensionStoreTest : public testsupport::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    auto engine = sqlx::Engine::Open(MariaDbServer::DaemonDsn());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    engine_->SetLogger(sqlx::NullLogger());
  }

  // "patype/special" of every row, ordered by number.
  Rows PatypeSpecial() {
    return MustSql("SELECT exten, patype, special FROM t_extension ORDER BY exten");
  }
  // The column order matters to callers: status is at index 6. IFNULL turns a NULL remark into
  // text, so that it compares like the other values.
  Rows Row(const std::string& exten) {
    return MustSql(
        "SELECT exten, exttype, devtype, patype, priority, special, status, "
        "IFNULL(remark, 'NULL') FROM t_extension WHERE exten = '" +
        exten + "'");
  }

  // No column list is given, so UpdateIn writes just the fields that are set: Announce("STN", 3)
  // writes both columns, Announce("SPC", 0) patype alone.
  errors::Result<int64_t> Announce(const std::string& patype, int64_t special) {
    gateway::store::ExtensionRow row;
    row.PaType = patype;
    row.Special = special;
    return engine_->UpdateIn(row, "exten", kPacu);
  }

  std::unique_ptr<sqlx::Engine> engine_;
};

TEST_F(ExtensionStoreTest, AlarmLookupReadsTheFirstPaiuRowOrLeavesTheRecordEmpty) {
  struct Case {
    const char* exten;
    bool found;
  };
  // 2111 exists but is a PACU row, and "24" is merely the start of real numbers; both must miss,
  // since the type and the whole number have to match.
  for (const Case& c : {Case{"2401", true}, Case{"2404", true}, Case{"2311", false},
                        Case{"2111", false}, Case{"24", false}, Case{"", false}}) {
    gateway::store::AlarmRow ext;
    auto got = engine_->Get(ext, "exttype = ? and exten = ?", {"PAIU", c.exten});
    ASSERT_TRUE(got) << c.exten << ": " << got.error().message();
    EXPECT_EQ(*got, c.found) << c.exten;
    if (c.found) {
      EXPECT_EQ(ext.Extension, c.exten);
      EXPECT_EQ(ext.DevType, "intercom");
      EXPECT_EQ(ext.Priority, "2");
      EXPECT_EQ(ext.Status, "Idle");
    } else {
      EXPECT_EQ(ext, gateway::store::AlarmRow{}) << c.exten;
    }
  }

  // Two matching rows: the record holds one of them whole, no error.
  MustSql(
      "INSERT INTO t_extension (exten, exttype, devtype, remark) "
      "VALUES ('2401', 'PAIU', 'second', 'duplicate')");
  gateway::store::AlarmRow ext;
  ASSERT_TRUE(engine_->Get(ext, "exttype = ? and exten = ?", {"PAIU", "2401"}).value_or(false));
  EXPECT_TRUE((ext.DevType == "intercom" && ext.Remark == "car 1 alarm intercom") ||
              (ext.DevType == "second" && ext.Remark == "duplicate"))
      << ext.DevType << " / " << ext.Remark;
}

TEST_F(ExtensionStoreTest, ResetAllReadsOneRecordPerPaiuRow) {
  std::vector<gateway::store::ExtensionRow> units;
  ASSERT_TRUE(engine_->Find(units, "exttype = ?", {"PAIU"}));
  std::vector<std::string> numbers;
  for (const auto& u : units) {
    EXPECT_EQ(u.ExtType, "PAIU");
    numbers.push_back(u.Extension);
  }
  // The query sets no order, so the numbers are compared without one.
  EXPECT_THAT(numbers, ::testing::UnorderedElementsAre("2401", "2402", "2403", "2404"));

  std::vector<gateway::store::ExtensionRow> none;
  ASSERT_TRUE(engine_->Find(none, "exttype = ?", {"NOPE"}));
  EXPECT_TRUE(none.empty());
}

TEST_F(ExtensionStoreTest, StatusUpdateWritesThatOneColumnWhateverTheRecordHolds) {
  Rows before = Row("2402");
  gateway::store::ExtensionRow row;
  row.Extension = "2402";
  row.Status = "Unavailable";
  row.ExtType = "ICP";
  row.PaType = "EMG";
  row.Special = 9;
  row.Remark = "not written";
  // The column list limits the write to status; the other fields are filled with different values
  // to show that they stay out.
  auto changed = engine_->Update(row, "exten = ?", {"2402"}, {"status"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1);
  Rows after = before;
  // Index 6 is status in Row's SELECT; the other seven columns must equal the earlier snapshot.
  after[0][6] = "Unavailable";
  EXPECT_EQ(Row("2402"), after);

  // A number without a row changes nothing and is no error.
  row.Status = "Idle";
  changed = engine_->Update(row, "exten = ?", {"2999"}, {"status"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);
}

TEST_F(ExtensionStoreTest, AnnouncementsWriteOnlySetFieldsOnThePacuRows) {
  const Rows seeded = PatypeSpecial();
  // Builds the expected table from the seeded one: PACU rows get the new values and the rest keep
  // theirs, so a write to a wrong row shows up as well.
  auto expect = [&](const std::string& patype, const std::string& special) {
    Rows want = seeded;
    for (auto& r : want) {
      if (std::find(kPacu.begin(), kPacu.end(), r[0]) != kPacu.end()) {
        r[1] = patype;
        r[2] = special;
      }
    }
    return want;
  };

  ASSERT_TRUE(Announce("STN", 3));
  EXPECT_EQ(PatypeSpecial(), expect("STN", "3"));
  // Zero is "not set": special keeps 3, only patype is written.
  ASSERT_TRUE(Announce("SPC", 0));
  EXPECT_EQ(PatypeSpecial(), expect("SPC", "3"));
  for (const char* type : {"EMG", "DCS", "CHK", "STN"}) {
    ASSERT_TRUE(Announce(type, 0));
    EXPECT_EQ(PatypeSpecial(), expect(type, "3")) << type;
  }
  // A record with nothing set has nothing to write.
  EXPECT_FALSE(Announce("", 0));
}

TEST_F(ExtensionStoreTest, StopEmptiesPatypeOnEveryPacuRowWhateverItHeld) {
  // Gives each PACU row its own patype, such as T2111, so that emptying it is a real change on all
  // eight.
  MustSql(
      "UPDATE t_extension SET patype = CONCAT('T', exten), special = 5 "
      "WHERE exttype = 'PACU'");
  // Marks the other rows, so that the count of KEEP below shows whether the update reached them.
  MustSql("UPDATE t_extension SET patype = 'KEEP' WHERE exttype <> 'PACU'");
  gateway::store::ExtensionRow row;  // PaType empty, named: written as empty
  auto changed = engine_->UpdateIn(row, "exten", kPacu, {"patype"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 8);
  EXPECT_EQ(MustSql("SELECT COUNT(*) FROM t_extension WHERE exttype = 'PACU' "
                    "AND patype = '' AND special = 5"),
            Rows{{"8"}});
  EXPECT_EQ(MustSql("SELECT COUNT(*) FROM t_extension WHERE patype = 'KEEP'"), Rows{{"5"}});

  // Named special = 0 is written too.
  changed = engine_->UpdateIn(row, "exten", kPacu, {"special"});
  ASSERT_TRUE(changed);
  // Thirteen is the whole table: the eight PACU rows just changed from 5 to 0, and five others
  // whose seeded special is 0.
  EXPECT_EQ(MustSql("SELECT COUNT(*) FROM t_extension WHERE special = 0"), Rows{{"13"}});
}

TEST_F(ExtensionStoreTest, WithoutDevtypeOnlyTheAlarmLookupFails) {
  // AlarmRow selects devtype and ExtensionRow does not, so after the drop just the Get with an
  // AlarmRow names a missing column.
  MustSql("ALTER TABLE t_extension DROP COLUMN devtype");
  gateway::store::AlarmRow ext;
  auto lookup = engine_->Get(ext, "exttype = ? and exten = ?", {"PAIU", "2401"});
  ASSERT_FALSE(lookup);
  EXPECT_THAT(lookup.error().message(), ::testing::HasSubstr("Unknown column 'devtype'"));
  EXPECT_EQ(ext, gateway::store::AlarmRow{});

  std::vector<gateway::store::ExtensionRow> units;
  EXPECT_TRUE(engine_->Find(units, "exttype = ?", {"PAIU"}));
  EXPECT_EQ(units.size(), 4u);
  gateway::store::ExtensionRow row;
  row.Status = "Idle";
  EXPECT_TRUE(engine_->Update(row, "exten = ?", {"2401"}, {"status"}));
  EXPECT_TRUE(Announce("DCS", 0));
  EXPECT_TRUE(engine_->UpdateIn(gateway::store::ExtensionRow{}, "exten", kPacu, {"patype"}));
}

// What the server was asked to prepare: statement texts built from the field
// tables, one placeholder per value and per list element, and no value.
TEST_F(ExtensionStoreTest, TheServerSeesPlaceholdersOnlyNeverValues) {
  // The general log goes to a table so that the test can query it; it is switched off again before
  // it is read.
  MustSql("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 'ON'");
  // The quotes, semicolon and comment mark would change the statement if the value were pasted
  // into its text.
  const std::string marker = "x'\"; DROP t;--";  // fits patype
  gateway::store::AlarmRow ext;
  ASSERT_TRUE(engine_->Get(ext, "exttype = ? and exten = ?", {"PAIU", marker}));
  std::vector<gateway::store::ExtensionRow> units;
  ASSERT_TRUE(engine_->Find(units, "exttype = ?", {marker}));
  gateway::store::ExtensionRow row;
  row.Status = marker;
  // No row has this number, so nothing changes, but the statement is still prepared and logged.
  ASSERT_TRUE(engine_->Update(row, "exten = ?", {marker}, {"status"}));
  row = {};
  row.PaType = marker;
  row.Special = 424242;
  ASSERT_TRUE(engine_->UpdateIn(row, "exten", kPacu));
  MustSql("SET GLOBAL general_log = 'OFF'");

  Rows prepared = MustSql(
      "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log "
      "WHERE command_type = 'Prepare' ORDER BY event_time");
  // Four engine calls give four texts, in the order issued. The last has ten placeholders: two for
  // the set fields and eight for kPacu.
  EXPECT_THAT(prepared,
              ::testing::ElementsAre(
                  Rows::value_type{"SELECT `exten`, `devtype`, `priority`, `special`, `status`, "
                                   "`patype`, `remark` FROM `t_extension` "
                                   "WHERE exttype = ? and exten = ? LIMIT 1"},
                  Rows::value_type{"SELECT `exten`, `exttype`, `patype`, `priority`, `special`, "
                                   "`status`, `remark` FROM `t_extension` WHERE exttype = ?"},
                  Rows::value_type{"UPDATE `t_extension` SET `status` = ? WHERE exten = ?"},
                  Rows::value_type{"UPDATE `t_extension` SET `patype` = ?, `special` = ? WHERE "
                                   "`exten` IN (?, ?, ?, ?, ?, ?, ?, ?)"}));
  // The values reached the rows as they were.
  EXPECT_EQ(MustSql("SELECT COUNT(*) FROM t_extension WHERE special = 424242 AND patype = 'x''\"; "
                    "DROP t;--'"),
            Rows{{"8"}});
}

// Three threads share engine_. Two of them write the same eight rows, one status and the other
// patype and special; a write of the whole record would overwrite the other thread's columns.
TEST_F(ExtensionStoreTest, ConcurrentUpdatesOfDifferentColumnsKeepEachOther) {
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::thread events([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (const std::string& exten : kPacu) {
        gateway::store::ExtensionRow row;
        row.Status = "s" + std::to_string(i);
        if (!engine_->Update(row, "exten = ?", {exten}, {"status"})) ++failures;
      }
    }
  });
  std::thread commands([&] {
    // Starts at 1 because a special of 0 would count as unset and leave that column out.
    for (int i = 1; i <= kRounds; ++i) {
      if (!Announce("P" + std::to_string(i), i)) ++failures;
    }
  });
  std::thread lookups([&] {
    for (int i = 0; i < kRounds; ++i) {
      gateway::store::AlarmRow ext;
      // Reads a PAIU row that neither writer touches, so it must be found in each round.
      auto found = engine_->Get(ext, "exttype = ? and exten = ?", {"PAIU", "2403"});
      if (!found || !*found) ++failures;
    }
  });
  events.join();
  commands.join();
  lookups.join();
  EXPECT_EQ(failures.load(), 0);
  // The last rounds decide: status ends at s99, as i runs from 0 to 99, and the announcement at
  // P100 with 100, as i runs from 1 to 100.
  EXPECT_EQ(MustSql("SELECT COUNT(*) FROM t_extension WHERE exttype = 'PACU' AND "
                    "status = 's99' AND patype = 'P100' AND special = 100"),
            Rows{{"8"}});
}

}  // namespace
