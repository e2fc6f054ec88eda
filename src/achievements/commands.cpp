// The three achievement commands, the icon scope change and the achievement-cache reads that
// the media service's icon test makes. An active scope call proves, under the store lock, that
// the game is in the active account, and lets the store go before the media scope mutex.
#include <exception>

#include "achievements/achievements.h"
#include "app/dispatcher.h"
#include "steam/steam.h"

namespace trelm::achievements {
namespace {

using app::Call;
using app::States;

// Uses the achievement service's clock when that service is registered. Otherwise it uses one
// system clock created on first use and kept for the whole process.
const app::Clock& clock_of(const States& states) {
    auto service = states.get<AchievementService>();
    static const auto system = app::system_clock();
    return service ? *service->clock : *system;
}

app::CommandError account_changed() {
    return {app::ErrorKind::AccountChanged, std::string(app::messages::account_changed)};
}

void answer_view(Call& call, const CommandResult<AchievementsState>& view) {
    // Errors are passed through unchanged; only a good view is written as text.
    if (!view.ok()) return call.resolver.answer(fail(view.error()));
    std::string out;
    // The reserve is a size guess: 50 items give 256 + 8000 bytes.
    out.reserve(256 + view->items.size() * 160);
    write_achievements_state(out, view.value());
    call.resolver.resolve_text(std::move(out));
}

void get_achievements_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(app_id, args.app_id("appId"));
    DECODE(expected, args.optional_text("expectedSteamId"));
    // A demo source is refused before the Steam id is looked at.
    if (auto refused = app::refuse_demo(source); !refused.ok()) return call.resolver.answer(fail(refused.error()));
    // A missing expectedSteamId and an invalid one both end as the same account-changed error.
    auto steam_id = expected ? account::validate_steam_id(*expected) : fail(account_changed());
    if (!steam_id.ok()) return call.resolver.answer(fail(account_changed()));
    answer_view(call, load_achievements_state(*states.require<store::SharedStore>(), clock_of(states),
                                              steam_id.value(), app_id));
}

void refresh_achievements_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    // Unlike get_achievements, expectedSteamId is required here, so a missing one fails at
    // decoding.
    DECODE(expected, args.text("expectedSteamId"));
    DECODE(app_id, args.app_id("appId"));
    DECODE(force, args.flag("force"));
    auto steam_id = account::validate_steam_id(expected);
    if (!steam_id.ok()) return call.resolver.answer(fail(account_changed()));
    // This default answer stays in place when achievements_task throws a std::exception. Other
    // exception types are not caught here.
    CommandResult<AchievementsState> view = fail(app::CommandError{
        app::ErrorKind::SteamUnavailable, "Le service Steam est momentanément indisponible. Réessayez plus tard."});
    // A worker that ends without a result still answers.
    try {
        view = achievements_task(*states.require<AchievementService>(), *states.require<store::SharedStore>(),
                                 *states.require<account::Credentials>(), steam_id.value(), app_id, force);
    } catch (const std::exception&) {
    }
    answer_view(call, view);
}

void set_achievement_icon_scope_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    DECODE(app_id, args.app_id("appId"));
    DECODE(token, args.unsigned_number("token"));
    DECODE(active, args.flag("active"));
    auto media = states.get<media::MediaService>();
    // The media service is required: its shared state holds the icon scope.
    if (!media) trelm_panic("état partagé absent");
    auto applied = apply_icon_scope(*states.require<store::SharedStore>(), *media->shared_state, expected, app_id,
                                    token, active);
    if (!applied.ok()) return call.resolver.answer(fail(std::move(applied).error()));
    // Resolves with the boolean that apply_icon_scope returned.
    call.resolver.resolve(app::Json(applied.value()));
}

// Adapts the cache reads to the media service's interface. Every error collapses into
// AchievementReadFailure, and its message is dropped.
class CacheIconReads final : public media::AchievementIconReads {
public:
    media::AchievementReadResult<std::optional<IconStamp>> read_icon_stamp(store::Connection& connection,
                                                                           std::string_view steam_id,
                                                                           std::uint32_t app_id) override {
        auto stamp = achievements::read_icon_stamp(connection, steam_id, app_id);
        if (!stamp.ok()) return fail(media::AchievementReadFailure{});
        return stamp.value();
    }
    media::AchievementReadResult<bool> read_achievement_stamp(store::Connection& connection,
                                                              const store::IconSetEntry& entry) override {
        // A stamp of any other length fails rather than being indexed out of range.
        if (entry.key.stamp.size() != 2) return fail(media::AchievementReadFailure{});
        AchievementClaim claim{entry.key.account_id, entry.key.stamp[1], entry.key.stamp[0], entry.key.app_id};
        auto current = achievements::read_achievement_stamp(connection, claim);
        if (!current.ok()) return fail(media::AchievementReadFailure{});
        return current.value();
    }
    media::AchievementReadResult<media::CachedIconSet> load_icon_set(store::Connection& connection,
                                                                     std::string_view steam_id,
                                                                     std::uint32_t app_id) override {
        // One instant serves both as the accessed_at text, in whole seconds, and as the time the
        // view is built for.
        auto now = clock_->now();
        auto row = load_achievement_cache(connection, steam_id, app_id, app::format_rfc3339_seconds(now));
        if (!row.ok()) return fail(media::AchievementReadFailure{});
        media::CachedIconSet set;
        set.stamp = row->stamp;
        set.icons = collect_icon_keys(build_achievements_view(row.value(), now, app_id).items);
        return set;
    }
    void remember_icon_set(store::LockedIconSets& cached, const IconStamp& stamp, std::set<std::string> icons) override {
        achievements::remember_icon_set(cached, stamp, std::move(icons));
    }

private:
    // A reader has its own system clock, not the achievement service's clock.
    std::shared_ptr<const app::Clock> clock_ = app::system_clock();
};

}  // namespace

CommandResult<bool> apply_icon_scope(const store::SharedStore& store, media::MediaShared& media,
                                     std::string_view expected_steam_id, std::uint32_t app_id, std::uint64_t token,
                                     bool active) {
    // Token 0 is answered false at once: it neither clears nor sets a scope.
    if (token == 0) return false;
    std::optional<media::IconScope> scope;
    // An inactive change passes no scope and skips the account and game checks.
    if (active) {
        auto steam_id = account::validate_steam_id(expected_steam_id);
        if (!steam_id.ok()) return fail(account_changed());
        {
            // The lock lives only in this block, so the store is released before change_icon_scope
            // runs.
            store::StoreLock lock = TRY(store::lock_store(store));
            // The stamp itself is discarded; only the guard's errors (game gone, unconfirmed,
            // storage) stop the change.
            TRY(read_icon_stamp(lock.connection(), steam_id.value(), app_id));
        }
        scope = media::IconScope{steam_id.value(), token, app_id};
    }
    return media::change_icon_scope(media, token, std::move(scope));
}

std::shared_ptr<AchievementService> make_achievement_service(const std::map<std::string, std::string>& endpoints) {
    auto service = std::make_shared<AchievementService>();
    // An endpoint entry overrides the shipped Steam Web API base, and both URLs are built from the
    // same base.
    std::string api = platform::service_base(endpoints, "steamWebApi", steam::shipped_steam_web_api);
    service->schema_url = api + std::string(schema_path);
    service->progress_url = api + std::string(progress_path);
    service->community_base = platform::service_base(endpoints, "steamCommunityImages", shipped_community_images);
    return service;
}

// Each call makes a new reader with its own clock.
std::shared_ptr<media::AchievementIconReads> achievement_icon_reads() { return std::make_shared<CacheIconReads>(); }

void register_achievement_commands(app::CommandTable& table) {
    // All three commands run in Task mode.
    table.add("get_achievements", app::CommandMode::Task, get_achievements_command);
    table.add("refresh_achievements", app::CommandMode::Task, refresh_achievements_command);
    table.add("set_achievement_icon_scope", app::CommandMode::Task, set_achievement_icon_scope_command);
}

}  // namespace trelm::achievements
