// The achievements view: one cache row turned into what the game page shows. An achievement
// that is not unlocked shows its own name only when the cached data positively say it is not
// hidden; everything unreadable only makes the view poorer.
#include <unordered_map>
#include <unordered_set>

#include "achievements/achievements.h"
#include "achievements/stored_lists.h"
#include "app/json_text.h"
#include "app/text.h"
#include "library/library.h"
#include "steam/steam.h"

namespace trelm::achievements {
namespace {

using app::Instant;

// Names shown instead of the real one: hidden_name when the data mark the achievement hidden,
// unavailable_name when that cannot be confirmed, and unnamed when the entry is shown but the
// schema has no name.
constexpr std::string_view hidden_name = "Succès caché";
constexpr std::string_view unavailable_name = "Détails indisponibles";
constexpr std::string_view unnamed = "Succès sans nom";

// Outcomes counted as a completed attempt. needs_retry, the trust rule and the refresh rules treat
// any other stored outcome as a failure.
bool good(std::string_view outcome) {
    return outcome == "ok" || outcome == "none" || outcome == "empty" || outcome == "private";
}

// An absent text never matches.
bool is(const std::optional<std::string>& text, std::string_view value) { return text && *text == value; }

// Linear search of a fixed table. kind is written only on a match, so outcomes not in the table
// (for example "ok", "none", "empty") leave kind alone and give nullopt.
std::optional<std::string_view> outcome_message(std::string_view outcome, AchievementsKind& kind) {
    struct Row {
        std::string_view outcome;
        AchievementsKind kind;
        std::string_view message;
    };
    static constexpr Row rows[] = {
        {"error", AchievementsKind::Error, "Les succès n’ont pas pu être actualisés. Vérifiez la connexion et réessayez."},
        {"private", AchievementsKind::Private, "Steam indique que les détails de jeu du profil sont privés."},
        {"partial", AchievementsKind::Partial, "La dernière réponse de Steam est incomplète ou contradictoire."},
        {"timeout", AchievementsKind::Error, "Steam met trop de temps à répondre. Réessayez."},
        {"network", AchievementsKind::Error, "Trelm n’a pas pu joindre Steam. Vérifiez votre connexion, puis réessayez."},
        {"invalid", AchievementsKind::Error, "La réponse de Steam est incomplète ou inattendue. Réessayez plus tard."},
        {"idRejected", AchievementsKind::Error, "Steam a refusé l’identifiant du compte. Vérifiez le compte dans les réglages."},
        {"keyMissing", AchievementsKind::Error, "La clé Web API est absente. Saisissez-la de nouveau dans les réglages."},
        {"unavailable", AchievementsKind::Unavailable, "Steam ne fournit pas la progression de ce jeu."},
        {"keyRejected", AchievementsKind::Error, "Steam a refusé la clé Web API. Vérifiez-la dans les réglages."},
        {"rateLimited", AchievementsKind::Error, "Steam limite les demandes pour le moment. Réessayez plus tard."},
        {"accessDenied", AchievementsKind::Error, "Steam a refusé l’accès aux succès de ce jeu."},
        {"vaultUnavailable", AchievementsKind::Error,
         "Le coffre sécurisé du système n’est pas disponible. Réessayez, ou remplacez la clé dans les réglages."},
        {"serviceUnavailable", AchievementsKind::Error,
         "Le service Steam est momentanément indisponible. Réessayez plus tard."},
    };
    for (const Row& row : rows)
        if (row.outcome == outcome) {
            kind = row.kind;
            return row.message;
        }
    return std::nullopt;
}

// Joins the note after one space, then passes the result through app::trim_white_space. An absent
// message joins as the empty string.
void append_note(std::optional<std::string>& message, std::string_view note) {
    std::string joined = message.value_or("");
    joined += ' ';
    joined += note;
    message = std::string(app::trim_white_space(joined));
}

// Clamps a size to the uint32_t range, for entry ids and totals.
std::uint32_t capped(std::size_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// Used only when no schema list could be read. A missing or unreadable legacy_json, a
// NoAchievements summary or a total of 0 leaves the view untouched. Example: 3 of 10 gives a
// message with both counts, while 12 of 10 gives the generic incomplete message.
void legacy_view(const AchievementCacheRow& row, Instant now, AchievementsState& view) {
    if (!row.legacy_json) return;
    auto summary = read_achievements_summary(*row.legacy_json);
    if (!summary.ok()) return;
    const auto* progress = std::get_if<AchievementProgress>(&summary.value());
    if (!progress || progress->total == 0) return;
    std::string message;
    if (progress->unlocked <= progress->total) {
        message = "Ce résumé est ancien et sa date est inconnue : ";
        message += std::to_string(progress->unlocked);
        message += " sur ";
        message += std::to_string(progress->total);
        message += " succès débloqués. La liste complète n’est pas disponible.";
    } else {
        message = "Ce résumé est ancien et incomplet, et sa date est inconnue.";
    }
    view.message = std::move(message);
    // Entry ids are highlight positions. A highlight shows its name, description and date only
    // when unlocked_at is present and library::unlock_time_trusted accepts it against now. Any
    // other highlight becomes an unknown, hidden entry.
    for (std::size_t i = 0; i < progress->highlights.size(); ++i) {
        const Achievement& highlight = progress->highlights[i];
        AchievementEntry entry;
        entry.id = capped(i);
        if (highlight.unlocked_at && library::unlock_time_trusted(*highlight.unlocked_at, now)) {
            entry.name = highlight.name;
            entry.description = highlight.description;
            entry.unlocked_at = highlight.unlocked_at;
            entry.status = AchievementStatus::Unlocked;
            entry.hidden = false;
        } else {
            entry.name = std::string(unavailable_name);
            entry.status = AchievementStatus::Unknown;
            entry.hidden = true;
        }
        view.items.push_back(std::move(entry));
    }
    view.kind = AchievementsKind::Partial;
    view.stale = true;
}

}  // namespace

// The stamp must parse and must not be later than now. The age is cut to whole seconds and must be
// under the limit. Example with 21600: 21599.9 s old gives age 21599, which is fresh, while 21600
// s is not.
bool is_fresh(const std::optional<std::string>& stamp, std::int64_t limit_seconds, Instant now) {
    if (!stamp) return false;
    auto at = app::parse_rfc3339(*stamp);
    if (!at) return false;
    if (*at > now) return false;  // later than now, even by a fraction
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
    return age >= 0 && age < limit_seconds;
}

// An absent outcome never asks for a retry.
bool needs_retry(const std::optional<std::string>& outcome) { return outcome && !good(*outcome); }

// Copies the stamps and statuses, reads the schema list and the progress, builds one entry per
// schema item, then adds messages and sets stale, needs_refresh and retry_after in that order.
AchievementsState build_achievements_view(const AchievementCacheRow& row, Instant now, std::uint32_t app_id) {
    AchievementsState view;
    view.schema_at = row.schema_at;
    view.progress_at = row.progress_at;
    if (row.schema_outcome) view.schema_status = std::string(normalize_outcome(*row.schema_outcome));
    if (row.progress_outcome) view.progress_status = std::string(normalize_outcome(*row.progress_outcome));
    view.schema_attempted_at = row.schema_attempted_at;
    view.progress_attempted_at = row.progress_attempted_at;
    view.attempted_at = row.attempted_at;

    // Picks the column by presence, not by readability: when schema_json is present but
    // unreadable, list is empty and partial_schema_json is not tried.
    auto list = readable(row.schema_json ? row.schema_json : row.partial_schema_json, read_schema_items);
    std::optional<std::vector<ProgressItem>> progress;
    // An "uncached" progress outcome ignores both progress columns. Here the partial progress is
    // preferred, the reverse of the schema choice.
    if (!is(row.progress_outcome, "uncached"))
        progress = readable(row.partial_progress_json ? row.partial_progress_json : row.progress_json,
                            read_progress_items);
    // The partial schema is used only for hidden flags and icons. When it is already the list, the
    // parsed list is reused instead of being read twice.
    std::optional<std::vector<SchemaItem>> incomplete;
    if (row.partial_schema_json) {
        if (!row.schema_json)
            incomplete = list;
        else
            incomplete = readable(row.partial_schema_json, read_schema_items);
    }

    // The keys are views into strings owned by progress and incomplete, which live until the
    // function returns. With repeated ids the later item wins.
    std::unordered_map<std::string_view, const ProgressItem*> progress_by_id;
    if (progress)
        for (const ProgressItem& item : *progress) progress_by_id[item.id] = &item;
    std::unordered_map<std::string_view, std::optional<bool>> incomplete_hidden;
    std::unordered_map<std::string_view, const SchemaItem*> icon_source;
    if (incomplete)
        for (const SchemaItem& item : *incomplete) {
            incomplete_hidden[item.id] = item.hidden;
            // Only partial items with a nonzero icon_version can lend icons to list items whose
            // icon_version is 0.
            if (item.icon_version != 0) icon_source[item.id] = &item;
        }

    // Set when some list item has icon_version 0 and no partial item can supply an icon. The
    // refresh rules below then force a refresh.
    bool icons_missing = false;
    if (list) {
        std::unordered_set<std::string_view> ids;
        bool distinct = true;
        for (const SchemaItem& item : *list) {
            if (!ids.insert(item.id).second) distinct = false;
            if (item.icon_version == 0 && !icon_source.contains(item.id)) icons_missing = true;
        }
        // Available needs full schema and progress columns, no partial progress, readable
        // progress, a non-empty list with distinct ids, every achieved flag known, and progress
        // ids equal to schema ids. Example: schema {a, b} with progress a = true, b = false gives
        // total 2 and unlocked 1. Progress with no b gives Partial.
        bool complete = row.schema_json && row.progress_json && !row.partial_progress_json && progress &&
                        !list->empty() && distinct;
        if (complete) {
            std::unordered_set<std::string_view> progress_ids;
            for (const ProgressItem& item : *progress) {
                progress_ids.insert(item.id);
                if (!item.achieved) complete = false;
            }
            if (progress_ids != ids) complete = false;
        }
        if (complete) {
            view.kind = AchievementsKind::Available;
            view.total = capped(list->size());
            std::uint32_t unlocked = 0;
            for (const ProgressItem& item : *progress)
                if (item.achieved == true) ++unlocked;
            view.unlocked = unlocked;
            view.list_complete = true;
        } else {
            // A Partial view has a total only when it comes from the full schema. unlocked stays
            // unset.
            view.kind = AchievementsKind::Partial;
            if (row.schema_json) {
                view.total = capped(list->size());
                view.list_complete = true;
            }
        }

        // Whether the hidden flag of an item can be relied on: False means "not hidden" is
        // confirmed, True means the partial schema marks it hidden, and Unknown means nothing can
        // be confirmed.
        enum class Trust { False, True, Unknown };
        view.items.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            const SchemaItem& item = (*list)[i];
            AchievementEntry entry;
            entry.id = capped(i);
            auto found = progress_by_id.find(item.id);
            const ProgressItem* state = found == progress_by_id.end() ? nullptr : found->second;
            // When the progress item is missing or its achieved is unknown, status keeps its
            // default.
            if (state && state->achieved)
                entry.status = *state->achieved ? AchievementStatus::Unlocked : AchievementStatus::Locked;
            Trust trust = Trust::False;
            // Decision order: an uncached schema gives Unknown. Next, a partial schema decides by
            // this id's flag (a missing or null flag is Unknown). Then a schema outcome in the
            // good set gives False and any other outcome gives Unknown. With no schema outcome at
            // all, trust stays False.
            if (is(row.schema_outcome, "uncached")) {
                trust = Trust::Unknown;
            } else if (row.partial_schema_json) {
                auto flag = incomplete_hidden.find(item.id);
                trust = flag == incomplete_hidden.end() || !flag->second ? Trust::Unknown
                        : *flag->second                                 ? Trust::True
                                                                        : Trust::False;
            } else if (row.schema_outcome) {
                const std::string& so = *row.schema_outcome;
                trust = so == "ok" || so == "none" || so == "empty" || so == "private" ? Trust::False : Trust::Unknown;
            }
            // Unlocked entries are always shown. Others are shown only when item.hidden is exactly
            // false and trust is False. Example: a locked item with hidden false is named after an
            // "ok" schema outcome, but gets unavailable_name after "error".
            bool withheld = entry.status != AchievementStatus::Unlocked &&
                            !(item.hidden == false && trust == Trust::False);
            if (withheld) {
                entry.name = std::string(item.hidden == true || trust == Trust::True ? hidden_name : unavailable_name);
                entry.hidden = true;
            } else {
                entry.name = item.name ? *item.name : std::string(unnamed);
                entry.description = item.description;
                const SchemaItem* source = &item;
                // With no icon version of its own, the item borrows the partial item's icon
                // fields.
                if (item.icon_version == 0) {
                    auto other = icon_source.find(item.id);
                    if (other != icon_source.end()) source = other->second;
                }
                // Unlocked entries use the colour icon and Locked entries the gray one; any other
                // status gets no icon.
                const std::optional<std::string>* file = entry.status == AchievementStatus::Unlocked ? &source->icon
                                                         : entry.status == AchievementStatus::Locked ? &source->icon_gray
                                                                                                      : nullptr;
                if (file && *file) entry.icon = media::achievement_icon_url(app_id, **file);
            }
            // The unlock date is copied from progress even for withheld entries.
            if (state) entry.unlocked_at = state->unlocked_at;
            view.items.push_back(std::move(entry));
        }
    } else {
        legacy_view(row, now, view);
    }

    // "none" turns the view into None only when no list was read; a readable list keeps its
    // entries. A table outcome overrides the kind chosen above and replaces any legacy message.
    if (row.outcome) {
        const std::string& outcome = *row.outcome;
        if (outcome == "none") {
            if (!list) {
                view.kind = AchievementsKind::None;
                view.total.reset();
                view.unlocked.reset();
            }
        } else if (auto message = outcome_message(outcome, view.kind)) {
            view.message = std::string(*message);
        }
    }
    // The empty-list note is skipped when the outcome is "none". The private note is skipped when
    // the outcome message already says the same thing.
    if (is(row.schema_outcome, "empty") && !is(row.outcome, "none"))
        append_note(view.message,
                    "Steam a renvoyé une liste de succès vide, ce qui ne confirme pas que ce jeu n’en a aucun.");
    if (is(row.progress_outcome, "private") && !is(row.outcome, "private"))
        append_note(view.message, "Steam indique que les détails de jeu du profil sont privés.");

    // Freshness windows in seconds: 604800 (7 days) for the schema, and 21600 (6 hours) for
    // progress and progress attempts.
    bool sf = is_fresh(row.schema_at, 604800, now);
    bool pf = is_fresh(row.progress_at, 21600, now);
    bool par = is_fresh(row.progress_attempted_at, 21600, now);
    bool sa = row.schema_at.has_value();
    bool pa = row.progress_at.has_value();
    bool sp = list.has_value();
    bool pp = progress.has_value();
    const std::optional<std::string>& o = row.outcome;
    const std::optional<std::string>& so = row.schema_outcome;
    const std::optional<std::string>& po = row.progress_outcome;

    // After an outcome other than "ok" or "empty", the view is marked stale when cached data are
    // still shown. For "private" that means readable progress; for other outcomes, a readable list
    // or readable progress.
    auto rule6 = [&] {
        if (!o || *o == "ok" || *o == "empty") return;
        if (*o == "none") {
            if (view.needs_refresh) view.stale = true;
        } else if (*o == "private") {
            if (pp) view.stale = true;
        } else if (sp || pp) {
            view.stale = true;
        }
    };
    // Used when the schema is not fresh: a refresh is always needed. The view is stale when a
    // schema stamp exists or the progress stamp is old; otherwise rule6 decides.
    auto rule4 = [&] {
        view.needs_refresh = true;
        if (sa || (pa && !pf))
            view.stale = true;
        else
            rule6();
    };
    // Used when the schema is fresh: missing icons or old progress force a refresh. With
    // everything fresh, a refresh follows only an error, partial or unavailable outcome, or a
    // schema or progress outcome outside the good set.
    auto rule5 = [&] {
        if (icons_missing) {
            view.needs_refresh = true;
            if (pa && !pf)
                view.stale = true;
            else
                rule6();
        } else if (!pf) {
            view.needs_refresh = true;
            if (pa)
                view.stale = true;
            else
                rule6();
        } else {
            view.needs_refresh = is(o, "error") || is(o, "partial") || is(o, "unavailable") || (so && !good(*so)) ||
                                 (po && !good(*po));
            rule6();
        }
    };
    // "none" is retried once its attempt is older than 86400 s. "private" uses rule4 for an old
    // schema and rule5 for an old progress attempt or a bad schema outcome; otherwise it refreshes
    // only for icons. All other outcomes use rule5 when the schema is fresh and rule4 when it is
    // not.
    view.needs_refresh = true;
    if (is(o, "none")) {
        view.needs_refresh = !is_fresh(row.attempted_at, 86400, now);
        if ((sa && !sf) || (pa && !pf) || view.needs_refresh) view.stale = true;
    } else if (is(o, "private")) {
        if (!sf) {
            rule4();
        } else if (!par || (so && !good(*so))) {
            rule5();
        } else {
            view.needs_refresh = icons_missing;
            if ((pa && !pf) || pp) view.stale = true;
        }
    } else if (sf) {
        rule5();
    } else {
        rule4();
    }

    // Within 300 s of a failed attempt, retry_after is set to the attempt time plus 300 s. The
    // parse succeeds here because is_fresh already parsed the same stamp. Example: attempt at
    // 12:00:00 and now 12:02 gives 12:05:00.
    if (o && !good(*o) && is_fresh(row.attempted_at, 300, now)) {
        auto at = app::parse_rfc3339(*row.attempted_at);
        view.retry_after = app::format_rfc3339_seconds(*at + std::chrono::seconds(300));
    }
    return view;
}

// kinds and statuses are indexed by enum value, so their order must follow the enum declarations.
// Every key is always written, with null for absent values.
void write_achievements_state(std::string& out, const AchievementsState& state) {
    static constexpr std::string_view kinds[] = {"unloaded", "available", "none", "private",
                                                 "unavailable", "partial", "error"};
    static constexpr std::string_view statuses[] = {"unlocked", "locked", "unknown"};
    auto optional_number = [&](const std::optional<std::uint32_t>& value) {
        if (value)
            app::append_json_number(out, *value);
        else
            out += "null";
    };
    auto flag = [&](bool value) { out += value ? "true" : "false"; };
    out += "{\"kind\":\"";
    out += kinds[static_cast<std::size_t>(state.kind)];
    out += "\",\"items\":[";
    for (std::size_t i = 0; i < state.items.size(); ++i) {
        const AchievementEntry& entry = state.items[i];
        if (i) out += ',';
        out += "{\"id\":";
        app::append_json_number(out, entry.id);
        out += ",\"name\":";
        app::append_json_string(out, entry.name);
        out += ",\"description\":";
        app::append_json_optional_string(out, entry.description);
        out += ",\"status\":\"";
        out += statuses[static_cast<std::size_t>(entry.status)];
        out += "\",\"unlockedAt\":";
        app::append_json_optional_string(out, entry.unlocked_at);
        out += ",\"hidden\":";
        flag(entry.hidden);
        out += ",\"icon\":";
        app::append_json_optional_string(out, entry.icon);
        out += '}';
    }
    out += "],\"total\":";
    optional_number(state.total);
    out += ",\"unlocked\":";
    optional_number(state.unlocked);
    out += ",\"listComplete\":";
    flag(state.list_complete);
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"schemaAt", &state.schema_at},
        {"progressAt", &state.progress_at},
        {"schemaStatus", &state.schema_status},
        {"progressStatus", &state.progress_status},
        {"schemaAttemptedAt", &state.schema_attempted_at},
        {"progressAttemptedAt", &state.progress_attempted_at},
        {"attemptedAt", &state.attempted_at}};
    for (const auto& [key, value] : texts) {
        out += ",\"";
        out += key;
        out += "\":";
        app::append_json_optional_string(out, *value);
    }
    out += ",\"stale\":";
    flag(state.stale);
    out += ",\"needsRefresh\":";
    flag(state.needs_refresh);
    out += ",\"retryAfter\":";
    app::append_json_optional_string(out, state.retry_after);
    out += ",\"message\":";
    app::append_json_optional_string(out, state.message);
    out += ",\"saved\":";
    flag(state.saved);
    out += '}';
}

// The store lock is held only while the cache row and the stored retry-after are read, and the
// view is built after it is released.
CommandResult<AchievementsState> load_achievements_state(const store::SharedStore& store, const app::Clock& clock,
                                                         std::string_view steam_id, std::uint32_t app_id) {
    AchievementCacheRow row;
    std::optional<std::string> hold_back;
    {
        store::StoreLock lock = TRY(store::lock_store(store));
        std::string now = app::format_rfc3339_seconds(clock.now());
        row = TRY(load_achievement_cache(lock.connection(), steam_id, app_id, now));
        hold_back = TRY(steam::read_retry_after(lock.connection()));
    }
    AchievementsState view = build_achievements_view(row, clock.now(), app_id);
    if (hold_back) {
        auto end = app::parse_rfc3339(*hold_back);
        Instant now = clock.now();
        // The stored hold-back is used only if it is in the future and no more than 3600 s away,
        // and only if it is later than the view's own retry_after. Example: view 12:05, hold-back
        // 12:30 and now 12:02 give 12:30. A hold-back at 14:00 is ignored.
        if (end && *end > now && *end <= now + std::chrono::seconds(3600)) {
            auto current = view.retry_after ? app::parse_rfc3339(*view.retry_after) : std::nullopt;
            if (!current || *end > *current) view.retry_after = *hold_back;
        }
    }
    return view;
}

// entries is taken by value so that icon strings can be moved out. The set removes repeats and
// sorts the keys.
std::set<std::string> collect_icon_keys(std::vector<AchievementEntry> entries) {
    std::set<std::string> icons;
    for (AchievementEntry& entry : entries)
        if (entry.icon) icons.insert(std::move(*entry.icon));
    return icons;
}

// Stores the set under cached.mutex, keyed by media::icon_set_key(stamp).
void remember_icon_set(store::LockedIconSets& cached, const IconStamp& stamp, std::set<std::string> icons) {
    std::lock_guard lock(cached.mutex);
    cached.list.remember({media::icon_set_key(stamp), std::move(icons)});
}

}  // namespace trelm::achievements
