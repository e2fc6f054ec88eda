// The local scan: which games of the active account are installed on this computer. Lock order:
// `sync_lock` (tried, never waited for) for the whole run, then the store three times, briefly;
// the slow reading of the Steam files holds no store, so the account is checked again each time
// the store is taken back and a switch of account writes nothing.
#include "account/account.h"
#include "local/local.h"
#include "steam/steam.h"

namespace trelm::local {
namespace {

using app::CommandError;
using app::CommandResult;
using app::ErrorKind;

// Runs the local scan of the active account in three store visits, all under one held `sync_lock`.
// The first visit reads the account id and the configured folder. After the folder is found, the
// second re-checks the account and loads the libraries the store knows for that folder. The files
// are then read without the store, and the third visit re-checks the account before recording the
// scan or its failure. same_account performs the re-check: the account id must equal the one read
// in the first visit.
CommandError account_changed() {
    return CommandError{ErrorKind::AccountChanged, std::string(app::messages::account_changed)};
}

CommandError scan_unavailable() {
    return CommandError{ErrorKind::SteamLocalUnavailable, std::string(messages::steam_local_unavailable)};
}

CommandResult<std::int64_t> same_account(store::Connection& connection, std::string_view steam_id,
                                         std::int64_t account_id) {
    std::int64_t now = TRY(expected_account_id(connection, steam_id));
    if (now != account_id) return fail(account_changed());
    return now;
}

// Rows are matched on the root path text exactly as given; a root that is not valid UTF-8 is
// refused as a storage failure before it is bound, and a row's identity may be null.
CommandResult<std::vector<KnownLibrary>> known_libraries(store::Connection& connection, std::string_view root) {
    if (!store::valid_utf8(root)) return fail(store::storage_failure("chemin local non encodable"));
    auto query = TRY(store::or_storage(connection.cached(
        "SELECT l.path, l.identity FROM steam_local_library l JOIN steam_local_root r ON r.id = l.root_id "
        "WHERE r.path = ?1")));
    TRY(store::or_storage(query.bind(1, root)));
    std::vector<KnownLibrary> known;
    while (TRY(store::or_storage(query.step())))
        known.push_back({TRY(store::or_storage(query.text(0))), TRY(store::or_storage(query.optional_text(1)))});
    return known;
}

// Phase 2: the account once more, then what the store knows of this folder's libraries.
CommandResult<std::vector<KnownLibrary>> known_libraries_checked(const store::SharedStore& store,
                                                                 std::string_view steam_id, std::int64_t account_id,
                                                                 std::string_view root) {
    store::StoreLock taken = TRY(store::lock_store(store));
    TRY(same_account(taken.connection(), steam_id, account_id));
    return known_libraries(taken.connection(), root);
}

}  // namespace

CommandResult<LocalScanStatus> local_scan_task(const store::SharedStore& store, steam::SteamSync& sync,
                                               std::string_view expected_steam_id) {
    // A failed try answers SyncInProgress; otherwise the lock stays held until return, across all
    // three store visits.
    std::unique_lock sync_held(sync.sync_lock, std::try_to_lock);
    if (!sync_held.owns_lock())
        return fail(CommandError{ErrorKind::SyncInProgress, std::string(app::messages::sync_in_progress)});

    auto validated = account::validate_steam_id(expected_steam_id);
    // A text that is not a Steam ID is answered as a change of account, the same as a mismatch
    // found later.
    if (!validated.ok()) return fail(account_changed());
    const std::string steam_id = std::string(validated.value());
    const app::Clock& clock = *sync.clock;

    std::int64_t account_id = 0;
    std::optional<std::string> configured;
    {
        store::StoreLock taken = TRY(store::lock_store(store));
        account_id = TRY(expected_account_id(taken.connection(), steam_id));
        configured = TRY(configured_steam_path(taken.connection()));
    }

    // The start time is taken after the first store visit has released the store, so it excludes
    // the wait for it.
    const std::string scan_started_at = app::format_rfc3339_seconds(clock.now());
    std::optional<std::string> root;
    std::optional<LibraryScan> scan;
    std::optional<CommandError> outcome;
    auto found = find_steam_root(configured);
    if (!found.ok()) {
        outcome = std::move(found).error();
    } else {
        root = std::move(found).value();
        auto known = known_libraries_checked(store, steam_id, account_id, *root);
        if (!known.ok()) {
            outcome = std::move(known).error();
        } else if (auto scanned = scan_libraries(*root, known.value()); scanned.ok()) {
            scan = std::move(scanned).value();
        } else {
            outcome = scan_unavailable();
        }
    }
    const std::string scan_checked_at = app::format_rfc3339_seconds(clock.now());

    store::StoreLock taken = TRY(store::lock_store(store));
    store::Connection& connection = taken.connection();
    TRY(same_account(connection, steam_id, account_id));
    if (scan) return record_local_scan(connection, account_id, *scan, scan_started_at, scan_checked_at);

    // Reached only with `outcome` set. SteamNotFound is recorded as NotFound and
    // SteamLocalUnavailable as Unavailable; any other error, such as a storage failure while
    // loading known libraries, is returned unrecorded. A scan that fails after the folder is found
    // records the root too.
    LocalScanStatus failed = LocalScanStatus::Unavailable;
    if (outcome->kind == ErrorKind::SteamNotFound) failed = LocalScanStatus::NotFound;
    else if (outcome->kind != ErrorKind::SteamLocalUnavailable) return fail(std::move(*outcome));
    TRY(record_scan_failure(connection, account_id, failed, root, scan_checked_at));
    // The recorded failure still reaches the caller as the original error.
    return fail(std::move(*outcome));
}

}  // namespace trelm::local
