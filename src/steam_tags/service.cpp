// The tag caches of an account: reads, due tests, claims and stores. A claim raises the row's
// request_seq; a store writes only while the seq, the account and its generation are those of
// its claim, so an older answer never overwrites a newer one nor lands on another account.
// Every write is one immediate transaction, rolled back whole on any failure.
#include <algorithm>
#include <set>

#include "library/library.h"
#include "steam_tags/steam_tags.h"

namespace trelm::steam_tags {
namespace {

using app::CommandError;
using app::ErrorKind;
using store::Connection;
using store::or_storage;

// Wraps a kind and an owned copy of the message into the error value that every refusal in this
// code returns.
CommandError refusal(ErrorKind kind, std::string_view message) { return CommandError{kind, std::string(message)}; }
// Returned whenever the active account or the account generation no longer matches what a claim
// recorded.
CommandError account_changed() { return refusal(ErrorKind::AccountChanged, app::messages::account_changed); }

// Accepts only lists of 1 to limit ids that are all distinct and nonzero; for example {5,5} gives
// a set of size 1 against 2 entries and fails, and {0,7} fails on the zero.
bool valid_id_list(std::span<const std::uint32_t> ids, std::size_t limit) {
    if (ids.empty() || ids.size() > limit) return false;
    std::set<std::uint32_t> distinct(ids.begin(), ids.end());
    return distinct.size() == ids.size() && !distinct.contains(0);
}

// Whole seconds from the stamp to now, or nothing when the stamp does not read or lies a second
// or more ahead.
std::optional<std::int64_t> seconds_since(const std::optional<std::string>& stamp, app::Instant now) {
    if (!stamp) return std::nullopt;
    auto then = app::parse_rfc3339(*stamp);
    if (!then) return std::nullopt;
    // duration_cast truncates toward zero, so a stamp 0.4 s ahead gives 0 and still counts as
    // fresh, while one 1.5 s ahead gives -1.
    std::int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *then).count();
    if (elapsed < 0 && now - *then <= -std::chrono::seconds(1)) return std::nullopt;
    return elapsed;
}

// A missing, unreadable or future stamp is never recent, so such a row becomes due; with limit 60,
// an elapsed 59 is recent and an elapsed 60 is not.
bool recent(const std::optional<std::string>& stamp, app::Instant now, std::int64_t limit) {
    auto elapsed = seconds_since(stamp, now);
    return elapsed && *elapsed < limit;
}

// A manual request is always due. Without a stored error, a row is due when it has no data or its
// observation is not fresh. With an error, only the failure hold counts: the row stays quiet until
// attempted_at is failure_hold_seconds old, even if older data exists.
bool row_due(bool has_data, const std::optional<std::string>& observed_at, const std::optional<std::string>& attempted_at,
             const std::optional<std::string>& error_kind, app::Instant now, bool manual, std::int64_t fresh) {
    if (manual) return true;
    if (!error_kind) return !(has_data && recent(observed_at, now, fresh));
    return !recent(attempted_at, now, failure_hold_seconds);
}

// Called after a claim's upsert or inside a store's transaction, so a missing row means the table
// is inconsistent and is reported as a storage failure, not as a refusal.
CommandResult<std::int64_t> read_game_seq(Connection& connection, std::int64_t account_id, std::uint32_t app_id) {
    auto query =
        TRY(or_storage(connection.cached("SELECT request_seq FROM steam_game_tags WHERE account_id=?1 AND app_id=?2")));
    TRY(or_storage(query.bind(1, account_id)));
    TRY(or_storage(query.bind(2, static_cast<std::int64_t>(app_id))));
    if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("tags de jeu absents après réservation"));
    return TRY(or_storage(query.integer(0)));
}

// The claim's account and generation, inside the store's transaction.
CommandResult<Unit> same_claim_account(Connection& connection, const std::string& expected_steam_id,
                                       std::int64_t account_id, std::int64_t generation) {
    // The active account's id is compared with the claim's, so a switch of account between claim
    // and store refuses the write.
    std::int64_t active = TRY(store::active_steam_account(connection, expected_steam_id));
    if (active != account_id || TRY(read_account_generation(connection)) != generation) return fail(account_changed());
    return Unit{};
}

// Touches only error_kind and attempted_at, so previously stored tags and observed_at survive a
// failed fetch.
CommandResult<Unit> write_game_error(Connection& connection, std::int64_t account_id, std::uint32_t app_id,
                                     std::string_view kind, std::string_view now) {
    auto update = TRY(or_storage(connection.cached(
        "UPDATE steam_game_tags SET error_kind=?3,attempted_at=?4 WHERE account_id=?1 AND app_id=?2")));
    TRY(or_storage(update.bind(1, account_id)));
    TRY(or_storage(update.bind(2, static_cast<std::int64_t>(app_id))));
    TRY(or_storage(update.bind(3, kind)));
    TRY(or_storage(update.bind(4, now)));
    return or_storage(update.run());
}

// A success stamps observed_at and attempted_at with the same time and clears error_kind, which
// sends row_due back to the freshness path.
CommandResult<Unit> write_game_tags(Connection& connection, std::int64_t account_id, std::uint32_t app_id,
                                    const std::vector<std::uint32_t>& tags, std::string_view now) {
    auto update = TRY(or_storage(connection.cached(
        "UPDATE steam_game_tags SET tags_json=?3,observed_at=?4,attempted_at=?4,error_kind=NULL WHERE account_id=?1 "
        "AND app_id=?2")));
    TRY(or_storage(update.bind(1, account_id)));
    TRY(or_storage(update.bind(2, static_cast<std::int64_t>(app_id))));
    TRY(or_storage(update.bind(3, std::string_view(collections::write_app_id_list(tags)))));
    TRY(or_storage(update.bind(4, now)));
    return or_storage(update.run());
}

// The answers must cover the claimed games one for one, and each present tag list must hold at
// most tags_per_game distinct nonzero ids. A null list stands for a per-game failure and is
// accepted.
bool answers_match_claim(const StoreTagAnswers& answers, const GameTagClaim& claim) {
    if (answers.size() != claim.request_seqs.size()) return false;
    for (const auto& [app_id, tags] : answers) {
        if (!claim.request_seqs.contains(app_id)) return false;
        if (!tags) continue;
        std::set<std::uint32_t> distinct(tags->begin(), tags->end());
        if (tags->size() > tags_per_game || distinct.size() != tags->size() || distinct.contains(0)) return false;
    }
    return true;
}

}  // namespace

// Turns a Steam failure into the short kind stored in error_kind; any failure not listed is stored
// as an invalid answer.
std::string_view stored_error_kind(steam::SteamFailure failure) {
    switch (failure) {
    case steam::SteamFailure::RateLimited: return "limitation";
    case steam::SteamFailure::Timeout: return "delai";
    case steam::SteamFailure::Network: return "reseau";
    case steam::SteamFailure::Unavailable: return "indisponible";
    default: return "reponse_invalide";
    }
}

// Used both for a stale request_seq and for answers or catalogs that fail their checks, so the
// caller sees one refusal for either.
CommandError tags_superseded_error() { return refusal(ErrorKind::SteamCollectionsUnavailable, messages::tags_superseded); }

CommandError json_storage_error(std::string_view detail) { return store::storage_failure(detail); }

// A function-local static, so every caller shares one mutex, created once on first use.
std::mutex& tag_request_lock() {
    static std::mutex lock;
    return lock;
}

// steam_request_state is read as a single row with id 1; its absence is a storage failure.
CommandResult<std::int64_t> read_account_generation(Connection& connection) {
    auto query = TRY(or_storage(connection.cached("SELECT account_generation FROM steam_request_state WHERE id=1")));
    if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("génération de compte absente"));
    return TRY(or_storage(query.integer(0)));
}

CommandResult<Unit> tag_claim_guard(Connection& connection, const std::string& expected_steam_id,
                                    std::int64_t account_generation) {
    // Only the check matters here; the account id is discarded.
    TRY(store::active_steam_account(connection, expected_steam_id));
    if (TRY(read_account_generation(connection)) != account_generation) return fail(account_changed());
    return Unit{};
}

// EXISTS always yields one row, so a zero means the game is absent or fails
// TRELM_VISIBLE_GAME_CONDITION; the left join lets that condition see installation columns even
// for games without one.
CommandResult<Unit> game_visible_in_account(Connection& connection, std::int64_t account_id, std::uint32_t app_id) {
    auto query = TRY(or_storage(connection.cached(
        "SELECT EXISTS(SELECT 1 FROM game g LEFT JOIN installation i ON i.account_id=g.account_id AND "
        "i.app_id=g.app_id WHERE g.account_id=?1 AND g.app_id=?2 AND " TRELM_VISIBLE_GAME_CONDITION ")")));
    TRY(or_storage(query.bind(1, account_id)));
    TRY(or_storage(query.bind(2, static_cast<std::int64_t>(app_id))));
    if (!TRY(or_storage(query.step())) || TRY(or_storage(query.integer(0))) == 0)
        return fail(refusal(ErrorKind::InvalidCollection, messages::game_not_in_account));
    return Unit{};
}

CommandResult<GameTagRows> read_game_tag_rows(Connection& connection, const std::string& expected_steam_id,
                                              std::span<const std::uint32_t> app_ids) {
    // The account is checked even when no ids are asked for, so an account switch still fails an
    // empty read.
    std::int64_t account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    GameTagRows rows;
    if (app_ids.empty()) return rows;
    std::vector<std::uint32_t> wanted(app_ids.begin(), app_ids.end());
    // Sorted once so that each scanned game is filtered by binary search; duplicate requested ids
    // then just yield one row.
    std::sort(wanted.begin(), wanted.end());
    auto query = TRY(or_storage(connection.cached(
        "SELECT g.app_id,t.tags_json,t.observed_at,t.attempted_at,t.error_kind FROM game g LEFT JOIN installation i "
        "ON i.account_id=g.account_id AND i.app_id=g.app_id LEFT JOIN steam_game_tags t ON "
        "t.account_id=g.account_id AND t.app_id=g.app_id WHERE g.account_id=?1 AND " TRELM_VISIBLE_GAME_CONDITION)));
    TRY(or_storage(query.bind(1, account_id)));
    while (TRY(or_storage(query.step()))) {
        std::int64_t id = TRY(or_storage(query.integer(0)));
        // Checked before the cast so that a zero or an out-of-range id cannot wrap into a valid
        // uint32 key.
        if (id < 1 || id > UINT32_MAX) return fail(store::storage_failure("numéro de jeu hors limites"));
        auto app_id = static_cast<std::uint32_t>(id);
        if (!std::binary_search(wanted.begin(), wanted.end(), app_id)) continue;
        GameTagRow row;
        // A visible game with no tag row reads all nulls through the left join, which gives an
        // empty row that row_due treats as due.
        if (auto text = TRY(or_storage(query.optional_text(1)))) {
            row.tags = collections::parse_app_id_list(*text);
            if (!row.tags) return fail(json_storage_error("tags de jeu illisibles"));
            // Stored lists are normalised to sorted, unique ids, whatever order was written.
            std::sort(row.tags->begin(), row.tags->end());
            row.tags->erase(std::unique(row.tags->begin(), row.tags->end()), row.tags->end());
        }
        row.observed_at = TRY(or_storage(query.optional_text(2)));
        row.attempted_at = TRY(or_storage(query.optional_text(3)));
        row.error_kind = TRY(or_storage(query.optional_text(4)));
        rows.insert_or_assign(app_id, std::move(row));
    }
    return rows;
}

// Game tags and the catalog share one due rule and differ only in their freshness limit.
bool game_tags_due(const GameTagRow& row, app::Instant now, bool manual) {
    return row_due(row.tags.has_value(), row.observed_at, row.attempted_at, row.error_kind, now, manual,
                   game_tags_fresh_seconds);
}

bool tag_catalog_due(const TagCatalogRow& row, app::Instant now, bool manual) {
    return row_due(row.catalog.has_value(), row.observed_at, row.attempted_at, row.error_kind, now, manual,
                   catalog_fresh_seconds);
}

// Gives every due id, in the iteration order of rows, not just the first.
std::vector<std::uint32_t> next_due_tag_game(const GameTagRows& rows, app::Instant now, bool manual) {
    std::vector<std::uint32_t> due;
    for (const auto& [app_id, row] : rows)
        if (game_tags_due(row, now, manual)) due.push_back(app_id);
    return due;
}

CommandResult<GameTagClaim> claim_game_tags(Connection& connection, const std::string& expected_steam_id,
                                            std::span<const std::uint32_t> app_ids) {
    // The list is checked before any transaction opens, so a bad list writes nothing.
    if (!valid_id_list(app_ids, items_per_request))
        return fail(refusal(ErrorKind::InvalidCollection, messages::invalid_game_list));
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    GameTagClaim claim;
    claim.account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    claim.account_generation = TRY(read_account_generation(connection));
    for (std::uint32_t app_id : app_ids) {
        TRY(game_visible_in_account(connection, claim.account_id, app_id));
        // A first claim inserts seq 1 and later claims add one; a row at 3 becomes 4, after which
        // a store still carrying 3 is refused.
        auto raise = TRY(or_storage(connection.cached(
            "INSERT INTO steam_game_tags(account_id,app_id,request_seq) VALUES(?1,?2,1) ON "
            "CONFLICT(account_id,app_id) DO UPDATE SET request_seq=request_seq+1")));
        TRY(or_storage(raise.bind(1, claim.account_id)));
        TRY(or_storage(raise.bind(2, static_cast<std::int64_t>(app_id))));
        TRY(or_storage(raise.run()));
        // Any refusal inside this loop, such as a game that is not visible, abandons the
        // transaction, so no game in the list keeps a raised seq.
        claim.request_seqs[app_id] = TRY(read_game_seq(connection, claim.account_id, app_id));
    }
    TRY(or_storage(transaction.commit()));
    return claim;
}

CommandResult<Unit> store_game_tags(Connection& connection, const std::string& expected_steam_id,
                                    const GameTagClaim& claim, const GameTagOutcome& outcome, std::string_view now) {
    const auto* answers = std::get_if<StoreTagAnswers>(&outcome);
    // Answers are checked before the transaction, so malformed answers are refused without taking
    // the write lock.
    if (answers && !answers_match_claim(*answers, claim)) return fail(tags_superseded_error());
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    TRY(same_claim_account(connection, expected_steam_id, claim.account_id, claim.account_generation));
    // Every seq is checked before the second loop writes anything, so one superseded game refuses
    // the whole batch.
    for (const auto& [app_id, seq] : claim.request_seqs) {
        TRY(game_visible_in_account(connection, claim.account_id, app_id));
        if (TRY(read_game_seq(connection, claim.account_id, app_id)) != seq) return fail(tags_superseded_error());
    }
    for (const auto& [app_id, seq] : claim.request_seqs) {
        // A whole-request failure, held as a string in the outcome, is written as the error of
        // every claimed game.
        if (!answers) {
            TRY(write_game_error(connection, claim.account_id, app_id, std::get<std::string>(outcome), now));
            continue;
        }
        // at cannot throw here because answers_match_claim has already matched the answer keys to
        // the claim.
        const auto& tags = answers->at(app_id);
        if (tags)
            TRY(write_game_tags(connection, claim.account_id, app_id, *tags, now));
        else
            TRY(write_game_error(connection, claim.account_id, app_id, individual_error_kind, now));
    }
    return or_storage(transaction.commit());
}

CommandResult<TagCatalogRow> read_tag_catalog_row(Connection& connection, const std::string& expected_steam_id) {
    // Account is checked first; a missing catalog row then yields a default row with no data and
    // no error, which is due.
    std::int64_t account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    auto query = TRY(or_storage(connection.cached(
        "SELECT tags_json,observed_at,attempted_at,error_kind FROM steam_tag_catalog WHERE account_id=?1")));
    TRY(or_storage(query.bind(1, account_id)));
    TagCatalogRow row;
    if (!TRY(or_storage(query.step()))) return row;
    if (auto text = TRY(or_storage(query.optional_text(0)))) {
        row.catalog = collections::parse_tag_catalog_json(*text);
        if (!row.catalog) return fail(json_storage_error("catalogue de tags illisible"));
    }
    row.observed_at = TRY(or_storage(query.optional_text(1)));
    row.attempted_at = TRY(or_storage(query.optional_text(2)));
    row.error_kind = TRY(or_storage(query.optional_text(3)));
    return row;
}

// Only called after a claim created the row, so its absence is a storage failure.
CommandResult<std::int64_t> read_tag_catalog_seq(Connection& connection, std::int64_t account_id) {
    auto query = TRY(or_storage(connection.cached("SELECT request_seq FROM steam_tag_catalog WHERE account_id=?1")));
    TRY(or_storage(query.bind(1, account_id)));
    if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("catalogue de tags absent"));
    return TRY(or_storage(query.integer(0)));
}

CommandResult<CatalogClaim> claim_tag_catalog(Connection& connection, const std::string& expected_steam_id) {
    // The account, generation and raised seq are read in one immediate transaction, so the claim
    // records a consistent triple.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    CatalogClaim claim;
    claim.account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    claim.account_generation = TRY(read_account_generation(connection));
    auto raise = TRY(or_storage(connection.cached(
        "INSERT INTO steam_tag_catalog(account_id,request_seq) VALUES(?1,1) ON CONFLICT(account_id) DO UPDATE SET "
        "request_seq=request_seq+1")));
    TRY(or_storage(raise.bind(1, claim.account_id)));
    TRY(or_storage(raise.run()));
    claim.request_seq = TRY(read_tag_catalog_seq(connection, claim.account_id));
    TRY(or_storage(transaction.commit()));
    return claim;
}

CommandResult<Unit> store_tag_catalog(const store::SharedStore& store, const std::string& expected_steam_id,
                                      const CatalogClaim& claim, const CatalogOutcome& outcome, std::string_view now) {
    // Unlike the game version, this takes the shared store lock itself and keeps it until the
    // commit or the failure returns.
    store::StoreLock taken = TRY(store::lock_store(store));
    Connection& connection = taken.connection();
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    TRY(same_claim_account(connection, expected_steam_id, claim.account_id, claim.account_generation));
    if (TRY(read_tag_catalog_seq(connection, claim.account_id)) != claim.request_seq)
        return fail(tags_superseded_error());
    if (const auto* kind = std::get_if<std::string>(&outcome)) {
        auto update = TRY(or_storage(
            connection.cached("UPDATE steam_tag_catalog SET error_kind=?2,attempted_at=?3 WHERE account_id=?1")));
        TRY(or_storage(update.bind(1, claim.account_id)));
        TRY(or_storage(update.bind(2, std::string_view(*kind))));
        TRY(or_storage(update.bind(3, now)));
        TRY(or_storage(update.run()));
    } else {
        const TagCatalog& catalog = std::get<TagCatalog>(outcome);
        // Checked after the seq test but inside the transaction, so an empty or oversized catalog
        // is refused without any write.
        if (catalog.empty() || catalog.size() > catalog_limit) return fail(tags_superseded_error());
        auto update = TRY(or_storage(connection.cached(
            "UPDATE steam_tag_catalog SET tags_json=?2,observed_at=?3,attempted_at=?3,error_kind=NULL WHERE "
            "account_id=?1")));
        TRY(or_storage(update.bind(1, claim.account_id)));
        TRY(or_storage(update.bind(2, std::string_view(collections::write_tag_catalog_json(catalog)))));
        TRY(or_storage(update.bind(3, now)));
        TRY(or_storage(update.run()));
    }
    return or_storage(transaction.commit());
}

// Under the store lock, the guard confirms the account and generation before the row is read, and
// read_tag_catalog_row checks the account once more.
CommandResult<TagCatalogRow> reread_tag_catalog(const store::SharedStore& store, const std::string& expected_steam_id,
                                                std::int64_t account_generation) {
    store::StoreLock taken = TRY(store::lock_store(store));
    TRY(tag_claim_guard(taken.connection(), expected_steam_id, account_generation));
    return read_tag_catalog_row(taken.connection(), expected_steam_id);
}

}  // namespace trelm::steam_tags
