// The SQLite layer: typed reads that refuse another type, parameters that stay data, the
// transaction guard, the statement cache, and descriptors a child process cannot inherit.
#include <fcntl.h>
#include <sqlite3.h>

#include <fstream>

#include "store_fixture.h"

namespace {

using namespace trelm;
using store::Connection;
using store::Sql;
using trelm::testing::exec;
using trelm::testing::integers;
using trelm::testing::TempFolder;

// Each call opens its own empty in-memory database.
Connection memory() { return MUST(Connection::open(":memory:")); }

TEST(TypedColumnReads, RefuseEveryOtherType) {
    enum Read { Integer, OptionalInteger, Real, Text, OptionalText };
    struct Case {
        Sql sql;
        Read read;
        bool ok;
        const char* why;
    };
    // A CAST of a blob to TEXT keeps the bytes as they are, so these rows make text() validate the
    // UTF-8 encoding itself rather than trust the column type.
    const Case cases[] = {
        {"SELECT 7", Integer, true, "integer"},
        {"SELECT '7'", Integer, false, "text is not an integer"},
        {"SELECT 7.0", Integer, false, "real is not an integer"},
        {"SELECT NULL", Integer, false, "null is not an integer"},
        {"SELECT NULL", OptionalInteger, true, "null is absent"},
        {"SELECT 'x'", OptionalInteger, false, "text is not an optional integer"},
        {"SELECT 1.5", Real, true, "real"},
        {"SELECT 1", Real, false, "integer is not a real"},
        {"SELECT 'é'", Text, true, "UTF-8 text"},
        {"SELECT 5", Text, false, "integer is not text"},
        {"SELECT x'41'", Text, false, "blob is not text"},
        {"SELECT CAST(x'C3' AS TEXT)", Text, false, "truncated UTF-8"},
        {"SELECT CAST(x'C0AF' AS TEXT)", Text, false, "overlong UTF-8"},
        {"SELECT CAST(x'EDA080' AS TEXT)", Text, false, "surrogate"},
        {"SELECT NULL", Text, false, "null is not text"},
        {"SELECT NULL", OptionalText, true, "null is absent"},
        {"SELECT 2", OptionalText, false, "integer is not optional text"},
    };
    Connection connection = memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto statement = MUST(connection.prepare(c.sql));
        // Each query yields exactly one row, so a single step reaches the value to read.
        ASSERT_TRUE(MUST(statement.step()));
        // A case that matches no branch counts as a failure.
        bool ok = false;
        switch (c.read) {
        case Integer: ok = statement.integer(0).ok(); break;
        case OptionalInteger: ok = statement.optional_integer(0).ok(); break;
        case Real: ok = statement.real(0).ok(); break;
        case Text: ok = statement.text(0).ok(); break;
        case OptionalText: ok = statement.optional_text(0).ok(); break;
        }
        // Only success or failure is checked, not the value read.
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(BoundParameters, StayData) {
    Connection connection = memory();
    exec(connection, "CREATE TABLE t (x TEXT)");
    // The text closes a quote and adds a second statement, so executing it as SQL would drop the
    // table.
    const std::string hostile = "'); DROP TABLE t; --";
    auto insert = MUST(connection.prepare("INSERT INTO t (x) VALUES (?1)"));
    ASSERT_TRUE(insert.bind(1, std::string_view(hostile)).ok());
    ASSERT_TRUE(insert.run().ok());
    auto read = MUST(connection.prepare("SELECT x FROM t"));
    ASSERT_TRUE(MUST(read.step()));
    // Reading the row back proves both that the text was stored verbatim and that the table still
    // exists.
    EXPECT_EQ(MUST(read.text(0)), hostile);
}

TEST(TransactionGuard, RollsBackUnlessCommitted) {
    Connection connection = memory();
    exec(connection, "CREATE TABLE t (x INTEGER)");
    {
        // The guard goes out of scope without commit, so the insert of 1 is rolled back and the
        // count is 0.
        auto transaction = MUST(store::Transaction::begin_immediate(connection));
        exec(connection, "INSERT INTO t VALUES (1)");
        EXPECT_TRUE(connection.in_transaction());
    }
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(integers(connection, "SELECT count(*) FROM t"), std::vector<std::int64_t>{0});
    {
        auto transaction = MUST(store::Transaction::begin_immediate(connection));
        exec(connection, "INSERT INTO t VALUES (2)");
        // Committing before the guard is destroyed keeps the row, so only 2 is found.
        ASSERT_TRUE(transaction.commit().ok());
    }
    EXPECT_EQ(integers(connection, "SELECT x FROM t"), std::vector<std::int64_t>{2});

    // A commit the database refuses (a deferred foreign key still broken) leaves no open
    // transaction behind and nothing written.
    exec(connection, "PRAGMA foreign_keys = 1");
    exec(connection, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    // The deferred key is only checked at commit, so inserting 5 without a parent succeeds until
    // commit refuses it.
    exec(connection, "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
    {
        auto transaction = MUST(store::Transaction::begin_immediate(connection));
        exec(connection, "INSERT INTO child VALUES (5)");
        EXPECT_FALSE(transaction.commit().ok());
        // After the refused commit the guard has already rolled back, so its destruction has
        // nothing left to undo.
        EXPECT_FALSE(connection.in_transaction());
    }
    EXPECT_EQ(integers(connection, "SELECT count(*) FROM child"), std::vector<std::int64_t>{0});
}

// Walks every statement SQLite still holds for the connection, which includes those kept by the
// statement cache.
int prepared_statements(Connection& connection) {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s;
         s = sqlite3_next_stmt(connection.handle(), s))
        ++count;
    return count;
}

// Five uses of one text leave a single prepared statement, because each borrowed statement returns
// to the cache at the end of its loop iteration.
TEST(StatementCache, ReusesOneStatementAndLendsItOnce) {
    Connection connection = memory();
    exec(connection, "CREATE TABLE t (x INTEGER, y INTEGER)");
    for (int i = 0; i < 5; ++i) {
        auto insert = MUST(connection.cached("INSERT INTO t VALUES (?1, ?2)"));
        ASSERT_TRUE(insert.bind(1, std::int64_t{i}).ok());
        // Bindings do not survive the return to the cache: ?2 of the next use is NULL.
        if (i == 0) {
            ASSERT_TRUE(insert.bind(2, std::int64_t{99}).ok());
        }
        ASSERT_TRUE(insert.run().ok());
    }
    // The statements used by exec are finalized by this point, so the single statement counted is
    // the cached insert.
    EXPECT_EQ(prepared_statements(connection), 1);
    // Only the first insert bound y = 99. The other four rows have y NULL because bindings are
    // cleared on return.
    EXPECT_EQ(integers(connection, "SELECT count(*) FROM t WHERE y IS NULL"), std::vector<std::int64_t>{4});

    // Two users of the same text at once each hold their own statement.
    auto outer = MUST(connection.cached("SELECT x FROM t ORDER BY x"));
    ASSERT_TRUE(MUST(outer.step()));
    {
        // The same text is requested while outer still holds its statement, so the cache hands out
        // a separate one.
        auto inner = MUST(connection.cached("SELECT x FROM t ORDER BY x"));
        ASSERT_TRUE(MUST(inner.step()));
        ASSERT_TRUE(MUST(inner.step()));
        // Inner's second row is x = 1 (the rows are x = 0 to 4), while outer is still on its first
        // row, x = 0.
        EXPECT_EQ(MUST(inner.integer(0)), 1);
    }
    EXPECT_EQ(MUST(outer.integer(0)), 0);
    ASSERT_TRUE(MUST(outer.step()));
    EXPECT_EQ(MUST(outer.integer(0)), 1);
}

TEST(DatabaseFiles, AreClosedOnExec) {
    trelm::testing::OpenStore open;
    {
        auto taken = open.take();
        // A write makes the store open its write-ahead log and shared-memory files next to the
        // database.
        exec(taken.connection(), "INSERT INTO favorite VALUES (1, 5)");
    }
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        // Skips descriptors that cannot be resolved or that point outside the test's folder.
        if (error || target.string().rfind(open.folder.path().string(), 0) != 0) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string flags;
        while (info >> key) {
            if (key == "flags:") {
                info >> flags;
                break;
            }
        }
        // The flags field in fdinfo is printed in octal, hence base 8.
        long value = std::strtol(flags.c_str(), nullptr, 8);
        // A set O_CLOEXEC bit means the descriptor is closed when a child process calls exec.
        EXPECT_NE(value & O_CLOEXEC, 0) << target;
        ++checked;
    }
    EXPECT_GE(checked, 3);  // the database, its write-ahead log and its shared-memory index
}

}  // namespace
