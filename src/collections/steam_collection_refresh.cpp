// The refresh of the Steam collections: a claim in the store, the file read without the store,
// then one transaction that writes only while the claim, the account, the account generation
// and the Steam folder choice are still those it began with. Every write of the apply step is in
// that one transaction, so any failure leaves the stored collections, members and history as
// they were. Lock: the store only, taken three times at most, never across the file reading.
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "collections/collections.h"
#include "collections/steam_collections.h"
#include "platform/files/checked_files.h"

namespace trelm::collections {
namespace {

namespace files = platform::files;
using app::CommandError;
using app::CommandResult;
using app::ErrorKind;
using store::or_storage;

CommandError refusal(ErrorKind kind, std::string_view message) { return CommandError{kind, std::string(message)}; }
// Also returned when the Steam id given to a task fails validation, not only when the active
// account differs.
CommandError account_changed() { return refusal(ErrorKind::AccountChanged, app::messages::account_changed); }
CommandError unreadable() {
    return refusal(ErrorKind::SteamCollectionsUnavailable, messages::steam_collections_unreadable);
}

// The kind string stored for a Steam collection; same_steam_collection and write_live_entry
// compare it against the stored kind column.
std::string_view kind_text(const SteamCollectionEntry& entry) { return entry.dynamic() ? "dynamic" : "classic"; }

// One stored row of origin 'steam', keyed by steam_id in read_stored. A null steam_version means
// no history is written when the row is removed while the file does not name it.
struct StoredSteamCollection {
    std::int64_t id = 0;
    std::string steam_id;
    std::string name;
    std::string kind;
    std::optional<std::string> steam_version;
    std::optional<std::string> filter_spec;
    std::optional<std::string> steam_added_json;
    std::optional<std::string> steam_removed_json;
};

// The last version recorded for a Steam id, and whether the collection was deleted at that
// version.
struct HistoryRow {
    std::string version;
    bool deleted = false;
};

// The version is not compared, so an entry whose version rose but whose content is identical
// counts as unchanged. The two list texts must come from write_app_id_list, the form used when
// storing, or equal lists would compare unequal.
bool same_steam_collection(const StoredSteamCollection& stored, const SteamCollectionEntry& entry,
                           std::string_view added_text, std::string_view removed_text) {
    return stored.name == entry.name && stored.kind == kind_text(entry) && stored.filter_spec == entry.filter_spec &&
           stored.steam_added_json == added_text && stored.steam_removed_json == removed_text;
}

// ---------------------------------------------------------------------------------------------
// Store steps

CommandResult<SteamRefreshClaim> claim_refresh(store::Connection& connection, std::string_view expected_steam_id,
                                               const std::string& attempt_time) {
    // One immediate transaction resolves the account, reads both generations and the Steam path,
    // then raises request_seq. The first refresh of an account inserts 1; later ones add 1 each
    // time. If this refresh moves it from 4 to 5 and a later refresh moves it to 6, this refresh's
    // check fails as interrupted.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    SteamRefreshClaim claim;
    claim.account_id = TRY(store::active_steam_account(connection, std::string(expected_steam_id)));

    auto generation = TRY(or_storage(connection.cached("SELECT account_generation FROM steam_request_state WHERE id=1")));
    // The singleton rows with id=1 must exist; a missing one is a storage failure, not a refusal.
    if (!TRY(or_storage(generation.step()))) return fail(store::storage_failure("génération de compte absente"));
    claim.account_generation = TRY(or_storage(generation.integer(0)));
    generation.reset();

    auto config = TRY(or_storage(connection.cached("SELECT path,choice_generation FROM steam_local_config WHERE id=1")));
    if (!TRY(or_storage(config.step()))) return fail(store::storage_failure("réglage du dossier Steam manquant"));
    claim.steam_path = TRY(or_storage(config.optional_text(0)));
    claim.choice_generation = TRY(or_storage(config.integer(1)));
    config.reset();

    auto raise = TRY(or_storage(connection.cached(
        "INSERT INTO steam_collection_sync(account_id,last_attempt_at,request_seq) VALUES(?1,?2,1) "
        "ON CONFLICT(account_id) DO UPDATE SET last_attempt_at=excluded.last_attempt_at,request_seq=request_seq+1")));
    TRY(or_storage(raise.bind(1, claim.account_id)));
    TRY(or_storage(raise.bind(2, std::string_view(attempt_time))));
    TRY(or_storage(raise.run()));
    // The sequence is read back rather than computed, so the claim holds whatever the row now
    // contains, whether it was inserted or raised.
    claim.request_seq = TRY(read_steam_collection_seq(connection, claim.account_id));
    TRY(or_storage(transaction.commit()));
    return claim;
}

// Each origin 'steam' row of the account, keyed by steam_id. emplace keeps the first row if two
// ever share a steam_id.
CommandResult<std::unordered_map<std::string, StoredSteamCollection>> read_stored(store::Connection& connection,
                                                                                 std::int64_t account_id) {
    auto query = TRY(or_storage(connection.cached(
        "SELECT id,steam_id,name,kind,steam_version,filter_spec,steam_added_json,steam_removed_json FROM collection "
        "WHERE account_id=?1 AND origin='steam'")));
    TRY(or_storage(query.bind(1, account_id)));
    std::unordered_map<std::string, StoredSteamCollection> stored;
    while (TRY(or_storage(query.step()))) {
        StoredSteamCollection row;
        row.id = TRY(or_storage(query.integer(0)));
        row.steam_id = TRY(or_storage(query.text(1)));
        row.name = TRY(or_storage(query.text(2)));
        row.kind = TRY(or_storage(query.text(3)));
        row.steam_version = TRY(or_storage(query.optional_text(4)));
        row.filter_spec = TRY(or_storage(query.optional_text(5)));
        row.steam_added_json = TRY(or_storage(query.optional_text(6)));
        row.steam_removed_json = TRY(or_storage(query.optional_text(7)));
        std::string key = row.steam_id;
        stored.emplace(std::move(key), std::move(row));
    }
    return stored;
}

CommandResult<std::unordered_map<std::string, HistoryRow>> read_history(store::Connection& connection,
                                                                       std::int64_t account_id) {
    auto query = TRY(or_storage(
        connection.cached("SELECT steam_id,version,deleted FROM steam_collection_history WHERE account_id=?1")));
    TRY(or_storage(query.bind(1, account_id)));
    std::unordered_map<std::string, HistoryRow> history;
    while (TRY(or_storage(query.step()))) {
        std::string steam_id = TRY(or_storage(query.text(0)));
        // The deleted column is read as an integer; any nonzero value means deleted.
        HistoryRow row{TRY(or_storage(query.text(1))), TRY(or_storage(query.integer(2))) != 0};
        history.emplace(std::move(steam_id), std::move(row));
    }
    return history;
}

// Before any write: a file older than the history, or one that gives a stored version other
// content, is refused whole. A collection that left the file stays deleted at its last version,
// so a file listing it live at that same version is refused too.
bool versions_accepted(const std::vector<SteamCollectionEntry>& entries,
                       const std::unordered_map<std::string, StoredSteamCollection>& stored,
                       const std::unordered_map<std::string, HistoryRow>& history) {
    // Ids with no history always pass. If history holds version 5 live: an entry at a version
    // ordered after 5 passes; one ordered before 5 refuses the whole file; a deleted entry at 5
    // refuses; a live entry at 5 passes only if the stored row has identical content.
    for (const SteamCollectionEntry& entry : entries) {
        auto seen = history.find(entry.id);
        if (seen == history.end()) continue;
        auto order = compare_steam_versions(entry.version, seen->second.version);
        if (order > 0) continue;
        if (order < 0) return false;
        if (entry.deleted) {
            if (!seen->second.deleted) return false;
            continue;
        }
        auto row = stored.find(entry.id);
        if (seen->second.deleted || row == stored.end() ||
            !same_steam_collection(row->second, entry, write_app_id_list(entry.added), write_app_id_list(entry.removed)))
            return false;
    }
    return true;
}

CommandResult<Unit> record_history(store::Connection& connection, std::int64_t account_id, std::string_view steam_id,
                                   std::string_view version, bool deleted) {
    // The flag selects one of two fixed statements. The upsert keeps a single row per account and
    // Steam id, holding only the latest version.
    auto write = deleted ? TRY(or_storage(connection.cached(
                               "INSERT INTO steam_collection_history(account_id,steam_id,version,deleted) "
                               "VALUES(?1,?2,?3,1) ON CONFLICT(account_id,steam_id) DO UPDATE SET "
                               "version=excluded.version,deleted=1")))
                         : TRY(or_storage(connection.cached(
                               "INSERT INTO steam_collection_history(account_id,steam_id,version,deleted) "
                               "VALUES(?1,?2,?3,0) ON CONFLICT(account_id,steam_id) DO UPDATE SET "
                               "version=excluded.version,deleted=0")));
    TRY(or_storage(write.bind(1, account_id)));
    TRY(or_storage(write.bind(2, steam_id)));
    TRY(or_storage(write.bind(3, version)));
    return or_storage(write.run());
}

CommandResult<Unit> run_on_id(store::Connection& connection, store::Sql sql, std::int64_t id) {
    auto statement = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(statement.bind(1, id)));
    return or_storage(statement.run());
}

// One live entry, in the order of the writes; true when the collection was created or changed.
CommandResult<bool> write_live_entry(store::Connection& connection, std::int64_t account_id,
                                     const SteamCollectionEntry& entry, const StoredSteamCollection* stored) {
    // The list texts are built once and used both for the comparison and for storage, so a later
    // same_steam_collection sees exactly what was written.
    std::string added = write_app_id_list(entry.added);
    std::string removed = write_app_id_list(entry.removed);
    std::string_view kind = kind_text(entry);
    // True for a collection that is new or whose content differs; a version change alone leaves it
    // false.
    bool changed = !stored || !same_steam_collection(*stored, entry, added, removed);

    // The upsert is keyed on account, origin and steam_id. Because origin is fixed to 'steam', an
    // own collection never matches. The upsert runs even when unchanged, so steam_version always
    // advances to the file's version.
    auto upsert = TRY(or_storage(connection.cached(
        "INSERT INTO collection(account_id,name,origin,kind,steam_id,filter_spec,steam_version,steam_added_json,"
        "steam_removed_json) VALUES(?1,?2,'steam',?3,?4,?5,?6,?7,?8) ON CONFLICT(account_id,origin,steam_id) DO "
        "UPDATE SET name=excluded.name,kind=excluded.kind,filter_spec=excluded.filter_spec,"
        "steam_version=excluded.steam_version,steam_added_json=excluded.steam_added_json,"
        "steam_removed_json=excluded.steam_removed_json")));
    TRY(or_storage(upsert.bind(1, account_id)));
    TRY(or_storage(upsert.bind(2, std::string_view(entry.name))));
    TRY(or_storage(upsert.bind(3, kind)));
    TRY(or_storage(upsert.bind(4, std::string_view(entry.id))));
    TRY(or_storage(upsert.bind(5, entry.filter_spec)));
    TRY(or_storage(upsert.bind(6, std::string_view(entry.version))));
    TRY(or_storage(upsert.bind(7, std::string_view(added))));
    TRY(or_storage(upsert.bind(8, std::string_view(removed))));
    TRY(or_storage(upsert.run()));
    // History is marked live at the entry's version inside the same transaction as the row.
    TRY(record_history(connection, account_id, entry.id, entry.version, false));

    // The id is read back because the upsert may have updated an existing row instead of inserting
    // one; no row found afterwards is a storage failure.
    auto find = TRY(or_storage(
        connection.cached("SELECT id FROM collection WHERE account_id=?1 AND origin='steam' AND steam_id=?2")));
    TRY(or_storage(find.bind(1, account_id)));
    TRY(or_storage(find.bind(2, std::string_view(entry.id))));
    if (!TRY(or_storage(find.step()))) return fail(store::storage_failure("collection Steam introuvable après écriture"));
    std::int64_t collection_id = TRY(or_storage(find.integer(0)));
    find.reset();

    // A rule that stays a rule keeps its members and evaluation: judging them is the evaluation's work.
    if (stored && stored->kind == "dynamic" && entry.dynamic()) return changed;

    // Any collection that is new, is classic, or changes kind loses its members, its unknown
    // entries and its evaluation. An unchanged classic collection is still cleared and rebuilt
    // from the file, and changed stays false.
    TRY(run_on_id(connection, "DELETE FROM collection_member WHERE collection_id=?1", collection_id));
    TRY(run_on_id(connection, "DELETE FROM collection_unknown WHERE collection_id=?1", collection_id));
    TRY(run_on_id(connection,
                  "UPDATE collection SET evaluated_at=NULL,evaluated_rule=NULL,evaluated_games=NULL,evaluated_stale=0 "
                  "WHERE id=?1",
                  collection_id));
    // Classic members are the added list minus the removed list. With added {10, 20, 30} and
    // removed {20}, the members become 10 and 30.
    if (!entry.dynamic()) {
        std::unordered_set<std::uint32_t> taken_out(entry.removed.begin(), entry.removed.end());
        auto member = TRY(or_storage(connection.cached("INSERT INTO collection_member(collection_id,app_id) VALUES(?1,?2)")));
        TRY(or_storage(member.bind(1, collection_id)));
        for (std::uint32_t app_id : entry.added) {
            if (taken_out.contains(app_id)) continue;
            // Each app id is widened to int64 for binding.
            TRY(or_storage(member.bind(2, static_cast<std::int64_t>(app_id))));
            TRY(or_storage(member.run()));
            // The statement is reset before the next app id is bound and run; ?1 is bound only
            // once, before the loop.
            member.reset();
        }
    }
    return changed;
}

CommandResult<SteamRefreshResult> apply_steam_collections(store::Connection& connection, const SteamRefreshClaim& claim,
                                                          std::string_view expected_steam_id,
                                                          const std::vector<SteamCollectionEntry>& entries,
                                                          const std::string& success_time) {
    // The claim is checked first, so a newer claim, an account switch or a new folder choice
    // refuses before anything is read. The version check then comes before any write.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    std::int64_t account_id = TRY(check_steam_collection_claim(connection, expected_steam_id, claim));
    auto stored = TRY(read_stored(connection, account_id));
    auto history = TRY(read_history(connection, account_id));
    if (!versions_accepted(entries, stored, history))
        return fail(refusal(ErrorKind::SteamCollectionsInvalid, messages::steam_collections_outdated));

    SteamRefreshResult result;
    // named holds every id in the file, including deleted ones; live holds only the non-deleted
    // ones. The views point into entries, which outlives both sets.
    std::unordered_set<std::string_view> named;
    std::unordered_set<std::string_view> live;
    for (const SteamCollectionEntry& entry : entries) {
        named.insert(entry.id);
        // A deleted entry only records history; its stored row, if there is one, is removed by the
        // loop below because the entry is not live.
        if (entry.deleted) {
            TRY(record_history(connection, account_id, entry.id, entry.version, true));
            continue;
        }
        live.insert(entry.id);
        auto row = stored.find(entry.id);
        if (TRY(write_live_entry(connection, account_id, entry, row == stored.end() ? nullptr : &row->second)))
            result.changed = true;
    }
    // Suppose stored A is at v3 and B at v2, and the file has A live at v4 and C deleted at v1.
    // Then A is updated, C's history is marked deleted at v1, and B is not named, so its history
    // is marked deleted at v2, its row is removed and changed becomes true.
    for (const auto& [steam_id, row] : stored) {
        if (live.contains(steam_id)) continue;
        if (!named.contains(steam_id) && row.steam_version)
            TRY(record_history(connection, account_id, steam_id, *row.steam_version, true));
        TRY(run_on_id(connection, "DELETE FROM collection WHERE id=?1", row.id));
        result.changed = true;
    }

    // Success clears the recorded error kind; the last_attempt_at set by the claim is left as it
    // is.
    auto success = TRY(or_storage(connection.cached(
        "UPDATE steam_collection_sync SET last_success_at=?1,last_error_kind=NULL WHERE account_id=?2")));
    TRY(or_storage(success.bind(1, std::string_view(success_time))));
    TRY(or_storage(success.bind(2, account_id)));
    TRY(or_storage(success.run()));

    // The listing and the status are read inside the transaction, so they show these writes. The
    // listing is stored as JSON text in result.collections.
    auto listing = TRY(list_collections(connection, account_id));
    write_collections(result.collections, listing);
    result.status = TRY(read_steam_collection_status(connection, account_id));
    TRY(or_storage(transaction.commit()));
    return result;
}

CommandResult<Unit> record_steam_collection_error(store::Connection& connection, std::string_view expected_steam_id,
                                                  const SteamRefreshClaim& claim, std::string_view kind_name) {
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    // The claim is checked again, so a refresh that has been superseded writes no error and
    // returns the check's own failure instead.
    std::int64_t account_id = TRY(check_steam_collection_claim(connection, expected_steam_id, claim));
    auto update = TRY(or_storage(connection.cached("UPDATE steam_collection_sync SET last_error_kind=?1 WHERE account_id=?2")));
    TRY(or_storage(update.bind(1, kind_name)));
    TRY(or_storage(update.bind(2, account_id)));
    TRY(or_storage(update.run()));
    return or_storage(transaction.commit());
}

// The failure of the reading or the parse, once recorded by the refresh that still holds the
// latest claim; a recording that fails answers its own error instead.
CommandError recorded(const store::SharedStore& store, std::string_view expected_steam_id,
                      const SteamRefreshClaim& claim, CommandError failure) {
    // Takes the store lock separately. A failure to lock or to record replaces the original
    // failure in the answer.
    auto taken = store::lock_store(store);
    if (!taken.ok()) return std::move(taken).error();
    auto written = record_steam_collection_error(taken->connection(), expected_steam_id, claim,
                                                 app::error_kind_name(failure.kind));
    if (!written.ok()) return std::move(written).error();
    return failure;
}

// ---------------------------------------------------------------------------------------------
// The file

// Both reads of the file, equal, inside the five folders verified afterwards; nothing on any
// failure, whatever its cause.
std::optional<std::string> read_collections_file(const SteamRefreshClaim& claim, std::string_view steam_id,
                                                 const SteamRefreshHooks& hooks) {
    // The folders are opened one below another: the Steam root, then userdata, the account folder,
    // config and cloudstorage. The file is read twice with the between_reads hook in between, and
    // differing contents count as a failure.
    auto root = local::find_steam_root(claim.steam_path, hooks.environment);
    if (!root.ok()) return std::nullopt;
    std::vector<files::CheckedDir> chain;
    auto steam = files::open_checked_dir(*root);
    if (!steam.ok()) return std::nullopt;
    chain.push_back(std::move(steam).value());
    for (std::string name : {std::string("userdata"), steam_account_folder(steam_id), std::string("config"),
                             std::string("cloudstorage")}) {
        auto next = files::open_checked_subdir(chain.back(), name);
        if (!next.ok()) return std::nullopt;
        chain.push_back(std::move(next).value());
    }
    auto first = files::read_checked_file(chain.back(), cloud_file_name, cloud_file_limit);
    if (!first.ok()) return std::nullopt;
    if (hooks.between_reads) hooks.between_reads();
    auto second = files::read_checked_file(chain.back(), cloud_file_name, cloud_file_limit);
    if (!second.ok() || *first != *second) return std::nullopt;
    // Every folder handle is verified after the reads, before the contents are accepted.
    for (const files::CheckedDir& folder : chain)
        if (!files::verify_checked_handle(folder)) return std::nullopt;
    for (files::CheckedDir& folder : chain) files::close_checked_handle(folder);
    return std::move(first).value();
}

}  // namespace

// Keeps the low 32 bits of the parsed id, in decimal; for example, 4294967303 gives "7". Parsing
// stops at the first non-digit, and text that does not parse leaves 0, giving "0".
std::string steam_account_folder(std::string_view steam_id) {
    std::uint64_t value = 0;
    std::from_chars(steam_id.data(), steam_id.data() + steam_id.size(), value);
    return std::to_string(value & 0xFFFFFFFFu);
}

std::string write_steam_collection_status(const SteamCollectionStatus& status) {
    // ordered_json keeps the three keys in this order. Each key is always present, with null when
    // its value is absent.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        json[key] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    put("lastSuccessAt", status.last_success_at);
    put("lastAttemptAt", status.last_attempt_at);
    put("lastErrorKind", status.last_error_kind);
    return json.dump();
}

std::string write_steam_refresh_result(const SteamRefreshResult& result) {
    // result.collections is already JSON text and is inserted as it is.
    return "{\"collections\":" + result.collections + ",\"status\":" + write_steam_collection_status(result.status) +
           ",\"changed\":" + (result.changed ? "true" : "false") + "}";
}

CommandResult<std::int64_t> read_steam_collection_seq(store::Connection& connection, std::int64_t account_id) {
    auto query = TRY(or_storage(connection.cached("SELECT request_seq FROM steam_collection_sync WHERE account_id=?1")));
    TRY(or_storage(query.bind(1, account_id)));
    // A missing sync row fails here, unlike read_steam_collection_status, which treats it as
    // empty.
    if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("suivi des collections Steam absent"));
    return TRY(or_storage(query.integer(0)));
}

CommandResult<SteamCollectionStatus> read_steam_collection_status(store::Connection& connection,
                                                                  std::int64_t account_id) {
    auto query = TRY(or_storage(connection.cached(
        "SELECT last_success_at,last_attempt_at,last_error_kind FROM steam_collection_sync WHERE account_id=?1")));
    TRY(or_storage(query.bind(1, account_id)));
    SteamCollectionStatus status;
    // With no sync row for the account, all three fields stay absent and are written as null.
    if (TRY(or_storage(query.step()))) {
        status.last_success_at = TRY(or_storage(query.optional_text(0)));
        status.last_attempt_at = TRY(or_storage(query.optional_text(1)));
        status.last_error_kind = TRY(or_storage(query.optional_text(2)));
    }
    return status;
}

CommandResult<std::int64_t> check_steam_collection_claim(store::Connection& connection,
                                                         std::string_view expected_steam_id,
                                                         const SteamRefreshClaim& claim) {
    // The checks run in order: account, account generation, folder choice, then sequence. An
    // account or generation mismatch gives AccountChanged; a choice or sequence mismatch gives the
    // interrupted message.
    std::int64_t account_id = TRY(store::active_steam_account(connection, std::string(expected_steam_id)));
    auto generation = TRY(or_storage(connection.cached("SELECT account_generation FROM steam_request_state WHERE id=1")));
    if (!TRY(or_storage(generation.step()))) return fail(store::storage_failure("génération de compte absente"));
    if (account_id != claim.account_id || TRY(or_storage(generation.integer(0))) != claim.account_generation)
        return fail(account_changed());
    generation.reset();
    auto choice = TRY(or_storage(connection.cached("SELECT choice_generation FROM steam_local_config WHERE id=1")));
    if (!TRY(or_storage(choice.step()))) return fail(store::storage_failure("réglage du dossier Steam manquant"));
    std::int64_t choice_generation = TRY(or_storage(choice.integer(0)));
    choice.reset();
    if (choice_generation != claim.choice_generation ||
        TRY(read_steam_collection_seq(connection, account_id)) != claim.request_seq)
        return fail(refusal(ErrorKind::SteamCollectionsUnavailable, messages::steam_collections_interrupted));
    return account_id;
}

CommandResult<SteamRefreshResult> refresh_steam_collections_task(const store::SharedStore& store,
                                                                 std::string_view expected_steam_id,
                                                                 const SteamRefreshHooks& hooks) {
    auto normalised = account::validate_steam_id(expected_steam_id);
    if (!normalised.ok()) return fail(account_changed());
    const std::string& steam_id = *normalised;
    // The attempt time is taken before the claim and stored by it.
    std::string attempt_time = app::format_rfc3339_seconds(hooks.clock->now());

    SteamRefreshClaim claim;
    {
        // The lock lives only in this scope, so it is released before the file is read.
        store::StoreLock taken = TRY(store::lock_store(store));
        // A failed claim is rolled back with its transaction and records nothing.
        claim = TRY(claim_refresh(taken.connection(), steam_id, attempt_time));
    }

    auto bytes = read_collections_file(claim, steam_id, hooks);
    if (!bytes) return fail(recorded(store, steam_id, claim, unreadable()));
    auto entries = read_cloud_collections(*bytes);
    // The bytes are dropped once parsed, before the apply step takes the lock again.
    bytes.reset();
    if (!entries)
        return fail(recorded(store, steam_id, claim,
                             refusal(ErrorKind::SteamCollectionsInvalid, messages::steam_collections_file_invalid)));
    // Runs after the parse and before the second lock; nothing is held by this refresh at that
    // point.
    if (hooks.before_apply) hooks.before_apply();

    // The success time is taken before locking, so it does not include time spent waiting for the
    // store.
    std::string success_time = app::format_rfc3339_seconds(hooks.clock->now());
    CommandResult<SteamRefreshResult> applied = [&]() -> CommandResult<SteamRefreshResult> {
        store::StoreLock taken = TRY(store::lock_store(store));
        return apply_steam_collections(taken.connection(), claim, steam_id, *entries, success_time);
    }();
    // Only the outdated-version refusal from the apply step is recorded. Other failures, such as
    // account changed, interrupted or storage errors, are returned unrecorded; a superseded claim
    // would in any case fail the check inside record_steam_collection_error.
    if (applied.ok() || applied.error().kind != ErrorKind::SteamCollectionsInvalid) return applied;
    return fail(recorded(store, steam_id, claim, std::move(applied).error()));
}

CommandResult<SteamCollectionStatus> get_steam_collection_status_task(const store::SharedStore& store,
                                                                      std::string_view expected_steam_id) {
    // An invalid Steam id answers account changed. The lock is held for the account lookup and for
    // the status read.
    auto normalised = account::validate_steam_id(expected_steam_id);
    if (!normalised.ok()) return fail(account_changed());
    store::StoreLock taken = TRY(store::lock_store(store));
    std::int64_t account_id = TRY(store::active_steam_account(taken.connection(), *normalised));
    return read_steam_collection_status(taken.connection(), account_id);
}

}  // namespace trelm::collections
