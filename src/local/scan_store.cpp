// What a local scan records, in one transaction on the connection the caller holds. The store
// keeps one picture of the Steam folder for the computer and, per account, where each app came
// from: anything recorded through a folder whose identity changed becomes unknown, and only a
// scan that confirms the whole picture may mark an app as gone or report `complete`.
#include <unordered_set>

#include "local/local.h"

namespace trelm::local {
namespace {

using app::CommandResult;
using store::Connection;
using store::or_storage;
using store::Sql;

// The id of the steam_local_root row for the scanned path, and whether this scan confirmed that
// folder's identity. trusted stays false when the scan gives no identity or gives one that differs
// from the stored one.
struct Root {
    std::int64_t id = 0;
    bool trusted = false;
};

// Every path is checked here before it is bound or compared, so paths stored and paths looked up
// are the same text. A path that is not valid UTF-8 fails the whole scan with a storage failure.
CommandResult<std::string> local_path_text(std::string_view path) {
    if (!store::valid_utf8(path)) return fail(store::storage_failure("chemin local non encodable"));
    return std::string(path);
}

// Runs a cached statement that takes no parameters; a failure to prepare or to run comes back as a
// storage failure.
CommandResult<Unit> run(Connection& connection, Sql sql) {
    auto statement = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(statement.run()));
    return Unit{};
}

// Has no WHERE clause, so every account's status row becomes 'partial', whatever it said before.
// The folder picture is shared by the computer, so a doubt about it touches every account.
// Accounts without a status row get none.
CommandResult<Unit> mark_every_status_partial(Connection& connection) {
    return run(connection, "UPDATE steam_local_status SET status = 'partial'");
}

// Picks which origin column reset_provenance matches against its id.
enum class ProvenanceColumn : std::uint8_t { Root, Library };

// Two fixed texts rather than a column name put together at run time.
CommandResult<Unit> reset_provenance(Connection& connection, ProvenanceColumn column, std::int64_t id,
                                     const std::string& scan_checked_at) {
    // Installations this source recorded as installed become unknown: installed and size go to
    // NULL and the check time is set. Only apps whose origin went through a confirmed library
    // (library_id not NULL) of the root or library are touched. This runs before the origin update
    // below, because its EXISTS needs library_id still set; in the other order it would match
    // nothing.
    auto unknown = TRY(or_storage(
        column == ProvenanceColumn::Root
            ? connection.cached(
                  "UPDATE installation SET installed = NULL, size_bytes = NULL, checked_at = ?2 "
                  "WHERE source = 'steam-local' AND installed = 1 AND EXISTS (SELECT 1 FROM steam_local_origin o "
                  "WHERE o.account_id = installation.account_id AND o.app_id = installation.app_id "
                  "AND o.library_id IS NOT NULL AND o.root_id = ?1)")
            : connection.cached(
                  "UPDATE installation SET installed = NULL, size_bytes = NULL, checked_at = ?2 "
                  "WHERE source = 'steam-local' AND installed = 1 AND EXISTS (SELECT 1 FROM steam_local_origin o "
                  "WHERE o.account_id = installation.account_id AND o.app_id = installation.app_id "
                  "AND o.library_id IS NOT NULL AND o.library_id = ?1)")));
    TRY(or_storage(unknown.bind(1, id)));
    TRY(or_storage(unknown.bind(2, std::string_view(scan_checked_at))));
    TRY(or_storage(unknown.run()));
    // Clears the library link on the same origins, so these apps count as coming from an
    // unconfirmed library until a trusted scan records them again.
    auto origins = TRY(or_storage(
        column == ProvenanceColumn::Root
            ? connection.cached("UPDATE steam_local_origin SET library_id = NULL WHERE root_id = ?1")
            : connection.cached("UPDATE steam_local_origin SET library_id = NULL WHERE library_id = ?1")));
    TRY(or_storage(origins.bind(1, id)));
    TRY(or_storage(origins.run()));
    return Unit{};
}

// Registers the scanned folder and decides whether it can be trusted. A change of root or an
// untrusted root marks every account partial.
CommandResult<Root> register_root(Connection& connection, std::string_view root_path,
                                  const std::optional<std::string>& identity, const std::string& scan_checked_at) {
    std::string path = TRY(local_path_text(root_path));
    // Outer empty means no row for this path; inner empty means a row whose identity is NULL.
    std::optional<std::optional<std::string>> stored;
    {
        auto query = TRY(or_storage(connection.cached("SELECT identity FROM steam_local_root WHERE path = ?1")));
        TRY(or_storage(query.bind(1, std::string_view(path))));
        // Read before the upsert, which may overwrite the identity being compared.
        if (TRY(or_storage(query.step()))) stored = TRY(or_storage(query.optional_text(0)));
    }
    Root root;
    {
        // An unknown new identity never erases a stored one.
        auto upsert = TRY(or_storage(connection.cached(
            "INSERT INTO steam_local_root (path, identity) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET "
            "identity = COALESCE(excluded.identity, steam_local_root.identity) RETURNING id")));
        TRY(or_storage(upsert.bind(1, std::string_view(path))));
        TRY(or_storage(upsert.bind(2, identity)));
        if (!TRY(or_storage(upsert.step()))) return fail(store::storage_failure("dossier Steam non enregistré"));
        root.id = TRY(or_storage(upsert.integer(0)));
    }
    // With no earlier identity, the folder is trusted only if this scan gives one.
    if (!stored || !*stored) {
        root.trusted = identity.has_value();
    } else {
        root.trusted = identity && *identity == **stored;
        if (identity && *identity != **stored)
            TRY(reset_provenance(connection, ProvenanceColumn::Root, root.id, scan_checked_at));
    }

    // The single configuration row (id 1) names the folder the current picture belongs to; its
    // absence fails the scan.
    std::optional<std::int64_t> recorded;
    {
        auto query = TRY(or_storage(connection.cached("SELECT root_id FROM steam_local_config WHERE id = 1")));
        if (!TRY(or_storage(query.step())))
            return fail(store::storage_failure("réglage du dossier Steam manquant"));
        recorded = TRY(or_storage(query.optional_integer(0)));
    }
    // An empty recorded id also differs from root.id, so the first scan ever takes this branch
    // too. Example: recorded 3, root.id 7, so every origin loses its library, every status becomes
    // partial, and 7 is recorded.
    if (recorded != root.id) {
        // The recorded picture belonged to another folder: nobody's library can be vouched for.
        TRY(run(connection, "UPDATE steam_local_origin SET library_id = NULL"));
        TRY(mark_every_status_partial(connection));
        auto config = TRY(or_storage(connection.cached("UPDATE steam_local_config SET root_id = ?1 WHERE id = 1")));
        TRY(or_storage(config.bind(1, root.id)));
        TRY(or_storage(config.run()));
    }
    // Runs even when the branch above already ran; an untrusted root must never leave any status
    // at 'complete'.
    if (!root.trusted) TRY(mark_every_status_partial(connection));
    return root;
}

// Gives an empty optional when the root has no library at that path.
CommandResult<std::optional<std::int64_t>> library_id_by_path(Connection& connection, std::int64_t root_id,
                                                              std::string_view path) {
    auto query = TRY(or_storage(connection.cached("SELECT id FROM steam_local_library WHERE root_id = ?1 AND path = ?2")));
    TRY(or_storage(query.bind(1, root_id)));
    TRY(or_storage(query.bind(2, path)));
    if (!TRY(or_storage(query.step()))) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(or_storage(query.integer(0))));
}

// One status row per account; a second scan replaces both its status and its time.
CommandResult<Unit> write_status(Connection& connection, std::int64_t account_id, LocalScanStatus status,
                                 const std::string& scan_checked_at) {
    auto upsert = TRY(or_storage(connection.cached(
        "INSERT INTO steam_local_status (account_id, status, checked_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(account_id) DO UPDATE SET status = excluded.status, checked_at = excluded.checked_at")));
    TRY(or_storage(upsert.bind(1, account_id)));
    TRY(or_storage(upsert.bind(2, local_scan_status_text(status))));
    TRY(or_storage(upsert.bind(3, std::string_view(scan_checked_at))));
    TRY(or_storage(upsert.run()));
    return Unit{};
}

struct StoredLibrary {
    std::string path;
    std::optional<std::string> identity;
};

// Every library row of the root, as it stands before this scan writes anything.
CommandResult<std::vector<StoredLibrary>> stored_libraries(Connection& connection, std::int64_t root_id) {
    auto query = TRY(or_storage(connection.cached("SELECT path, identity FROM steam_local_library WHERE root_id = ?1")));
    TRY(or_storage(query.bind(1, root_id)));
    std::vector<StoredLibrary> libraries;
    while (TRY(or_storage(query.step())))
        libraries.push_back({TRY(or_storage(query.text(0))), TRY(or_storage(query.optional_text(1)))});
    return libraries;
}

// Upserts each scanned library under the root. If a stored identity and a scanned identity are
// both known and differ, the apps recorded through that library lose their provenance first.
CommandResult<Unit> record_libraries(Connection& connection, std::int64_t root_id, const LibraryScan& scan,
                                     const std::string& scan_checked_at) {
    for (const std::string& library : scan.libraries) {
        std::string path = TRY(local_path_text(library));
        const std::string* scanned = scan.library_identity(library);
        {
            auto row = TRY(or_storage(
                connection.cached("SELECT id, identity FROM steam_local_library WHERE root_id = ?1 AND path = ?2")));
            TRY(or_storage(row.bind(1, root_id)));
            TRY(or_storage(row.bind(2, std::string_view(path))));
            if (TRY(or_storage(row.step()))) {
                std::int64_t id = TRY(or_storage(row.integer(0)));
                std::optional<std::string> stored = TRY(or_storage(row.optional_text(1)));
                // Releases the cached query before reset_provenance runs its statements and before
                // the next path reuses it.
                row.reset();
                // An identity that is unknown on either side is not taken as a change.
                if (stored && scanned && *stored != *scanned)
                    TRY(reset_provenance(connection, ProvenanceColumn::Library, id, scan_checked_at));
            }
        }
        // COALESCE keeps the stored identity when the scan has none.
        auto upsert = TRY(or_storage(connection.cached(
            "INSERT INTO steam_local_library (root_id, path, identity) VALUES (?1, ?2, ?3) ON CONFLICT(root_id, path) "
            "DO UPDATE SET identity = COALESCE(excluded.identity, steam_local_library.identity)")));
        TRY(or_storage(upsert.bind(1, root_id)));
        TRY(or_storage(upsert.bind(2, std::string_view(path))));
        TRY(or_storage(scanned ? upsert.bind(3, std::string_view(*scanned)) : upsert.bind_null(3)));
        TRY(or_storage(upsert.run()));
    }
    return Unit{};
}

// What the store holds for one app of the account just before the apps are recorded.
struct StoredApp {
    // True when an origin row exists; root_id and library_id are then copied from it.
    bool has_origin = false;
    std::int64_t root_id = 0;
    std::optional<std::int64_t> library_id;
    // An installation that a scan recorded as installed, with its size and path.
    bool scanned_installed = false;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> path;
    // True only when a game row exists and its title read back.
    bool has_game = false;
    std::optional<std::string> local_title;  // only for a game row the scan itself made
};

// Rows read for this comparison only: a value that does not read back is simply written again.
template <typename T>
std::optional<T> readable(store::SqlResult<T> value, bool& ok) {
    if (!value.ok()) {
        ok = false;
        return std::nullopt;
    }
    return std::move(value).value();
}

// Records the apps of a scan. A second scan of an unchanged folder would rewrite every row with
// what it already holds, so the account's rows are read once and only an app whose origin,
// installation or game would change gets its statements; the installations that only need the
// new check time get it in one statement at the end.
class AppRecorder {
public:
    // Keeps references to the scan and the time strings, so the caller's objects must outlive the
    // recorder.
    AppRecorder(Connection& connection, std::int64_t account_id, std::int64_t root_id, bool libraries_trusted,
                const LibraryScan& scan, const std::string& scan_started_at, const std::string& scan_checked_at)
        : connection_(connection), account_id_(account_id), root_id_(root_id), libraries_trusted_(libraries_trusted),
          scan_(scan), scan_started_at_(scan_started_at), scan_checked_at_(scan_checked_at) {}

    // load() must come first because record() compares against stored_. refresh_checked() comes
    // last because it handles, in one statement, the apps that record() set aside.
    CommandResult<Unit> run() {
        TRY(load());
        for (const LocalApp& app : scan_.apps) TRY(record(app));
        return refresh_checked();
    }

private:
    // Three queries fill stored_ by app id. operator[] creates an entry for any app seen in one of
    // them, so an entry may hold only an origin, only an installation or only a game.
    CommandResult<Unit> load() {
        stored_.reserve(scan_.apps.size());
        {
            auto query = TRY(or_storage(connection_.prepare(
                "SELECT app_id, root_id, library_id FROM steam_local_origin WHERE account_id = ?1")));
            TRY(or_storage(query.bind(1, account_id_)));
            while (TRY(or_storage(query.step()))) {
                StoredApp& app = stored_[static_cast<std::uint32_t>(TRY(or_storage(query.integer(0))))];
                app.has_origin = true;
                app.root_id = TRY(or_storage(query.integer(1)));
                app.library_id = TRY(or_storage(query.optional_integer(2)));
            }
        }
        {
            auto query = TRY(or_storage(connection_.prepare(
                "SELECT app_id, size_bytes, path FROM installation WHERE account_id = ?1 AND installed = 1 "
                "AND source = 'steam-local'")));
            TRY(or_storage(query.bind(1, account_id_)));
            while (TRY(or_storage(query.step()))) {
                StoredApp& app = stored_[static_cast<std::uint32_t>(TRY(or_storage(query.integer(0))))];
                bool ok = true;
                // value_or(std::nullopt) flattens the nested optional: a NULL and an unreadable
                // value both become empty, and only ok tells them apart.
                app.size_bytes = readable(query.optional_integer(1), ok).value_or(std::nullopt);
                app.path = readable(query.optional_text(2), ok).value_or(std::nullopt);
                app.scanned_installed = ok;
            }
        }
        {
            auto query = TRY(or_storage(connection_.prepare(
                "SELECT app_id, CASE WHEN meta_source = 'steam-local' THEN title END FROM game WHERE account_id = ?1")));
            TRY(or_storage(query.bind(1, account_id_)));
            while (TRY(or_storage(query.step()))) {
                StoredApp& app = stored_[static_cast<std::uint32_t>(TRY(or_storage(query.integer(0))))];
                bool ok = true;
                app.local_title = readable(query.optional_text(1), ok).value_or(std::nullopt);
                app.has_game = ok;
            }
        }
        return Unit{};
    }

    // An app gets a library id only when the libraries are trusted, the app names a library, and
    // the scan reports that library's identity. Otherwise its origin is NULL, which means
    // unconfirmed.
    CommandResult<std::optional<std::int64_t>> library_id(const LocalApp& app) {
        if (!libraries_trusted_ || !app.library || !scan_.library_identity(*app.library))
            return std::optional<std::int64_t>();
        // Lookups are cached by the raw path, a missing row included, so each library is queried
        // at most once per scan.
        auto known = library_ids_.find(*app.library);
        if (known != library_ids_.end()) return known->second;
        auto id = TRY(library_id_by_path(connection_, root_id_, TRY(local_path_text(*app.library))));
        library_ids_.emplace(*app.library, id);
        return id;
    }

    CommandResult<Unit> record(const LocalApp& app) {
        // Stands in for an app the store knows nothing about: no origin, not installed, no game,
        // so each write below happens.
        static const StoredApp nothing;
        auto found = stored_.find(app.app_id);
        const StoredApp& stored = found == stored_.end() ? nothing : found->second;
        const auto app_id = static_cast<std::int64_t>(app.app_id);

        std::optional<std::int64_t> library = TRY(library_id(app));
        // Example: stored library 5, but this scan does not trust the libraries, so library is
        // empty and the origin is rewritten with NULL.
        if (!stored.has_origin || stored.root_id != root_id_ || stored.library_id != library) {
            // The statement is prepared on first need, kept in origin_, and reset before each new
            // binding.
            if (!origin_) origin_ = TRY(or_storage(connection_.cached(
                "INSERT INTO steam_local_origin (account_id, app_id, root_id, library_id) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT(account_id, app_id) DO UPDATE SET root_id = excluded.root_id, library_id = excluded.library_id")));
            origin_->reset();
            TRY(or_storage(origin_->bind(1, account_id_)));
            TRY(or_storage(origin_->bind(2, app_id)));
            TRY(or_storage(origin_->bind(3, root_id_)));
            TRY(or_storage(library ? origin_->bind(4, *library) : origin_->bind_null(4)));
            TRY(or_storage(origin_->run()));
        }
        // An app the scan does not see as installed gets only its origin. Its installation is
        // changed only by mark_vanished, and only in a scan that may complete.
        if (!app.installed) return Unit{};

        // A negative size fails the scan before the transaction is committed.
        if (app.size_on_disk && *app.size_on_disk < 0) return fail(store::storage_failure("taille locale invalide"));
        std::optional<std::string> path;
        if (app.install_path) path = TRY(local_path_text(*app.install_path));
        // An unknown size or path keeps what an earlier scan learned.
        bool same_size = !app.size_on_disk || app.size_on_disk == stored.size_bytes;
        bool same_path = !path || path == stored.path;
        // Only a row this source holds as installed, read back without error, may skip the upsert.
        if (stored.scanned_installed && same_size && same_path) {
            unchanged_.push_back(app.app_id);
        } else {
            // The conflict branch takes the row over for this source and sets installed to 1.
            // COALESCE keeps an earlier size and path when the scan lacks them.
            if (!installation_) installation_ = TRY(or_storage(connection_.cached(
                "INSERT INTO installation (account_id, app_id, installed, size_bytes, path, source, checked_at) "
                "VALUES (?1, ?2, 1, ?3, ?4, 'steam-local', ?5) ON CONFLICT(account_id, app_id) DO UPDATE SET "
                "installed = 1, size_bytes = COALESCE(excluded.size_bytes, installation.size_bytes), "
                "path = COALESCE(excluded.path, installation.path), source = 'steam-local', "
                "checked_at = excluded.checked_at")));
            installation_->reset();
            TRY(or_storage(installation_->bind(1, account_id_)));
            TRY(or_storage(installation_->bind(2, app_id)));
            TRY(or_storage(app.size_on_disk ? installation_->bind(3, *app.size_on_disk) : installation_->bind_null(3)));
            TRY(or_storage(installation_->bind(4, path)));
            TRY(or_storage(installation_->bind(5, std::string_view(scan_checked_at_))));
            TRY(or_storage(installation_->run()));
        }
        // Without a scanned name there is no title to record.
        if (!app.name) return Unit{};
        // A title the synchronisation wrote is the account's own and stays.
        if (stored.has_game && (!stored.local_title || stored.local_title == app.name)) return Unit{};
        // A new row gets no in_account value and the scan start as its sync time. On conflict only
        // a locally written title is replaced, and meta_synced_at is not updated.
        if (!game_) game_ = TRY(or_storage(connection_.cached(
            "INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) "
            "VALUES (?1, ?2, ?3, NULL, 'steam-local', ?4) ON CONFLICT(account_id, app_id) DO UPDATE SET "
            "title = CASE WHEN game.meta_source = 'steam-local' THEN excluded.title ELSE game.title END")));
        game_->reset();
        TRY(or_storage(game_->bind(1, account_id_)));
        TRY(or_storage(game_->bind(2, app_id)));
        TRY(or_storage(game_->bind(3, std::string_view(*app.name))));
        TRY(or_storage(game_->bind(4, std::string_view(scan_started_at_))));
        TRY(or_storage(game_->run()));
        return Unit{};
    }

    // Example: unchanged apps 10 and 20 give "[10,20]", which json_each expands into the IN list,
    // so one statement covers any count.
    CommandResult<Unit> refresh_checked() {
        if (unchanged_.empty()) return Unit{};
        std::string ids = "[";
        for (std::uint32_t app_id : unchanged_) {
            // Puts a comma before every id except the first; the text is just "[" until the first
            // id is appended.
            if (ids.size() > 1) ids += ',';
            ids += std::to_string(app_id);
        }
        ids += ']';
        auto update = TRY(or_storage(connection_.cached(
            "UPDATE installation SET checked_at = ?2 WHERE account_id = ?1 AND app_id IN (SELECT value FROM json_each(?3))")));
        TRY(or_storage(update.bind(1, account_id_)));
        TRY(or_storage(update.bind(2, std::string_view(scan_checked_at_))));
        TRY(or_storage(update.bind(3, std::string_view(ids))));
        TRY(or_storage(update.run()));
        return Unit{};
    }

    Connection& connection_;
    const std::int64_t account_id_;
    const std::int64_t root_id_;
    const bool libraries_trusted_;
    const LibraryScan& scan_;
    const std::string& scan_started_at_;
    const std::string& scan_checked_at_;
    // Rows read by load(), by app id; record() looks apps up here without adding any.
    std::unordered_map<std::uint32_t, StoredApp> stored_;
    std::unordered_map<std::string, std::optional<std::int64_t>> library_ids_;
    // Apps whose stored installation already matches the scan; they only need the new check time.
    std::vector<std::uint32_t> unchanged_;
    // Statements prepared the first time record() needs them, then reused for each app.
    std::optional<store::Statement> origin_;
    std::optional<store::Statement> installation_;
    std::optional<store::Statement> game_;
};

// Runs a query that takes account ?1 and root ?2 and returns app ids, keeping those this scan did
// not report. Every id is collected before any update, so the query has finished before rows it
// reads are changed.
CommandResult<std::vector<std::uint32_t>> vanished(Connection& connection, Sql sql, std::int64_t account_id,
                                                   std::int64_t root_id, const LibraryScan& scan) {
    auto query = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(query.bind(1, account_id)));
    TRY(or_storage(query.bind(2, root_id)));
    std::vector<std::uint32_t> gone;
    while (TRY(or_storage(query.step()))) {
        auto app_id = static_cast<std::uint32_t>(TRY(or_storage(query.integer(0))));
        if (scan.app_ids.count(app_id) == 0) gone.push_back(app_id);
    }
    return gone;
}

// Runs `sql` (account ?1, app ?2, check time ?3) once for each app id.
CommandResult<Unit> update_each(Connection& connection, Sql sql, std::int64_t account_id,
                                const std::vector<std::uint32_t>& app_ids, const std::string& checked_at) {
    for (std::uint32_t app_id : app_ids) {
        auto update = TRY(or_storage(connection.cached(sql)));
        TRY(or_storage(update.bind(1, account_id)));
        TRY(or_storage(update.bind(2, static_cast<std::int64_t>(app_id))));
        TRY(or_storage(update.bind(3, std::string_view(checked_at))));
        TRY(or_storage(update.run()));
    }
    return Unit{};
}

// Only called for a scan that may complete. Apps recorded through a confirmed library of this root
// and now missing become known uninstalled, with no size. Apps whose library was never confirmed
// become unknown, but only when the game row's metadata also came from the local scan; any other
// such app keeps its installation as it was.
CommandResult<Unit> mark_vanished(Connection& connection, std::int64_t account_id, std::int64_t root_id,
                                  const LibraryScan& scan, const std::string& scan_checked_at) {
    auto uninstalled = TRY(vanished(
        connection,
        "SELECT o.app_id FROM steam_local_origin o JOIN installation i ON i.account_id = o.account_id AND "
        "i.app_id = o.app_id WHERE o.account_id = ?1 AND o.root_id = ?2 AND o.library_id IS NOT NULL AND "
        "i.installed = 1 AND i.source = 'steam-local'",
        account_id, root_id, scan));
    TRY(update_each(connection,
                    "UPDATE installation SET installed = 0, size_bytes = NULL, source = 'steam-local', checked_at = ?3 "
                    "WHERE account_id = ?1 AND app_id = ?2",
                    account_id, uninstalled, scan_checked_at));
    // Found only locally through a library never confirmed: gone from there, but not known gone.
    auto unknown = TRY(vanished(
        connection,
        "SELECT o.app_id FROM steam_local_origin o JOIN game g ON g.account_id = o.account_id AND g.app_id = o.app_id "
        "JOIN installation i ON i.account_id = o.account_id AND i.app_id = o.app_id WHERE o.account_id = ?1 AND "
        "o.root_id = ?2 AND o.library_id IS NULL AND g.meta_source = 'steam-local' AND i.installed = 1 AND "
        "i.source = 'steam-local'",
        account_id, root_id, scan));
    TRY(update_each(connection,
                    "UPDATE installation SET installed = NULL, size_bytes = NULL, checked_at = ?3 "
                    "WHERE account_id = ?1 AND app_id = ?2",
                    account_id, unknown, scan_checked_at));
    return Unit{};
}

// Registers the root, compares the stored libraries with the scan, deletes libraries no longer
// listed, records the libraries and apps, and in a scan that may complete marks missing apps. It
// returns the status it writes for the account.
CommandResult<LocalScanStatus> record_scan_writes(Connection& connection, std::int64_t account_id,
                                                  const LibraryScan& scan, const std::string& scan_started_at,
                                                  const std::string& scan_checked_at) {
    Root root = TRY(register_root(connection, scan.root, scan.root_identity, scan_checked_at));
    // Read before any write, so the checks below see the picture of the previous scan.
    std::vector<StoredLibrary> stored = TRY(stored_libraries(connection, root.id));

    // Kept libraries are not recorded again, but listing them keeps their rows from being deleted
    // below.
    std::unordered_set<std::string> listed;
    for (const std::string& path : scan.libraries) listed.insert(TRY(local_path_text(path)));
    for (const std::string& path : scan.kept_libraries) listed.insert(TRY(local_path_text(path)));

    // Checked only when the root is trusted. Every stored library must be listed, and each stored
    // identity must match the scanned one. Example: stored A with identity X, scan gives A as Y,
    // so intact is false.
    bool intact = true;
    if (root.trusted) {
        for (const StoredLibrary& library : stored) {
            if (listed.count(library.path) == 0) intact = false;
            if (library.identity) {
                const std::string* scanned = scan.library_identity(library.path);
                if (!scanned || *scanned != *library.identity) intact = false;
            }
        }
    }
    bool libraries_trusted = root.trusted && intact;
    bool may_complete = libraries_trusted && scan.complete;
    // Keeps every account from showing 'complete' once the picture can no longer be confirmed.
    if (!may_complete) TRY(mark_every_status_partial(connection));

    // Origins first: a library row may only go once nothing points to it.
    for (const StoredLibrary& library : stored) {
        if (listed.count(library.path) != 0) continue;
        auto id = TRY(library_id_by_path(connection, root.id, library.path));
        // The path was read from this same table moments earlier, so a missing row is treated as a
        // storage failure.
        if (!id) return fail(store::storage_failure("bibliothèque Steam introuvable"));
        TRY(reset_provenance(connection, ProvenanceColumn::Library, *id, scan_checked_at));
        auto erase = TRY(or_storage(connection.cached("DELETE FROM steam_local_library WHERE id = ?1")));
        TRY(or_storage(erase.bind(1, *id)));
        TRY(or_storage(erase.run()));
    }
    // Runs after the deletions and before the apps, so library_id_by_path finds each library still
    // listed.
    TRY(record_libraries(connection, root.id, scan, scan_checked_at));
    TRY(AppRecorder(connection, account_id, root.id, libraries_trusted, scan, scan_started_at, scan_checked_at).run());
    if (may_complete) TRY(mark_vanished(connection, account_id, root.id, scan, scan_checked_at));

    LocalScanStatus status = may_complete ? LocalScanStatus::Complete : LocalScanStatus::Partial;
    TRY(write_status(connection, account_id, status, scan_checked_at));
    return status;
}

}  // namespace

// These texts are what steam_local_status stores. A value outside the enum ends in a panic.
std::string_view local_scan_status_text(LocalScanStatus status) {
    switch (status) {
        case LocalScanStatus::Complete: return "complete";
        case LocalScanStatus::Partial: return "partial";
        case LocalScanStatus::NotFound: return "notFound";
        case LocalScanStatus::Unavailable: return "unavailable";
    }
    trelm_panic("état d'analyse inconnu");
}

// An immediate transaction takes the write lock at the start. It is committed only after every
// write succeeded, and the status is returned only then.
CommandResult<LocalScanStatus> record_local_scan(Connection& connection, std::int64_t account_id,
                                                 const LibraryScan& scan, const std::string& scan_started_at,
                                                 const std::string& scan_checked_at) {
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    LocalScanStatus status = TRY(record_scan_writes(connection, account_id, scan, scan_started_at, scan_checked_at));
    TRY(or_storage(transaction.commit()));
    return status;
}

// Records a scan that did not get through. Every status becomes partial first. Registering the
// root with no identity can never erase a stored one and never trusts the folder; a changed root
// also clears every library link. The given status is written last, so it replaces the 'partial'
// just set for this account.
CommandResult<Unit> record_scan_failure(Connection& connection, std::int64_t account_id, LocalScanStatus status,
                                        const std::optional<std::string>& root, const std::string& scan_checked_at) {
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    TRY(mark_every_status_partial(connection));
    if (root) TRY(register_root(connection, *root, std::nullopt, scan_checked_at));
    TRY(write_status(connection, account_id, status, scan_checked_at));
    TRY(or_storage(transaction.commit()));
    return Unit{};
}

}  // namespace trelm::local
