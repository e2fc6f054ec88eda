// The library commands: get_library (snapshot, then the two rewrites the page relies on, then
// the JSON) and the two favourite commands. Each takes the store after its own checks that need
// no data and holds it until its store work is over; the JSON is written after the release.
#include "library/library.h"

#include "app/json_text.h"
#include "app/time.h"
#include "media/media.h"

namespace trelm::library {
namespace {

using app::Json;

// ---------------------------------------------------------------------------------------------
// JSON text
// ---------------------------------------------------------------------------------------------

// The answer is written by hand, compact and in the contract's key order: for a large library a
// JSON document would cost several times the read itself. Every text here is valid UTF-8
// already (the column reads and the JSON reader check it).
using app::append_json_number;
using app::append_json_optional_string;
using app::append_json_string;

// Writes JSON null for an absent value and otherwise the number itself; the answer uses it for the
// two playtime fields, both 32-bit.
template <typename T>
void append_optional_number(std::string& out, const std::optional<T>& value) {
    if (value)
        append_json_number(out, *value);
    else
        out += "null";
}

// The nested conditional gives three cases: absent becomes null, true becomes true and false
// becomes false.
void append_optional_bool(std::string& out, const std::optional<bool>& value) {
    out += !value ? "null" : *value ? "true" : "false";
}

// The achievements key takes one of three shapes: null when no summary was stored or it could not
// be read, {"kind":"none"} when the variant holds anything other than AchievementProgress, and the
// full object with unlocked, total and highlights otherwise.
void append_summary(std::string& out, const std::optional<AchievementSummary>& summary) {
    if (!summary) {
        out += "null";
        return;
    }
    // std::get_if answers null when the variant holds another alternative, and that is the case
    // the page receives as "none".
    const auto* progress = std::get_if<achievements::AchievementProgress>(&*summary);
    if (!progress) {
        out += R"({"kind":"none"})";
        return;
    }
    out += R"({"kind":"available","unlocked":)";
    append_json_number(out, progress->unlocked);
    out += R"(,"total":)";
    append_json_number(out, progress->total);
    out += R"(,"highlights":[)";
    // The flag puts a comma before every highlight except the first, so an empty list gives
    // "highlights":[].
    bool first = true;
    for (const auto& highlight : progress->highlights) {
        if (!first) out += ',';
        first = false;
        out += R"({"name":)";
        append_json_string(out, highlight.name);
        out += R"(,"description":)";
        append_json_optional_string(out, highlight.description);
        out += R"(,"unlockedAt":)";
        append_json_optional_string(out, highlight.unlocked_at);
        out += '}';
    }
    out += "]}";
}

// Each key is written in a fixed order with its value right after it, and every text goes through
// append_json_string, so the result needs no further JSON step.
void append_game(std::string& out, const LibraryGame& game) {
    out += R"({"appId":)";
    append_json_number(out, game.app_id);
    out += R"(,"title":)";
    append_json_string(out, game.title);
    out += R"(,"genre":)";
    append_json_optional_string(out, game.genre);
    out += R"(,"description":)";
    append_json_optional_string(out, game.description);
    out += R"(,"images":{"cover":)";
    append_json_optional_string(out, game.images.cover);
    out += R"(,"hero":)";
    append_json_optional_string(out, game.images.hero);
    out += R"(,"logo":)";
    append_json_optional_string(out, game.images.logo);
    out += R"(,"screenshots":[)";
    for (std::size_t i = 0; i < game.images.screenshots.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, game.images.screenshots[i]);
    }
    out += R"(]},"inAccount":)";
    append_optional_bool(out, game.in_account);
    out += R"(,"installed":)";
    append_optional_bool(out, game.installed);
    out += R"(,"installSizeBytes":)";
    // The size is written as a quoted decimal, e.g. 12345678901 becomes "12345678901": a 64-bit
    // value above 2^53 could not be held exactly by a reader that stores JSON numbers as doubles.
    if (game.install_size_bytes) {
        out += '"';
        append_json_number(out, *game.install_size_bytes);
        out += '"';
    } else {
        out += "null";
    }
    out += R"(,"playtimeMinutes":)";
    append_optional_number(out, game.playtime_minutes);
    out += R"(,"recentPlaytimeMinutes":)";
    append_optional_number(out, game.recent_playtime_minutes);
    out += R"(,"playerDataUpdatedAt":)";
    append_json_optional_string(out, game.player_data_updated_at);
    out += R"(,"lastPlayed":)";
    append_json_optional_string(out, game.last_played);
    out += R"(,"favorite":)";
    out += game.favorite ? "true" : "false";
    out += R"(,"achievements":)";
    append_summary(out, game.achievements);
    out += '}';
}

// Everything before the first game: the status keys, then the opening of "games".
void append_header(std::string& out, const Library& library) {
    // The object opened here is closed by the "]}" that the caller appends after the games, so
    // this text alone is not valid JSON.
    out += R"({"source":)";
    append_json_string(out, app::account_source_name(library.source));
    out += R"(,"updatedAt":)";
    append_json_optional_string(out, library.updated_at);
    out += R"(,"offline":)";
    out += library.offline ? "true" : "false";
    out += R"(,"lastAttemptAt":)";
    append_json_optional_string(out, library.last_attempt_at);
    out += R"(,"lastErrorKind":)";
    append_json_optional_string(out, library.last_error_kind);
    out += R"(,"games":[)";
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

app::CommandResult<store::StoreLock> take_store(const app::States& states) {
    // When no SharedStore is registered, this command fails with a storage error instead of
    // touching any store.
    auto shared = states.get<store::SharedStore>();
    // Without the setup hook there is no data folder, as when it could not be resolved.
    if (!shared) return fail(store::storage_failure("dossier de données introuvable"));
    return store::lock_store(*shared);
}

// The games are written into the answer as they are read: a large library is never held twice
// (as records and as text), and the text is finished once the store is released.
app::CommandResult<std::string> get_library(const app::States& states, app::AccountSource source,
                                            const std::optional<std::string>& expected_steam_id) {
    // The demo source is refused before the store is taken, so a demo call never waits on the
    // store.
    TRY(app::refuse_demo(source));
    store::StoreLock taken = TRY(take_store(states));
    // Each call reads the system clock anew; rewrite_game calls it once for each highlight it
    // checks.
    const Clock now = [] { return std::chrono::system_clock::now(); };
    std::string out;
    std::size_t games = 0;
    // Runs once, before any game. The reservation is 256 bytes plus 640 per stored game, e.g. 1000
    // stored games reserve 640256 bytes. stored_games also counts hidden rows, so it can ask for
    // more than the text will use.
    auto header = [&](const Library& library, std::size_t stored_games) {
        out.reserve(256 + stored_games * 640);
        append_header(out, library);
    };
    // Each game is rewritten before it is written; `games++ > 0` puts a comma before every game
    // except the first.
    auto each_game = [&](LibraryGame& game) {
        rewrite_game(game, now);
        if (games++ > 0) out += ',';
        append_game(out, game);
    };
    // On failure the partly written text is dropped together with the error, so no half answer
    // leaves this function.
    auto library = TRY(read_library(taken.connection(), expected_steam_id, header, each_game));
    // The store is released before the text is finished, because the remaining steps only touch
    // `out`.
    taken.release();
    // An account that never synchronised and shows no game gets NotSynced, even though its header
    // was already written into `out`.
    if (!library)
        return fail(app::CommandError{app::ErrorKind::NotSynced, std::string(messages::not_synced)});
    // Closes the games array and the top-level object that append_header opened.
    out += "]}";
    return out;
}

// The arguments are read before any store work. A successful answer goes out through resolve_text
// because the body is already JSON text, while an error goes through answer.
void get_library_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    auto text = get_library(states, source, expected_steam_id);
    if (!text.ok()) return call.resolver.answer(fail(std::move(text).error()));
    call.resolver.resolve_text(std::move(text).value());
}

void set_favorite_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(app_id, args.app_id("appId"));
    DECODE(favorite, args.flag("favorite"));
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    // The lambda is called at once, so each TRY returns from the lambda, not from the command, and
    // every outcome reaches answer. The StoreLock lives only inside the lambda.
    call.resolver.answer([&]() -> app::CommandResult<Json> {
        TRY(app::refuse_demo(source));
        store::StoreLock taken = TRY(take_store(states));
        TRY(set_favorite(taken.connection(), expected_steam_id, app_id, favorite));
        return Json(nullptr);
    }());
}

// Same shape as set_favorite_command, but it takes a list of app ids, which set_favorites checks
// before it writes anything.
void set_favorites_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(app_ids, args.app_ids("appIds"));
    DECODE(favorite, args.flag("favorite"));
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    call.resolver.answer([&]() -> app::CommandResult<Json> {
        TRY(app::refuse_demo(source));
        store::StoreLock taken = TRY(take_store(states));
        TRY(set_favorites(taken.connection(), expected_steam_id, app_ids, favorite));
        return Json(nullptr);
    }());
}

}  // namespace

// The stored time is split into whole seconds and nanoseconds, and so is now, floored. Example:
// now = 100.5 s gives now_s 100 and now_ns 500000000; an unlock at 100 s + 400000000 ns passes,
// one at 100 s + 600000000 ns fails, and one at 99 s passes whatever its nanoseconds.
bool unlock_time_trusted(std::string_view text, std::chrono::system_clock::time_point now) {
    auto instant = app::parse_rfc3339_precise(text);
    // An unparsable text, or seconds of 0 or less, is refused. This covers the first second of
    // 1970 itself and everything before it.
    if (!instant || instant->seconds <= 0) return false;
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    auto now_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    std::int64_t now_s = now_seconds.count();
    std::int64_t now_ns = (since_epoch - now_seconds).count();
    return instant->seconds < now_s || (instant->seconds == now_s && instant->nanoseconds <= now_ns);
}

void rewrite_game(LibraryGame& game, const Clock& now) {
    if (game.achievements) {
        if (auto* progress = std::get_if<achievements::AchievementProgress>(&*game.achievements)) {
            for (auto& highlight : progress->highlights) {
                // A highlight is kept only when it has a time and that time is trusted; a
                // highlight with no time is replaced as well.
                if (highlight.unlocked_at && unlock_time_trusted(*highlight.unlocked_at, now())) continue;
                // The replaced highlight keeps its place, so the count of highlights does not
                // change; only its name, description and time are changed.
                highlight.name = messages::unavailable_highlight;
                highlight.description.reset();
                highlight.unlocked_at.reset();
            }
        }
    }
    // The stored cover and hero never reach the page: the media scheme serves every picture.
    if (game.app_id == 0) {
        // App id 0 gets no picture addresses at all; the screenshots stay as stored.
        game.images.cover.reset();
        game.images.hero.reset();
        game.images.logo.reset();
        return;
    }
    // Any stored cover or hero text is overwritten, and a logo address is set even though the
    // snapshot reads no logo column.
    game.images.cover = media::media_page_address({game.app_id, media::MediaKind::Cover});
    game.images.hero = media::media_page_address({game.app_id, media::MediaKind::Hero});
    game.images.logo = media::media_page_address({game.app_id, media::MediaKind::Logo});
}

// Same layout as the streamed answer of get_library, but built from a list already in memory; it
// calls no rewrite_game, so it writes the games exactly as they are given.
std::string library_json_text(const Library& library) {
    std::string out;
    out.reserve(256 + library.games.size() * 640);
    append_header(out, library);
    for (std::size_t i = 0; i < library.games.size(); ++i) {
        if (i > 0) out += ',';
        append_game(out, library.games[i]);
    }
    out += "]}";
    return out;
}

// All three commands are registered in Task mode, under the names the page calls.
void register_library_commands(app::CommandTable& table) {
    table.add("get_library", app::CommandMode::Task, get_library_command);
    table.add("set_favorite", app::CommandMode::Task, set_favorite_command);
    table.add("set_favorites", app::CommandMode::Task, set_favorites_command);
}

}  // namespace trelm::library
