// The schema of trelm.db, as the 13 migrations that build it. A migration, once released, is
// never edited: a change is a new text appended to the list. Tables grow only by ADD COLUMN,
// never by a rebuild, since a rebuild under foreign keys would cascade-delete referring rows.
#include "store/store.h"

namespace trelm::store {
namespace {

// The account table has at most one demo row and at most one active row, each kept by a partial
// unique index. UNIQUE (source, steam_id) alone would not stop a second demo row, since SQLite
// treats NULL steam_ids as distinct. The CHECK forbids an active demo account, so only a Steam row
// can be active. The demo account is seeded with id 1, together with two favorites. The app_id
// range 0 to 4294967295 is exactly the range of an unsigned 32-bit id. Every per-account table
// cascades, so deleting an account removes its games, installations, player rows and favorites.
constexpr Sql migration_1 = R"sql(
CREATE TABLE account (
    id INTEGER PRIMARY KEY,
    source TEXT NOT NULL CHECK (source IN ('demo', 'steam')),
    steam_id TEXT,
    active INTEGER NOT NULL DEFAULT 0 CHECK (active IN (0, 1)),
    last_success_at TEXT,
    last_attempt_at TEXT,
    last_error_kind TEXT,
    CHECK ((source = 'demo' AND steam_id IS NULL AND active = 0)
           OR (source = 'steam' AND steam_id IS NOT NULL)),
    UNIQUE (source, steam_id)
);
CREATE UNIQUE INDEX account_single_demo ON account (source) WHERE source = 'demo';
CREATE UNIQUE INDEX account_single_active ON account (active) WHERE active = 1;
INSERT INTO account (id, source) VALUES (1, 'demo');

CREATE TABLE game (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    title TEXT NOT NULL,
    genre TEXT,
    description TEXT,
    cover TEXT,
    hero TEXT,
    screenshots_json TEXT NOT NULL DEFAULT '[]',
    in_account INTEGER CHECK (in_account IN (0, 1)),
    meta_source TEXT NOT NULL,
    meta_synced_at TEXT NOT NULL,
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

CREATE TABLE installation (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    installed INTEGER CHECK (installed IN (0, 1)),
    size_bytes INTEGER CHECK (size_bytes >= 0),
    path TEXT,
    source TEXT NOT NULL,
    checked_at TEXT NOT NULL,
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

CREATE TABLE player_game (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    playtime_minutes INTEGER CHECK (playtime_minutes >= 0),
    last_played TEXT,
    achievements_json TEXT,
    source TEXT NOT NULL,
    synced_at TEXT NOT NULL,
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

CREATE TABLE favorite (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;
INSERT INTO favorite (account_id, app_id) VALUES (1, 900001), (1, 900003);
)sql";

// The preference table holds a single row, kept by CHECK (id = 1). It is seeded here, so later
// code can update the row without inserting it first. launch_source stays NULL until a value is
// written.
constexpr Sql migration_2 = R"sql(
CREATE TABLE preference (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    launch_source TEXT CHECK (launch_source IN ('demo', 'steam'))
);
INSERT INTO preference (id) VALUES (1);
)sql";

// Existing player_game rows get NULL in the new column, and NULL passes the CHECK, so the ALTER
// succeeds on a filled table.
constexpr Sql migration_3 = R"sql(
ALTER TABLE player_game ADD COLUMN recent_playtime_minutes INTEGER
    CHECK (recent_playtime_minutes >= 0);
)sql";

// Roots and libraries are shared by all accounts, while origin and status rows belong to one
// account and cascade with it. The configuration is a single seeded row, like preference. A game's
// origin names its root and, when known, the library it was found in; library_id may be NULL.
// root_id and library_id have no ON DELETE clause.
constexpr Sql migration_4 = R"sql(
CREATE TABLE steam_local_root (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    identity TEXT
);

CREATE TABLE steam_local_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    path TEXT,
    root_id INTEGER REFERENCES steam_local_root (id)
);
INSERT INTO steam_local_config (id) VALUES (1);

CREATE TABLE steam_local_library (
    id INTEGER PRIMARY KEY,
    root_id INTEGER NOT NULL REFERENCES steam_local_root (id),
    path TEXT NOT NULL,
    identity TEXT,
    UNIQUE (root_id, path)
);

CREATE TABLE steam_local_origin (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL,
    root_id INTEGER NOT NULL REFERENCES steam_local_root (id),
    library_id INTEGER REFERENCES steam_local_library (id),
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

CREATE TABLE steam_local_status (
    account_id INTEGER PRIMARY KEY REFERENCES account (id) ON DELETE CASCADE,
    status TEXT NOT NULL CHECK (status IN ('complete', 'partial', 'notFound', 'unavailable')),
    checked_at TEXT NOT NULL
);
)sql";

// The old summaries move to achievement_cache.legacy_json, so they outlive a later write that
// clears player_game.achievements_json.
constexpr Sql migration_5 = R"sql(
CREATE TABLE achievement_cache (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 1 AND 4294967295),
    schema_json TEXT,
    schema_at TEXT,
    progress_json TEXT,
    progress_at TEXT,
    partial_schema_json TEXT,
    partial_progress_json TEXT,
    legacy_json TEXT,
    attempted_at TEXT,
    outcome TEXT,
    schema_outcome TEXT,
    progress_outcome TEXT,
    schema_attempted_at TEXT,
    progress_attempted_at TEXT,
    has_positive INTEGER NOT NULL DEFAULT 0 CHECK (has_positive IN (0, 1)),
    request_seq INTEGER NOT NULL DEFAULT 0,
    accessed_at TEXT,
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

INSERT INTO achievement_cache (account_id, app_id, legacy_json)
SELECT p.account_id, p.app_id, p.achievements_json
FROM player_game p JOIN account a ON a.id = p.account_id
WHERE a.source = 'steam' AND p.app_id > 0 AND p.achievements_json IS NOT NULL;

CREATE TABLE steam_request_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    account_generation INTEGER NOT NULL DEFAULT 0,
    retry_after TEXT
);
INSERT INTO steam_request_state (id) VALUES (1);
)sql";

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted collection. A Trelm collection must
// be classic, with neither steam_id nor filter_spec. A Steam collection needs a steam_id and may
// be either kind. Because Trelm rows have a NULL steam_id, UNIQUE (account_id, origin, steam_id)
// still lets one account hold many of them. Members start at app id 1, so 0 can never be a member.
constexpr Sql migration_6 = R"sql(
CREATE TABLE collection (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    origin TEXT NOT NULL CHECK (origin IN ('trelm', 'steam')),
    kind TEXT NOT NULL CHECK (kind IN ('classic', 'dynamic')),
    steam_id TEXT,
    filter_spec TEXT,
    CHECK ((origin = 'trelm' AND kind = 'classic' AND steam_id IS NULL AND filter_spec IS NULL)
           OR (origin = 'steam' AND steam_id IS NOT NULL)),
    UNIQUE (account_id, origin, steam_id)
);
CREATE INDEX collection_account ON collection (account_id);

CREATE TABLE collection_member (
    collection_id INTEGER NOT NULL REFERENCES collection (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 1 AND 4294967295),
    PRIMARY KEY (collection_id, app_id)
) WITHOUT ROWID;
)sql";

// SQLite allows ADD COLUMN ... NOT NULL only with a default, so choice_generation starts at 0 on
// the existing configuration row. steam_collection_sync holds at most one row per account. The
// history keeps one version and deleted flag per Steam collection id and account, so a second
// observation of the same collection replaces the first rather than adding a row.
constexpr Sql migration_7 = R"sql(
ALTER TABLE collection ADD COLUMN steam_version TEXT;
ALTER TABLE collection ADD COLUMN steam_added_json TEXT;
ALTER TABLE collection ADD COLUMN steam_removed_json TEXT;
ALTER TABLE collection ADD COLUMN evaluated_at TEXT;
ALTER TABLE steam_local_config ADD COLUMN choice_generation INTEGER NOT NULL DEFAULT 0;

CREATE TABLE steam_collection_sync (
    account_id INTEGER PRIMARY KEY REFERENCES account (id) ON DELETE CASCADE,
    last_success_at TEXT,
    last_attempt_at TEXT,
    last_error_kind TEXT,
    request_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE steam_collection_history (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    steam_id TEXT NOT NULL,
    version TEXT NOT NULL,
    deleted INTEGER NOT NULL CHECK (deleted IN (0, 1)),
    PRIMARY KEY (account_id, steam_id)
) WITHOUT ROWID;
)sql";

// In both caches the CHECK ties tags_json to observed_at: they are present together or absent
// together. An attempt that fails can therefore set attempted_at and error_kind while keeping the
// previous tags, or while leaving both NULL. request_seq starts at 0 for a new row. The claims in
// the tag code read these sequences. The game cache has one row per account and app id from 1; the
// catalog cache has one row per account.
constexpr Sql migration_8 = R"sql(
CREATE TABLE steam_game_tags (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 1 AND 4294967295),
    tags_json TEXT,
    observed_at TEXT,
    attempted_at TEXT,
    error_kind TEXT,
    request_seq INTEGER NOT NULL DEFAULT 0,
    CHECK ((tags_json IS NULL) = (observed_at IS NULL)),
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

CREATE TABLE steam_tag_catalog (
    account_id INTEGER PRIMARY KEY REFERENCES account (id) ON DELETE CASCADE,
    tags_json TEXT,
    observed_at TEXT,
    attempted_at TEXT,
    error_kind TEXT,
    request_seq INTEGER NOT NULL DEFAULT 0,
    CHECK ((tags_json IS NULL) = (observed_at IS NULL))
);
)sql";

// Unknown app ids sit beside collection_member, keyed the same way and deleted with their
// collection. evaluated_stale needs its default for the same ADD COLUMN rule; existing collections
// start at 0.
constexpr Sql migration_9 = R"sql(
CREATE TABLE collection_unknown (
    collection_id INTEGER NOT NULL REFERENCES collection (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 1 AND 4294967295),
    PRIMARY KEY (collection_id, app_id)
) WITHOUT ROWID;

ALTER TABLE collection ADD COLUMN evaluated_rule TEXT;
ALTER TABLE collection ADD COLUMN evaluated_games TEXT;
ALTER TABLE collection ADD COLUMN evaluated_stale INTEGER NOT NULL DEFAULT 0
    CHECK (evaluated_stale IN (0, 1));
)sql";

// Each interval lies between two readings. Its CHECKs tie the fields together: minutes is NULL
// exactly when quality is 'unknown', and reason is NULL exactly when quality is 'continuous'. For
// example, an 'interrupted' interval must have a reason such as 'gap' and a positive minute count.
// Because end_reading_id is part of the key, one game has at most one interval ending at a given
// reading. Each reading reference has an index, so cascading deletes from playtime_reading can
// find the rows that refer to a reading.
constexpr Sql migration_10 = R"sql(
CREATE TABLE playtime_tracking (
    account_id INTEGER PRIMARY KEY REFERENCES account (id) ON DELETE CASCADE,
    enabled_at TEXT NOT NULL
);

CREATE TABLE playtime_reading (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    started_at TEXT,
    read_at TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('reference', 'measured', 'failed', 'account_left')),
    source TEXT NOT NULL
);
CREATE INDEX playtime_reading_account ON playtime_reading (account_id, read_at);

CREATE TABLE playtime_baseline (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    playtime_minutes INTEGER NOT NULL CHECK (playtime_minutes >= 0),
    reading_id INTEGER NOT NULL REFERENCES playtime_reading (id) ON DELETE CASCADE,
    missed INTEGER NOT NULL DEFAULT 0 CHECK (missed IN (0, 1)),
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;
CREATE INDEX playtime_baseline_reading ON playtime_baseline (reading_id);

CREATE TABLE playtime_interval (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    start_reading_id INTEGER NOT NULL REFERENCES playtime_reading (id) ON DELETE CASCADE,
    end_reading_id INTEGER NOT NULL REFERENCES playtime_reading (id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    minutes INTEGER CHECK (minutes > 0),
    source TEXT NOT NULL,
    quality TEXT NOT NULL CHECK (quality IN ('continuous', 'interrupted', 'unknown')),
    reason TEXT CHECK (reason IN ('gap', 'failed_reading', 'account_left', 'game_missing',
                                  'counter_decreased')),
    CHECK ((quality = 'unknown') = (minutes IS NULL)),
    CHECK ((quality = 'continuous') = (reason IS NULL)),
    PRIMARY KEY (account_id, app_id, end_reading_id)
) WITHOUT ROWID;
CREATE INDEX playtime_interval_start ON playtime_interval (start_reading_id);
CREATE INDEX playtime_interval_end ON playtime_interval (end_reading_id);
)sql";

// Versions before this one dropped a game's counter when tracking was paused. Where no safe
// floor can be rebuilt, the game is marked unresolved and its doubtful baseline goes.
constexpr Sql migration_11 = R"sql(
CREATE TABLE backup_generation (
    account_id INTEGER PRIMARY KEY REFERENCES account (id) ON DELETE CASCADE,
    generation INTEGER NOT NULL DEFAULT 0 CHECK (generation >= 0),
    restore_generation INTEGER NOT NULL DEFAULT 0 CHECK (restore_generation >= 0)
);

CREATE TABLE playtime_resume_floor (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    playtime_minutes INTEGER NOT NULL CHECK (playtime_minutes BETWEEN 0 AND 4294967295),
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

CREATE TABLE playtime_unresolved_floor (
    account_id INTEGER NOT NULL REFERENCES account (id) ON DELETE CASCADE,
    app_id INTEGER NOT NULL CHECK (app_id BETWEEN 0 AND 4294967295),
    PRIMARY KEY (account_id, app_id)
) WITHOUT ROWID;

INSERT INTO playtime_unresolved_floor (account_id, app_id)
SELECT DISTINCT i.account_id, i.app_id
FROM playtime_interval i
WHERE NOT EXISTS (SELECT 1 FROM playtime_baseline b
                  WHERE b.account_id = i.account_id AND b.app_id = i.app_id)
   OR EXISTS (SELECT 1 FROM playtime_reading r
              WHERE r.account_id = i.account_id AND r.outcome = 'reference'
                AND (r.read_at > i.ended_at
                     OR (r.read_at = i.ended_at AND r.id > i.end_reading_id)));

DELETE FROM playtime_baseline
WHERE EXISTS (SELECT 1 FROM playtime_unresolved_floor u
              WHERE u.account_id = playtime_baseline.account_id
                AND u.app_id = playtime_baseline.app_id);
)sql";

// Every existing row gets an icon_revision of 0. In SQLite the trigger fires whenever a listed
// column appears in an UPDATE's SET, even when its value does not change. Each such update then
// adds one to the revision. The trigger's own UPDATE sets only icon_revision, which is not in the
// list, so it does not fire again.
constexpr Sql migration_12 = R"sql(
ALTER TABLE achievement_cache ADD COLUMN icon_revision INTEGER NOT NULL DEFAULT 0;

CREATE TRIGGER achievement_icon_revision
AFTER UPDATE OF schema_json, progress_json, partial_schema_json, partial_progress_json,
                schema_outcome, progress_outcome ON achievement_cache
FOR EACH ROW
BEGIN
    UPDATE achievement_cache SET icon_revision = icon_revision + 1
    WHERE account_id = NEW.account_id AND app_id = NEW.app_id;
END;
)sql";

// The seeded preference row gets NULL in all three new columns, which the CHECK on
// app_update_auto_check accepts.
constexpr Sql migration_13 = R"sql(
ALTER TABLE preference ADD COLUMN app_update_auto_check INTEGER
    CHECK (app_update_auto_check IN (0, 1));
ALTER TABLE preference ADD COLUMN app_update_postponed_version TEXT;
ALTER TABLE preference ADD COLUMN app_update_pending_version TEXT;
)sql";

}  // namespace

// The function-local static is built once, on the first call; C++ makes that first initialization
// thread-safe.
const std::vector<Sql>& migrations() {
    // The order is the schema order: the entry at index i is migration i + 1. A new migration is
    // appended at the end and never inserted earlier.
    static const std::vector<Sql> list = {
        migration_1, migration_2,  migration_3,  migration_4,  migration_5,  migration_6, migration_7,
        migration_8, migration_9, migration_10, migration_11, migration_12, migration_13,
    };
    // This stops the build when SCHEMA_VERSION changes without this list being revisited, so
    // adding a migration means raising both together. It compares only the constant and does not
    // count the list.
    static_assert(SCHEMA_VERSION == 13);
    return list;
}

}  // namespace trelm::store
