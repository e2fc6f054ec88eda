// `library_snapshot`: the account guard, the sync status and every visible game, read in one
// immediate transaction so that they come from one state of the database. Every column is read
// by its declared type and one bad row fails the whole read, with two exceptions: a stored
// achievements summary or screenshot list that cannot be read shows as absent (resp. empty),
// with a diagnostic line, because no version rewrites those columns and a bad text there would
// otherwise keep the library closed for good.
#include <charconv>
#include <cstdio>

#include "library/library.h"

namespace trelm::library {
namespace {

using store::Connection;
using store::or_storage;
using store::SqliteError;
using store::SqlResult;
using store::Statement;

}  // namespace

// Visibility is TRELM_VISIBLE_GAME_CONDITION, shared with the collections. Ownership: the stored
// flag; else "not owned" for a local-only game recorded no more than ?2 minutes after the last
// successful synchronisation (which therefore did not report it); else unknown.
const store::Sql library_game_query = R"sql(
SELECT g.app_id, g.title, g.genre, g.description, g.cover, g.hero, g.screenshots_json,
       CASE
           WHEN g.in_account IS NOT NULL THEN g.in_account
           WHEN g.meta_source = 'steam-local' AND a.last_success_at IS NOT NULL
                AND julianday(a.last_success_at) >= julianday(g.meta_synced_at) - ?2 / 1440.0 THEN 0
           ELSE NULL
       END,
       i.installed, i.size_bytes, p.playtime_minutes, p.last_played, p.achievements_json,
       f.app_id IS NOT NULL, p.recent_playtime_minutes, p.synced_at
FROM game g
JOIN account a ON a.id = g.account_id
LEFT JOIN installation i ON i.account_id = g.account_id AND i.app_id = g.app_id
LEFT JOIN player_game p ON p.account_id = g.account_id AND p.app_id = g.app_id
LEFT JOIN favorite f ON f.account_id = g.account_id AND f.app_id = g.app_id
WHERE g.account_id = ?1 AND )sql" TRELM_VISIBLE_GAME_CONDITION R"sql(
ORDER BY g.app_id
)sql";

namespace {

// Error code 0, with a message that names the column index, e.g. "colonne 9 : taille négative".
SqliteError range_error(int column, std::string_view what) {
    return {0, "colonne " + std::to_string(column) + " : " + std::string(what)};
}

// Any value outside 0 to 4294967295, e.g. -1 or 4294967296, fails the row and so the whole read.
SqlResult<std::uint32_t> read_u32(const Statement& row, int column) {
    std::int64_t value = TRY(row.integer(column));
    if (value < 0 || value > 0xFFFFFFFFll) return fail(range_error(column, "hors de 0 à 4294967295"));
    return static_cast<std::uint32_t>(value);
}

// NULL gives an absent value; any other value must pass the same range check as read_u32.
SqlResult<std::optional<std::uint32_t>> read_optional_u32(const Statement& row, int column) {
    if (row.is_null(column)) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(TRY(read_u32(row, column)));
}

// Any nonzero integer reads as true, so a stored 2 counts as true.
SqlResult<std::optional<bool>> read_optional_bool(const Statement& row, int column) {
    auto value = TRY(row.optional_integer(column));
    if (!value) return std::optional<bool>();
    return std::optional<bool>(*value != 0);
}

// Only negative sizes are refused; any int64 that is zero or more fits in uint64 unchanged.
SqlResult<std::optional<std::uint64_t>> read_optional_size(const Statement& row, int column) {
    auto value = TRY(row.optional_integer(column));
    if (!value) return std::optional<std::uint64_t>();
    if (*value < 0) return fail(range_error(column, "taille négative"));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

// Limit on nesting depth while parsing the screenshot list.
constexpr int max_depth = 128;

// A JSON array of strings and nothing else; JSON white space may surround it.
Result<std::vector<std::string>, std::string> read_screenshot_list(std::string_view text) {
    // No version writes this column: nearly every row holds its default.
    if (text == "[]") return std::vector<std::string>();
    // A leading byte-order mark is refused here rather than skipped.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail(std::string("marque d’ordre des octets"));
    // Once an object or array opens at depth 128 or deeper, the flag stays set and every later
    // callback returns false. The flag is checked before is_discarded, so the depth message is the
    // one reported.
    bool too_deep = false;
    auto depth_cap = [&](int depth, app::Json::parse_event_t event, app::Json&) {
        if ((event == app::Json::parse_event_t::object_start ||
             event == app::Json::parse_event_t::array_start) &&
            depth >= max_depth)
            too_deep = true;
        return !too_deep;
    };
    // The last argument turns off exceptions, so bad JSON gives a discarded value instead of a
    // throw.
    app::Json value = app::Json::parse(text.begin(), text.end(), depth_cap, false);
    if (too_deep) return fail(std::string("imbrication trop profonde"));
    if (value.is_discarded()) return fail(std::string("JSON illisible"));
    // e.g. {} or "x" fail here, and ["a",1] fails at its second element.
    if (!value.is_array()) return fail(std::string("une liste est attendue"));
    std::vector<std::string> list;
    list.reserve(value.size());
    for (auto& item : value) {
        if (!item.is_string()) return fail(std::string("un élément n’est pas un texte"));
        // The string is moved out of the parsed value rather than copied.
        list.push_back(std::move(item.get_ref<std::string&>()));
    }
    return list;
}

// Writes one diagnostic line, e.g. "liste de captures illisible pour le jeu 440 : JSON illisible".
void unreadable_diagnostic(std::string_view what, std::uint32_t app_id, std::string_view detail) {
    std::string line(what);
    line += " illisible pour le jeu ";
    line += std::to_string(app_id);
    line += " : ";
    line += detail;
    store::store_diagnostic(line);
}

// Column 6 is screenshots_json. Whether the text cannot be read or cannot be parsed, the result is
// an empty list and a diagnostic, and the game is still listed.
std::vector<std::string> screenshots_or_empty(const Statement& row, std::uint32_t app_id) {
    auto text = row.text(6);
    if (!text.ok()) {
        unreadable_diagnostic("liste de captures", app_id, text.error().text);
        return {};
    }
    auto list = read_screenshot_list(text.value());
    if (!list.ok()) {
        unreadable_diagnostic("liste de captures", app_id, list.error());
        return {};
    }
    return std::move(list).value();
}

// Column 12 is achievements_json. NULL gives an absent summary with no diagnostic; a text that
// cannot be read or parsed gives an absent summary with a diagnostic.
std::optional<AchievementSummary> summary_or_absent(const Statement& row, std::uint32_t app_id) {
    if (row.is_null(12)) return std::nullopt;
    auto text = row.text(12);
    if (!text.ok()) {
        unreadable_diagnostic("résumé des succès", app_id, text.error().text);
        return std::nullopt;
    }
    auto summary = achievements::read_achievements_summary(text.value());
    if (!summary.ok()) {
        unreadable_diagnostic("résumé des succès", app_id, summary.error());
        return std::nullopt;
    }
    return std::move(summary).value();
}

// Reads the columns in the query's select order, 0 to 15. The app id comes first so the two
// tolerant readers can name it; every other failure fails the row and with it the whole read.
SqlResult<LibraryGame> read_game(const Statement& row) {
    LibraryGame game;
    game.app_id = TRY(read_u32(row, 0));
    game.title = TRY(row.text(1));
    game.genre = TRY(row.optional_text(2));
    game.description = TRY(row.optional_text(3));
    game.images.cover = TRY(row.optional_text(4));
    game.images.hero = TRY(row.optional_text(5));
    game.images.screenshots = screenshots_or_empty(row, game.app_id);
    game.in_account = TRY(read_optional_bool(row, 7));
    game.installed = TRY(read_optional_bool(row, 8));
    game.install_size_bytes = TRY(read_optional_size(row, 9));
    game.playtime_minutes = TRY(read_optional_u32(row, 10));
    game.last_played = TRY(row.optional_text(11));
    game.achievements = summary_or_absent(row, game.app_id);
    // Column 13 is `f.app_id IS NOT NULL`, which is never NULL, so it is read as a plain integer.
    game.favorite = TRY(row.integer(13)) != 0;
    game.recent_playtime_minutes = TRY(read_optional_u32(row, 14));
    game.player_data_updated_at = TRY(row.optional_text(15));
    return game;
}

struct SyncStatus {
    std::optional<std::string> last_success_at;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_error_kind;
};

// Reads the status columns of the account row, with its id bound as ?1.
app::CommandResult<SyncStatus> read_sync_status(Connection& connection, std::int64_t account_id) {
    Statement query = TRY(or_storage(connection.prepare(
        "SELECT last_success_at, last_attempt_at, last_error_kind FROM account WHERE id = ?1")));
    TRY(or_storage(query.bind(1, account_id)));
    bool row = TRY(or_storage(query.step()));
    // A missing account row is reported as a storage failure, not as an empty status.
    if (!row) return fail(store::storage_failure("état de synchronisation introuvable"));
    SyncStatus status;
    status.last_success_at = TRY(or_storage(query.optional_text(0)));
    status.last_attempt_at = TRY(or_storage(query.optional_text(1)));
    status.last_error_kind = TRY(or_storage(query.optional_text(2)));
    return status;
}

// Hands each visible game to the sink as it is read; answers how many there were.
app::CommandResult<std::size_t> read_visible_games(Connection& connection, std::int64_t account_id,
                                                   const GameSink& each_game) {
    Statement query = TRY(or_storage(connection.cached(library_game_query)));
    TRY(or_storage(query.bind(1, account_id)));
    // ?2 is 1.0 minute, and the SQL divides it by 1440 to get days. Example: last success at
    // 12:00:00; a local-only game recorded at 12:00:45 is "not owned", while one recorded at
    // 12:02:00 stays unknown.
    TRY(or_storage(query.bind(2, 1.0)));
    std::size_t count = 0;
    for (;;) {
        bool row = TRY(or_storage(query.step()));
        if (!row) break;
        // One unreadable row stops the loop and fails the whole read before the commit.
        LibraryGame game = TRY(or_storage(read_game(query)));
        // The sink runs while the statement and the transaction are still open.
        each_game(game);
        ++count;
    }
    return count;
}

}  // namespace

app::CommandResult<std::optional<Library>> read_library(Connection& connection,
                                                        const std::optional<std::string>& expected_steam_id,
                                                        const HeaderSink& on_header, const GameSink& each_game) {
    // The immediate transaction is begun first, so the guard, the status, the count and the games
    // all come from one state of the database. The commit comes only after the last game has been
    // read.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    std::int64_t account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    SyncStatus status = TRY(read_sync_status(connection, account_id));
    Library library;
    library.source = app::AccountSource::Steam;
    library.updated_at = std::move(status.last_success_at);
    library.offline = false;
    library.last_attempt_at = std::move(status.last_attempt_at);
    library.last_error_kind = std::move(status.last_error_kind);
    std::size_t stored = 0;
    {
        // Counts every game row of the account, hidden ones included, so it is at least the number
        // of visible games; it is used only as a size hint. With no result row it stays 0.
        Statement count = TRY(or_storage(connection.cached("SELECT count(*) FROM game WHERE account_id = ?1")));
        TRY(or_storage(count.bind(1, account_id)));
        if (TRY(or_storage(count.step()))) stored = static_cast<std::size_t>(TRY(or_storage(count.integer(0))));
    }
    // The header sink receives the status before the first game reaches each_game.
    on_header(library, stored);
    std::size_t count = TRY(read_visible_games(connection, account_id, each_game));
    TRY(or_storage(transaction.commit()));
    // Nothing is returned only when there was never a successful sync and no game is visible. A
    // synced account with no games gets an empty Library, and an unsynced one that shows local
    // games gets a Library with no updatedAt.
    if (!library.updated_at && count == 0) return std::optional<Library>();
    return std::optional<Library>(std::move(library));
}

// The games are gathered into a vector reserved to the stored count, and they are moved into the
// Library only when one is returned.
app::CommandResult<std::optional<Library>> library_snapshot(
    Connection& connection, const std::optional<std::string>& expected_steam_id) {
    std::vector<LibraryGame> games;
    auto library = TRY(read_library(
        connection, expected_steam_id, [&](const Library&, std::size_t stored) { games.reserve(stored); },
        [&](LibraryGame& game) { games.push_back(std::move(game)); }));
    if (library) library->games = std::move(games);
    return library;
}

}  // namespace trelm::library
