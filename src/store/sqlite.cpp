// The RAII layer over the SQLite C API: connections closed when dropped, statements with bound
// parameters only, typed column reads that refuse a wrong type, a transaction guard that rolls
// back unless committed, and a cache of prepared statements per connection.
// Nothing here locks: every use runs under the store's mutex, held by the caller.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "store/store.h"

namespace trelm::store {
namespace {

// Names the stored type for column_error's message; any code other than the four value types,
// which here means SQLITE_NULL, reads as "NULL".
std::string_view type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "entier";
    case SQLITE_FLOAT:
        return "réel";
    case SQLITE_TEXT:
        return "texte";
    case SQLITE_BLOB:
        return "blob";
    default:
        return "NULL";
    }
}

}  // namespace

// Works on raw bytes: a lead byte gives the sequence length and its payload bits, and each
// continuation byte adds six more bits. The finished code point is then range-checked. Example: C3
// A9 gives length 2 and point 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
// is accepted.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Most stored text is ASCII: skip it eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy, not a pointer cast, reads the eight bytes without any alignment requirement.
            std::memcpy(&word, text.data() + i, 8);
            // A high bit set in any of the eight bytes stops the fast path. The ASCII bytes before
            // it are then passed one by one by the branch below, and the fast loop resumes after
            // the multibyte sequence.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The fast loop may have consumed the whole text, as it does for any pure-ASCII string
        // whose length is a multiple of eight.
        if (i >= text.size()) break;
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t point;
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            point = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            point = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            point = byte & 0x07;
        } else {
            // A continuation byte (10xxxxxx) in lead position, or a byte from F8 to FF, starts no
            // sequence.
            return false;
        }
        // A sequence cut off by the end of the text is refused before any byte past the end is
        // read.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by length. C0 80 decodes to 0, which is below smallest[2] = 0x80, so that
        // overlong two-byte form is refused. F4 90 80 80 decodes to 0x110000 and is refused as
        // past U+10FFFF.
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Statement
// ---------------------------------------------------------------------------------------------

Statement::Statement(sqlite3_stmt* handle, Connection* cache_owner, std::string_view sql)
    : handle_(handle), cache_owner_(cache_owner), sql_(sql) {}

// The moved-from statement keeps cache_owner_ and sql_, but its handle is null, so its destructor
// does nothing.
Statement::Statement(Statement&& other) noexcept
    : handle_(other.handle_), cache_owner_(other.cache_owner_), sql_(other.sql_) {
    other.handle_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Moving the current handle into a temporary hands it to the destructor at the end of this
        // block. It is given back or finalized before this object takes the other's handle.
        Statement old(std::move(*this));
        handle_ = other.handle_;
        cache_owner_ = other.cache_owner_;
        sql_ = other.sql_;
        other.handle_ = nullptr;
    }
    return *this;
}

// A statement borrowed through cached() returns to the connection that lent it; one made by
// prepare() is finalized.
Statement::~Statement() {
    if (!handle_) return;
    if (cache_owner_) {
        cache_owner_->give_back(sql_, handle_);
    } else {
        sqlite3_finalize(handle_);
    }
    handle_ = nullptr;
}

// Reads the error from the connection that owns the handle, so the extended code and message
// belong to the last failed call on that connection.
SqliteError Statement::error() const {
    sqlite3* db = sqlite3_db_handle(handle_);
    return {sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// Code 0 marks this as a type refusal made here, not by SQLite. The message names the column
// index, its name when SQLite has one, the expected type and the type found.
SqliteError Statement::column_error(int column, std::string_view expected) const {
    std::string text = "colonne ";
    text += std::to_string(column);
    text += " (";
    const char* name = sqlite3_column_name(handle_, column);
    text += name ? name : "?";
    text += ") : ";
    text += expected;
    text += " attendu, ";
    text += type_name(sqlite3_column_type(handle_, column));
    text += " trouvé";
    return {0, std::move(text)};
}

SqlResult<Unit> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(handle_, index, value) != SQLITE_OK) return fail(error());
    return Unit{};
}

SqlResult<Unit> Statement::bind(int index, double value) {
    if (sqlite3_bind_double(handle_, index, value) != SQLITE_OK) return fail(error());
    return Unit{};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. The
// explicit size passes any embedded NUL bytes through unchanged.
SqlResult<Unit> Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        return fail(error());
    return Unit{};
}

// An empty optional binds SQL NULL, not an empty string.
SqlResult<Unit> Statement::bind(int index, const std::optional<std::string>& value) {
    if (!value) return bind_null(index);
    return bind(index, std::string_view(*value));
}

SqlResult<Unit> Statement::bind_null(int index) {
    if (sqlite3_bind_null(handle_, index) != SQLITE_OK) return fail(error());
    return Unit{};
}

// Any code other than ROW or DONE becomes an error read from the connection, including SQLITE_BUSY
// once the busy timeout runs out.
SqlResult<bool> Statement::step() {
    int code = sqlite3_step(handle_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return fail(error());
}

// For statements run only for their effect; it stops at the first failing step.
SqlResult<Unit> Statement::run() {
    for (;;) {
        bool row = TRY(step());
        if (!row) return Unit{};
    }
}

// sqlite3_reset's return code, which echoes the last step's failure, is not looked at. Bindings
// stay until give_back clears them.
void Statement::reset() { sqlite3_reset(handle_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

// Only a value stored as an integer passes; a real, or a text holding digits, is refused rather
// than converted.
SqlResult<std::int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(handle_, column) != SQLITE_INTEGER) return fail(column_error(column, "entier"));
    return static_cast<std::int64_t>(sqlite3_column_int64(handle_, column));
}

// NULL gives an empty optional; any other type that is not an integer is still an error.
SqlResult<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(integer(column)));
}

SqlResult<double> Statement::real(int column) const {
    if (sqlite3_column_type(handle_, column) != SQLITE_FLOAT) return fail(column_error(column, "réel"));
    return sqlite3_column_double(handle_, column);
}

// The text pointer is fetched before the byte count, the order SQLite needs for the count to
// describe those bytes. A null pointer for a TEXT value means SQLite ran out of memory, and
// invalid UTF-8 stored as TEXT is refused.
SqlResult<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(handle_, column) != SQLITE_TEXT) return fail(column_error(column, "texte"));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
    int size = sqlite3_column_bytes(handle_, column);
    if (!bytes) return fail(SqliteError{SQLITE_NOMEM, "mémoire épuisée"});
    std::string_view value(bytes, static_cast<std::size_t>(size));
    if (!valid_utf8(value)) return fail(column_error(column, "texte UTF-8"));
    return std::string(value);
}

SqlResult<std::optional<std::string>> Statement::optional_text(int column) const {
    if (is_null(column)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(column)));
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

SqlResult<Connection> Connection::open(const std::string& path) {
    Connection connection;
    // SQLite's unix files are opened with O_CLOEXEC by SQLite itself (a test checks it).
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_EXRESCODE;
    // When SQLite returns a handle despite a failure, its message is used; otherwise the generic
    // text for the code is. Either way, the connection's destructor closes whatever handle there
    // is on return.
    int code = sqlite3_open_v2(path.c_str(), &connection.db_, flags, nullptr);
    if (code != SQLITE_OK) {
        SqliteError error{code, connection.db_ ? sqlite3_errmsg(connection.db_) : sqlite3_errstr(code)};
        return fail(std::move(error));
    }
    sqlite3_extended_result_codes(connection.db_, 1);
    // Waits on a busy file for up to five seconds by default; open_store changes this around
    // enabling WAL.
    TRY(connection.set_busy_timeout(5000));
    return connection;
}

// The moved-from cache is cleared explicitly: a moved-from map is only valid, not guaranteed
// empty, and its close() would otherwise finalize the same handles a second time.
Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // This connection's own database and cached statements are closed before the other's are
        // taken.
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized first. sqlite3_close_v2 then closes the database, or defers the
// close until any borrowed statements still out are finalized.
void Connection::close() {
    for (auto& [sql, handle] : cache_) sqlite3_finalize(handle);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

SqliteError Connection::error() const { return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

// prepare_v3 gets the exact length, so the text needs no terminating NUL. Text that is empty or
// only comments yields no handle and is refused as misuse.
SqlResult<Statement> Connection::prepare(Sql sql) {
    sqlite3_stmt* handle = nullptr;
    int code = sqlite3_prepare_v3(db_, sql.text().data(), static_cast<int>(sql.text().size()), 0, &handle,
                                  nullptr);
    if (code != SQLITE_OK) return fail(error());
    if (!handle) return fail(SqliteError{SQLITE_MISUSE, "requête vide"});
    return Statement(handle, nullptr, sql.text());
}

// Keys are views of the compile-time texts, hashed by content, so two Sql values with the same
// text share one entry.
SqlResult<Statement> Connection::cached(Sql sql) {
    // A borrowed statement leaves the cache until it comes back, so two users of the same
    // text at once each get their own.
    auto found = cache_.find(sql.text());
    if (found != cache_.end()) {
        sqlite3_stmt* handle = found->second;
        cache_.erase(found);
        return Statement(handle, this, sql.text());
    }
    sqlite3_stmt* handle = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused.
    int code = sqlite3_prepare_v3(db_, sql.text().data(), static_cast<int>(sql.text().size()),
                                  SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
    if (code != SQLITE_OK) return fail(error());
    if (!handle) return fail(SqliteError{SQLITE_MISUSE, "requête vide"});
    return Statement(handle, this, sql.text());
}

// The statement is reset and its bindings cleared before it is cached, so the next borrower starts
// with no row and no bound values. If another statement of the same text came back first, this one
// is finalized, so at most one per text is kept.
void Connection::give_back(std::string_view sql, sqlite3_stmt* handle) {
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    if (!cache_.emplace(sql, handle).second) sqlite3_finalize(handle);
}

// sqlite3_exec needs a NUL-terminated string, hence the copy. It runs each statement of the text
// in turn and stops at the first failure; the message it allocates must be freed with
// sqlite3_free.
SqlResult<Unit> Connection::execute_batch(Sql sql) {
    char* message = nullptr;
    std::string text(sql.text());
    int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        SqliteError error{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(code)};
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return Unit{};
}

SqlResult<Unit> Connection::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error());
    return Unit{};
}

// SQLite's autocommit flag is off exactly while a transaction is open; a closed connection counts
// as being outside one.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::keep_file_on_close() {
    // Turns off the checkpoint SQLite would otherwise run on the last close, so the write-ahead
    // log is not folded into the database file.
    if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------------------------

void rollback_if_open(Connection& connection) {
    if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
}

SqlResult<Transaction> Transaction::begin_immediate(Connection& connection) {
    TRY(connection.execute_batch("BEGIN IMMEDIATE"));
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
}

Transaction::~Transaction() {
    if (connection_) rollback_if_open(*connection_);
}

// connection_ is cleared first so the destructor cannot roll back after this. A COMMIT that fails
// but leaves the transaction open, as SQLITE_BUSY can, is rolled back here, and the COMMIT's own
// error is returned.
SqlResult<Unit> Transaction::commit() {
    Connection* connection = connection_;
    connection_ = nullptr;
    auto committed = connection->execute_batch("COMMIT");
    rollback_if_open(*connection);
    return committed;
}

// ---------------------------------------------------------------------------------------------
// Store failures
// ---------------------------------------------------------------------------------------------

void store_diagnostic(std::string_view detail) {
    std::string line = "trelm : base locale : ";
    line += detail;
    line += '\n';
    // The line goes out in one fwrite and is flushed immediately rather than waiting for the
    // stream's buffer.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

CommandError storage_failure(std::string_view detail) {
    store_diagnostic(detail);
    // The caller sees only the fixed storage message; the detail goes to standard error alone.
    return CommandError{app::ErrorKind::Storage, std::string(app::messages::storage)};
}

CommandError storage_error(const SqliteError& error) { return storage_failure(error.text); }

}  // namespace trelm::store
