"""A large personal library seeded straight into trelm.db, for the backup round trip and the
crash test: 10,000 games, 2,000 favourites, 100 collections holding 20,000 members, 5,000
readings, 9,000 baselines, 49,000 intervals and 1,000 floors, all consistent (about 15 MB as a
backup file)."""
import datetime
import sqlite3

GAMES = 10_000
FAVOURITES = 2_000
COLLECTIONS = 100
MEMBERS_PER_COLLECTION = 200
READINGS = 5_000
FLOOR_GAMES = 1_000  # the last games: floors and four intervals; the others: baselines and five

START = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)


def stamp(index):
    return (START + datetime.timedelta(minutes=30 * index)).strftime("%Y-%m-%dT%H:%M:%SZ")


def app_id(game):
    return 10 + game * 10


def seed_library(path, account_id, steam_id, active=True, games=True):
    db = sqlite3.connect(path)
    try:
        db.execute("PRAGMA foreign_keys = ON")
        db.execute("INSERT INTO account (id, source, steam_id, active, last_success_at) VALUES (?, 'steam', ?, ?, ?)",
                   (account_id, steam_id, 1 if active else 0, stamp(READINGS)))
        if games:
            db.executemany("INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) "
                           "VALUES (?, ?, ?, 1, 'steam-web-api', ?)",
                           [(account_id, app_id(g), f"Jeu {g}", stamp(0)) for g in range(GAMES)])
        db.executemany("INSERT INTO favorite (account_id, app_id) VALUES (?, ?)",
                       [(account_id, app_id(g * 5)) for g in range(FAVOURITES)])
        for c in range(COLLECTIONS):
            collection = db.execute("INSERT INTO collection (account_id, name, origin, kind) "
                                    "VALUES (?, ?, 'trelm', 'classic')", (account_id, f"Collection {c:03d}")).lastrowid
            db.executemany("INSERT INTO collection_member (collection_id, app_id) VALUES (?, ?)",
                           [(collection, app_id((c * 97 + m * 50) % GAMES)) for m in range(MEMBERS_PER_COLLECTION)])
        db.execute("INSERT INTO playtime_tracking (account_id, enabled_at) VALUES (?, ?)", (account_id, stamp(0)))
        ids = []
        for r in range(READINGS):
            outcome = "reference" if r == 0 else "measured"
            ids.append(db.execute("INSERT INTO playtime_reading (account_id, started_at, read_at, outcome, source) "
                                  "VALUES (?, ?, ?, ?, 'steam-web-api')",
                                  (account_id, stamp(r), stamp(r), outcome)).lastrowid)
        intervals, baselines, floors = [], [], []
        for g in range(GAMES):
            base = g % (READINGS - 10)
            count = 4 if g >= GAMES - FLOOR_GAMES else 5
            total = 0
            for j in range(count):
                minutes = 1 + (g + j) % 30
                total += minutes
                quality, reason = ("continuous", None) if j % 3 else ("interrupted", "gap")
                intervals.append((account_id, app_id(g), ids[base + j], ids[base + j + 1], stamp(base + j),
                                  stamp(base + j + 1), minutes, quality, reason))
            if count == 5:
                baselines.append((account_id, app_id(g), total + g % 7, ids[base + 5], g % 2))
            else:
                floors.append((account_id, app_id(g), total + 3))
        db.executemany("INSERT INTO playtime_interval (account_id, app_id, start_reading_id, end_reading_id, "
                       "started_at, ended_at, minutes, source, quality, reason) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, 'steam-web-api', ?, ?)", intervals)
        db.executemany("INSERT INTO playtime_baseline (account_id, app_id, playtime_minutes, reading_id, missed) "
                       "VALUES (?, ?, ?, ?, ?)", baselines)
        db.executemany("INSERT INTO playtime_resume_floor (account_id, app_id, playtime_minutes) VALUES (?, ?, ?)",
                       floors)
        db.commit()
    finally:
        db.close()


def after_restore(backup):
    """What a second export gives after restoring `backup`: tracking off, no baselines, and each
    baseline of a game with intervals turned into its floor."""
    measured = {i["app_id"] for i in backup["intervals"]}
    floors = [{"app_id": b["app_id"], "playtime_minutes": b["playtime_minutes"]}
              for b in backup["baselines"] if b["app_id"] in measured]
    floors += [f for f in backup["resume_floors"] if f["app_id"] in measured]
    expected = dict(backup)
    expected["tracking_enabled_since"] = None
    expected["baselines"] = []
    expected["resume_floors"] = sorted(floors, key=lambda f: f["app_id"])
    return expected


def backup_text(backup):
    """The text in the export's own form."""
    import json
    return json.dumps(backup, indent=2, ensure_ascii=False)
