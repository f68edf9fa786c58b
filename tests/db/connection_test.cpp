/*
 * Checks the SQLite wrapper on real files in a scratch folder: value conversions, bindings, open
 * modes, transactions and the exact error texts and codes. The usual path is to open a connection,
 * prepare a statement, step it and read the current row, which can be read after a step that
 * returned true and no longer once the rows have run out. Conversions are tested from tables of
 * cases: one row of literal values is selected, and each column is read by a strict getter or a
 * lenient reader and compared with a value or an error text.
 */
#include "db/connection.h"
#include "db/lenient_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_folder.h"

namespace qm::db {
namespace {

class SqliteWrapper : public ::testing::Test {
 protected:
  // The default name is the file open_rw() creates, so a test can open the same file again with
  // other flags.
  std::string path(const char* name = "t.db") const { return (dir_.path() / name).string(); }

  Connection open_rw() {
    auto conn = Connection::open(path(), kReadWriteCreate);
    // ASSERT needs a function that returns void, so EXPECT reports a failed open here.
    EXPECT_TRUE(conn) << conn.error().text;
    return std::move(*conn);
  }

  // A fixture member is destroyed after the locals of the test body, so connections close before
  // the folder object goes.
  qm::test::ScratchDir dir_;
};

// One row of literal values, read through every getter.
constexpr const char* kRowSql =
    "SELECT 7 AS i, 2.5 AS r, 'h\xC3\xA9llo' AS t, x'00ff' AS b, NULL AS n, 300 AS big, "
    "CAST(x'ff' AS TEXT) AS bad, -1 AS neg, x'' AS empty_blob, 9223372036854775807 AS max";

// The read function hides the value type behind one signature, so integer, text and blob cases fit
// in a single table.
struct GetterCase {
  const char* name;
  std::function<std::optional<std::string>(const Row&)> read;  // error text, or nothing on success
  std::optional<std::string> error;                             // expected error text, or success
};

// Makes the reader for one case. When an error is wanted, expected merely selects the type: the
// getter fails first and the value is not compared.
template <class T>
std::function<std::optional<std::string>(const Row&)> reads(int col, T expected) {
  // Both are captured by value because the function object is used after reads() has returned.
  return [col, expected](const Row& r) -> std::optional<std::string> {
    auto v = r.get<T>(col);
    if (!v) return v.error().text;
    // Wrong data comes back as text too, so it cannot pass as a success.
    if (*v != expected) return std::string("wrong value");
    return std::nullopt;
  };
}

TEST_F(SqliteWrapper, StrictGettersMapOnlyMatchingStorage) {
  auto conn = open_rw();
  // CAST(x'ff' AS TEXT) in this row yields TEXT storage holding a byte that is not valid UTF-8,
  // which a string literal could not express as plainly.
  auto st = conn.prepare(kRowSql);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  const Row row = st->row();

  // INTEGER may be read as REAL, 7 giving 7.0, but not the reverse. Width is checked by value: 300
  // fits int16 but exceeds 127 for int8 and 255 for uint8. An optional accepts NULL, yet still
  // refuses a wrong type or a bad index.
  const std::vector<GetterCase> cases = {
      {"int64 from INTEGER", reads<std::int64_t>(0, 7), std::nullopt},
      {"int64 max", reads<std::int64_t>(9, INT64_MAX), std::nullopt},
      {"real from REAL", reads<double>(1, 2.5), std::nullopt},
      {"real widens INTEGER", reads<double>(0, 7.0), std::nullopt},
      {"text", reads<std::string>(2, "h\xC3\xA9llo"), std::nullopt},
      {"blob", reads<std::vector<std::uint8_t>>(3, {0x00, 0xff}), std::nullopt},
      {"empty blob", reads<std::vector<std::uint8_t>>(8, {}), std::nullopt},
      {"optional NULL", reads<std::optional<std::string>>(4, std::nullopt), std::nullopt},
      {"optional value", reads<std::optional<std::int64_t>>(0, 7), std::nullopt},
      {"int16 holds 300", reads<std::int16_t>(5, 300), std::nullopt},
      {"int64 from REAL", reads<std::int64_t>(1, 0), "column 1 (`r`): expected INTEGER, found REAL"},
      {"int64 from TEXT", reads<std::int64_t>(2, 0), "column 2 (`t`): expected INTEGER, found TEXT"},
      {"text from INTEGER", reads<std::string>(0, ""), "column 0 (`i`): expected TEXT, found INTEGER"},
      {"text from BLOB", reads<std::string>(3, ""), "column 3 (`b`): expected TEXT, found BLOB"},
      {"blob from TEXT", reads<std::vector<std::uint8_t>>(2, {}), "column 2 (`t`): expected BLOB, found TEXT"},
      {"real from TEXT", reads<double>(2, 0), "column 2 (`t`): expected REAL, found TEXT"},
      {"NULL where required", reads<std::int64_t>(4, 0), "column 4 (`n`): expected INTEGER, found NULL"},
      {"optional of wrong type", reads<std::optional<std::int64_t>>(2, 0),
       "column 2 (`t`): expected INTEGER, found TEXT"},
      {"int8 overflow", reads<std::int8_t>(5, 0),
       "column 5 (`big`): integer 300 out of range for a signed 8-bit integer"},
      {"uint8 overflow", reads<std::uint8_t>(5, 0),
       "column 5 (`big`): integer 300 out of range for an unsigned 8-bit integer"},
      {"uint32 negative", reads<std::uint32_t>(7, 0),
       "column 7 (`neg`): integer -1 out of range for an unsigned 32-bit integer"},
      {"uint64 negative", reads<std::uint64_t>(7, 0),
       "column 7 (`neg`): integer -1 out of range for an unsigned 64-bit integer"},
      {"int32 from int64 max", reads<std::int32_t>(9, 0),
       "column 9 (`max`): integer 9223372036854775807 out of range for a signed 32-bit integer"},
      {"non-UTF-8 text", reads<std::string>(6, ""), "column 6 (`bad`): text is not valid UTF-8"},
      {"index past the end", reads<std::int64_t>(10, 0), "column 10: index out of range (10 columns)"},
      {"negative index", reads<std::optional<std::int64_t>>(-1, 0), "column -1: index out of range (10 columns)"},
  };
  // EXPECT keeps the loop going after a mismatch, and the name tells which case it was.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(row), c.error) << c.name;
  }

  // columns() takes one column per type, starting at column 0.
  auto t = row.columns<std::int64_t, double, std::string>();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::make_tuple(std::int64_t{7}, 2.5, std::string("h\xC3\xA9llo")));
  // The second type meets column 1, which is REAL, so the whole read fails although column 0 was
  // fine.
  auto bad = row.columns<std::int64_t, std::string>();
  ASSERT_FALSE(bad);
  // mapping marks an error about a value in the row; a failed SQL statement has it false, as the
  // unique violation further down shows.
  EXPECT_TRUE(bad.error().mapping);
  EXPECT_EQ(bad.error().text, "column 1 (`r`): expected TEXT, found REAL");

  // After the last row there is no row to read.
  ASSERT_EQ(st->step().value_or(true), false);
  auto none = st->row().get<std::int64_t>(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "column 0: no current row");
}

TEST_F(SqliteWrapper, LenientReadsCoerceWhereTheMeaningIsPlain) {
  auto conn = open_rw();
  auto st = conn.prepare(
      "SELECT 'ok' AS t, CAST(x'61ff62' AS TEXT) AS bad, x'68c3a9' AS blob_text, 42 AS i, 2.5 AS r, NULL AS n, "
      "' 17 ' AS digits, 'abc' AS word, 3.0 AS whole, x'01' AS blob_int, '+-1' AS sign, 1e300 AS huge, ' ' AS blank, "
      "-2.5 AS minus");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  const Row row = st->row();

  // Each case: a column and the value read, or the mapping error's text.
  const auto check = [](const auto& cases, const auto& read) {
    // The value slot is compared when error is empty. Two empty slots mean that the read succeeds
    // and gives no value, as for NULL.
    for (const auto& [col, value, error] : cases) {
      SCOPED_TRACE(col);
      auto v = read(col);
      if (error) {
        // Leaves the lambda, so the remaining cases of that table are skipped but the test goes
        // on.
        ASSERT_FALSE(v);
        EXPECT_TRUE(v.error().mapping);
        EXPECT_EQ(v.error().text, *error);
      } else {
        ASSERT_TRUE(v) << v.error().text;
        EXPECT_EQ(*v, value);
      }
    }
  };
  using TextCase = std::tuple<int, std::optional<std::string>, std::optional<std::string>>;
  // Column 1 holds the bytes 61 ff 62; the bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  // That literal is split before b, because b would be taken as another hex digit. Column 2 is a
  // BLOB whose bytes are read as text, and 42 becomes "42", but REAL is refused.
  check(std::vector<TextCase>{
            {0, "ok", std::nullopt},
            {1, "a\xEF\xBF\xBD" "b", std::nullopt},
            {2, "h\xC3\xA9", std::nullopt},
            {3, "42", std::nullopt},
            {5, std::nullopt, std::nullopt},
            {4, std::nullopt, "column 4 (`r`): expected TEXT, found REAL"},
            {14, std::nullopt, "column 14: index out of range (14 columns)"},
        },
        [&](int col) { return text_lenient(row, col); });
  using IntCase = std::tuple<int, std::optional<std::int64_t>, std::optional<std::string>>;
  // Text is accepted when it is a whole number after trimming, so ' 17 ' gives 17, and blank text
  // counts as no value. REAL 3.0 gives 3, while 2.5 would lose its fraction and 1e300 does not fit
  // 64 bits, so both are errors.
  check(std::vector<IntCase>{
            {12, std::nullopt, std::nullopt},
            {3, 42, std::nullopt},
            {6, 17, std::nullopt},
            {8, 3, std::nullopt},
            {5, std::nullopt, std::nullopt},
            {4, std::nullopt, "column 4 (`r`): expected INTEGER, found REAL 2.5"},
            {7, std::nullopt, "column 7 (`word`): expected INTEGER, found TEXT that is not a whole number"},
            {1, std::nullopt, "column 1 (`bad`): expected INTEGER, found TEXT that is not a whole number"},
            {9, std::nullopt, "column 9 (`blob_int`): expected INTEGER, found BLOB"},
            {10, std::nullopt, "column 10 (`sign`): expected INTEGER, found TEXT that is not a whole number"},
            {11, std::nullopt, "column 11 (`huge`): expected INTEGER, found REAL 1e+300"},
        },
        [&](int col) { return integer_lenient(row, col); });

  // A timestamp keeps its whole units; any other integer refuses a fraction.
  EXPECT_EQ(integer_lenient(row, 4, Fraction::drop).value_or(std::nullopt), 2);
  // -2.5 becomes -3 and not -2: the fraction is dropped downward, also below zero.
  EXPECT_EQ(integer_lenient(row, 13, Fraction::drop).value_or(std::nullopt), -3);
  // Dropping the fraction does not help here, as the value is still out of range.
  EXPECT_FALSE(integer_lenient(row, 11, Fraction::drop));

  ASSERT_EQ(st->step().value_or(true), false);
  EXPECT_EQ(text_lenient(st->row(), 0).error().text, "column 0: no current row");
}

TEST_F(SqliteWrapper, BindsRoundTripThroughAFile) {
  {
    // This connection closes at the end of the block, so the values below are read from the file
    // by a new one.
    auto conn = open_rw();
    ASSERT_TRUE(conn.exec("CREATE TABLE t(a, b, c, d, e, f, g, h)"));
    auto ins = conn.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->parameter_count(), 8);
    const std::vector<std::uint8_t> none;
    ASSERT_TRUE(ins->bind(1, INT64_MIN));
    ASSERT_TRUE(ins->bind(2, 0.25));
    // The length 3 keeps the NUL and the b after it; the text must come back with all three
    // characters.
    ASSERT_TRUE(ins->bind(3, std::string_view("a\0b", 3)));
    ASSERT_TRUE(ins->bind(4, Blob{none}));  // empty, not NULL
    ASSERT_TRUE(ins->bind(5, std::optional<int>()));
    // Larger than 2147483647, the signed 32-bit maximum, so it comes back right if it is stored as
    // a positive 64-bit integer.
    ASSERT_TRUE(ins->bind(6, std::uint32_t{4000000000u}));
    // A named string, so its bytes are still there when run() executes the statement.
    const std::string kept("in place");
    ASSERT_TRUE(ins->bind_in_place(7, kept));
    ASSERT_TRUE(ins->bind_in_place(8, std::string_view()));  // empty, not NULL
    ASSERT_TRUE(ins->run());
    EXPECT_EQ(conn.changes(), 1);
    // SQLite refuses to bind to a statement that has been stepped until it is reset, so each reuse
    // needs reset() first.
    auto rebind = ins->bind(1, 1);  // stepped and not reset
    ASSERT_FALSE(rebind);
    EXPECT_EQ(rebind.error().code, SQLITE_MISUSE);
    ins->reset();

    // 2^63 is one more than INT64_MAX. It is refused, since SQLite integers are signed and the
    // value would turn negative.
    auto too_big = ins->bind(1, std::uint64_t{1} << 63);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, SQLITE_RANGE);
    // The statement has parameters 1 to 8, so 9 is out of range.
    auto no_such = ins->bind(9, 1);
    ASSERT_FALSE(no_such);
    EXPECT_EQ(no_such.error().code, SQLITE_RANGE);
  }
  auto conn = Connection::open(path(), kReadOnly);
  ASSERT_TRUE(conn);
  // typeof tells an empty value from NULL: for d it gives "blob" with length 0, for h "text". NULL
  // would give "null" for both.
  auto st = conn->prepare("SELECT a, b, c, typeof(d), length(d), e, f, g, typeof(h) FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  auto r = st->row().columns<std::int64_t, double, std::string, std::string, std::int64_t,
                             std::optional<std::string>, std::uint32_t, std::string, std::string>();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, std::make_tuple(INT64_MIN, 0.25, std::string("a\0b", 3), std::string("blob"), std::int64_t{0},
                                std::optional<std::string>(), std::uint32_t{4000000000u}, std::string("in place"),
                                std::string("text")));
}

TEST_F(SqliteWrapper, OpenSettingsAndFailures) {
  auto conn = open_rw();
  auto st = conn.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::int64_t>(0).value_or(0), kBusyTimeoutMs);

  // Extended result codes: a unique violation is told apart from other constraint failures.
  ASSERT_TRUE(conn.exec("CREATE TABLE u(k PRIMARY KEY); INSERT INTO u VALUES (1)"));
  auto dup = conn.exec("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  // The text says UNIQUE for a primary key as well; just the extended code tells the two apart.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().text, "UNIQUE constraint failed: u.k");
  EXPECT_FALSE(dup.error().mapping);
  // app() puts the caller's context in front of SQLite's text.
  EXPECT_EQ(dup.error().app("Failed store insert").message, "Failed store insert: UNIQUE constraint failed: u.k");

  auto missing = Connection::open(path("missing.db"), kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "unable to open database file");
  // A read-only open of a missing file fails and leaves no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(path("missing.db")));

  // The length 6 keeps the part after the NUL. SQLite takes paths as C strings and would otherwise
  // see just "a".
  auto nul = Connection::open(std::string("a\0b.db", 6), kReadWriteCreate);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "path contains a NUL character");

  auto bad_sql = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().text, "near \"SELEC\": syntax error");
  // For SQL that holds nothing but a comment SQLite reports success without a statement, so
  // prepare() has to turn that into an error itself.
  EXPECT_FALSE(conn.prepare("  -- nothing"));
}

TEST_F(SqliteWrapper, ImmutableUriOpenReadsWithoutSideFiles) {
  {
    // The file stays marked as WAL after the close, so an ordinary open would want the side files.
    auto conn = open_rw();
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (42);"));
  }
  ASSERT_FALSE(std::filesystem::exists(path() + "-wal"));  // checkpointed and removed at close
  // immutable=1 promises SQLite that the file will not change, so it skips locking and the shared
  // memory file. The parameter counts only when the name is opened as a URI, hence the flag.
  auto conn = Connection::open("file:" + path() + "?immutable=1", kReadOnlyUri);
  ASSERT_TRUE(conn) << conn.error().text;
  auto st = conn->prepare("SELECT x FROM t");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::int64_t>(0).value_or(0), 42);
  EXPECT_FALSE(std::filesystem::exists(path() + "-shm"));
  EXPECT_FALSE(conn->exec("INSERT INTO t VALUES (1)"));
}

TEST_F(SqliteWrapper, TransactionRollsBackUnlessCommitted) {
  auto conn = open_rw();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  // conn is captured by reference, so the lambda works again once the connection has been moved
  // back. The statement ends with the call and leaves no read open.
  auto count = [&] {
    auto st = conn.prepare("SELECT COUNT(*) FROM t");
    // A failed step is reported here, since ASSERT cannot be used in a lambda that returns a
    // number.
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value_or(-1);
  };
  {
    // Immediate mode takes the write lock at the start instead of at the first write.
    auto tx = Transaction::begin(conn, Transaction::Mode::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
  }
  // The block ended without commit(), so the destructor rolled the row back.
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    // The transaction is already over, so a second commit fails.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  // A moved connection keeps its open transaction.
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    // The transaction must follow the open database and not the address of conn, which is empty
    // from here on.
    Connection moved = std::move(conn);
    ASSERT_TRUE(moved.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    // Moved back so that count() can use conn; tx is still in scope but already committed.
    conn = std::move(moved);
  }
  EXPECT_EQ(count(), 2);
}

// Extended result codes keep SQLite's own text: the constraint that failed, a trigger's message.
TEST_F(SqliteWrapper, ExtendedErrorsKeepSqliteText) {
  auto conn = open_rw();
  // The trigger fires before the insert and just for the value 2, so inserting 1 again reaches the
  // UNIQUE check and 2 gets the trigger's message.
  ASSERT_TRUE(conn.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1);"
                        "CREATE TRIGGER no_two BEFORE INSERT ON u WHEN NEW.x = 2 BEGIN SELECT RAISE(ABORT, 'two is refused'); END;"));
  const auto dup = conn.exec("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  // A UNIQUE column gives this code, and a PRIMARY KEY a different one, though both texts begin
  // alike.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().text, "UNIQUE constraint failed: u.x");
  const auto raised = conn.exec("INSERT INTO u VALUES (2)");
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().text, "two is refused");
}

}  // namespace
}  // namespace qm::db
