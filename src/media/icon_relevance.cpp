// Whether an achievement icon is still wanted, the icon-scope change on the media state, and
// the two purges that account and SteamGridDB key changes start. `is_icon_wanted` holds the
// media-state mutex only to copy and re-check the scope, and the store connection (then one
// icon-set list at a time) only in between; every failure inside it answers false.
#include "account/account.h"
#include "app/text.h"
#include "media/media.h"

namespace trelm::media {
namespace {

namespace cache = platform::cache;

// Answers every read with a failure; since is_icon_wanted turns any failed read into false, it
// makes every achievement icon job that reaches the store lookup unwanted.
class FailingAchievementReads final : public AchievementIconReads {
public:
    AchievementReadResult<std::optional<IconStamp>> read_icon_stamp(store::Connection&, std::string_view,
                                                                    std::uint32_t) override {
        return fail(AchievementReadFailure{});
    }
    AchievementReadResult<bool> read_achievement_stamp(store::Connection&, const store::IconSetEntry&) override {
        return fail(AchievementReadFailure{});
    }
    AchievementReadResult<CachedIconSet> load_icon_set(store::Connection&, std::string_view,
                                                       std::uint32_t) override {
        return fail(AchievementReadFailure{});
    }
};

// Equal only when account, app and the whole stamp triple match the key icon_set_key builds from
// the stamp.
bool same_stamp(const store::IconSetKey& key, const IconStamp& stamp) {
    store::IconSetKey expected = icon_set_key(stamp);
    return key.account_id == expected.account_id && key.app_id == expected.app_id && key.stamp == expected.stamp;
}

// Steps 4 to 9 of the test, with the connection locked by the caller.
bool icon_in_achievement_list(MediaShared& shared, store::Connection& connection, const IconScope& scope,
                              const std::string& address) {
    auto active = store::active_steam_id(connection);
    // A failed read, no active account, or an account other than the scope's all answer false.
    if (!active.ok() || !active.value() || *active.value() != scope.account) return false;
    AchievementIconReads& reads = *shared.achievement_reads;
    auto stamp = reads.read_icon_stamp(connection, scope.account, scope.app_id);
    // A failed read answers false; an empty stamp only skips the cached-set step below.
    if (!stamp.ok()) return false;
    {
        std::lock_guard lock(shared.store.recent_icon_sets->mutex);
        const auto& entries = shared.store.recent_icon_sets->list.entries;
        // Recent sets are walked from the back; entries of other apps and those whose stamp reads
        // as not current are passed over, the first current one decides, and a failed read answers
        // false.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (entry->key.app_id != scope.app_id) continue;
            auto current = reads.read_achievement_stamp(connection, *entry);
            if (!current.ok()) return false;
            if (current.value()) return entry->names.contains(address);
        }
    }
    if (stamp.value()) {
        // Cached sets are matched on the full key built from the stamp, so a set kept for another
        // stamp of the same app never answers.
        std::lock_guard lock(shared.store.cached_icon_sets->mutex);
        for (const auto& entry : shared.store.cached_icon_sets->list.entries)
            if (same_stamp(entry.key, *stamp.value())) return entry.names.contains(address);
    }
    // Reached only when no list decided; wanted is taken before the icons are moved into the
    // cache, and a set loaded without a stamp is not remembered.
    auto loaded = reads.load_icon_set(connection, scope.account, scope.app_id);
    if (!loaded.ok()) return false;
    bool wanted = loaded->icons.contains(address);
    if (loaded->stamp) reads.remember_icon_set(*shared.store.cached_icon_sets, *loaded->stamp, std::move(loaded->icons));
    return wanted;
}

// Deletes, under both cache locks, every listed regular file that `doomed` names, then marks
// the index for a new scan. Without the folder lock nothing is deleted or changed.
template <typename Doomed>
void purge_cache_files(MediaShared& shared, Doomed doomed) {
    CacheFolderGuard guard(shared);
    // Without the folder lock or a media folder nothing is deleted and the index is left as it
    // was.
    if (!guard.has_folder_lock() || !shared.media_dir) return;
    auto listed = cache::list_folder(*shared.media_dir, cache::ListingDetail::TypeOnly);
    if (listed.ok()) {
        for (const auto& entry : listed.value()) {
            // Only regular files with UTF-8 names are offered to doomed.
            if (entry.type != cache::EntryType::Regular || !app::is_valid_utf8(entry.name)) continue;
            // A failed removal is ignored and leaves the file in place.
            if (doomed(std::string_view(entry.name))) (void)cache::remove_file_at(*shared.media_dir / entry.name);
        }
    }
    // The index is marked for a new scan even when the listing failed.
    guard.index().scanned = false;
}

}  // namespace

std::shared_ptr<AchievementIconReads> failing_achievement_reads() {
    // One instance made on the first call and shared by every caller.
    static auto reads = std::make_shared<FailingAchievementReads>();
    return reads;
}

void AchievementIconReads::remember_icon_set(store::LockedIconSets& cached, const IconStamp& stamp,
                                             std::set<std::string> icons) {
    std::lock_guard lock(cached.mutex);
    cached.list.remember({icon_set_key(stamp), std::move(icons)});
}

store::IconSetKey icon_set_key(const IconStamp& stamp) {
    return {stamp.account_id, stamp.app_id, {stamp.account_generation, stamp.request_claim, stamp.icon_revision}};
}

// Jobs other than achievement icons are always wanted. For an icon, the scope is copied under
// state_mutex and the lock released; the job must match its app id and token and have an address,
// and the lookup runs holding only the store. The scope is compared again at the end, so a change
// during the lookup, such as the token moving from 5 to 6, answers false.
bool is_icon_wanted(MediaShared& shared, const MediaJob& job) {
    const MediaKey& key = job.key;
    if (key.kind.tag != MediaKindTag::AchievementIcon) return true;
    std::optional<IconScope> scope;
    {
        std::lock_guard lock(shared.state_mutex);
        scope = shared.state.icon_scope;
    }
    if (!scope) return false;
    // job.icon_stamp must equal the scope's token, which change_icon_scope sets to the token it
    // accepted.
    if (scope->app_id != key.app_id || job.icon_stamp != scope->token) return false;
    auto address = achievement_icon_url(key.app_id, achievement_icon_file_name(key.kind.icon_name(), key.kind.png));
    if (!address) return false;
    bool wanted;
    {
        auto held = store::lock_store(shared.store);  // a failure has written its diagnostic line
        if (!held.ok()) return false;
        wanted = icon_in_achievement_list(shared, held->connection(), *scope, *address);
    }
    if (!wanted) return false;
    std::lock_guard lock(shared.state_mutex);
    return shared.state.icon_scope == scope;
}

// Token 0 and any token older than the last are refused. The same token may clear the scope but
// not set one: with the last at 5, setting with 5 fails while clearing with 5 or setting with 6
// succeeds. Each accepted change drops every pending achievement icon request.
bool change_icon_scope(MediaShared& shared, std::uint64_t token, std::optional<IconScope> scope) {
    if (token == 0) return false;
    std::vector<PendingRequest> removed;
    {
        std::lock_guard lock(shared.state_mutex);
        MediaState& state = shared.state;
        if (token < state.last_icon_token) return false;
        if (scope && token == state.last_icon_token) return false;
        state.last_icon_token = token;
        if (scope) scope->token = token;
        state.icon_scope = std::move(scope);
        for (auto entry = state.pending_requests.begin(); entry != state.pending_requests.end();) {
            if (entry->first.kind.tag != MediaKindTag::AchievementIcon) {
                ++entry;
                continue;
            }
            removed.push_back(std::move(entry->second));
            entry = state.pending_requests.erase(entry);
        }
    }
    // Dropped requests are answered with nullptr and false only after state_mutex is released.
    for (PendingRequest& entry : removed)
        for (ParkedResponder& responder : entry.responders) responder.answer(nullptr, false);
    return true;
}

void forget_account_media(MediaShared& shared) {
    // A name is cut to its stem before the last dot, or before the first dot when it ends in .tmp,
    // so a.png.tmp and a.png both give a; names with no dot are kept.
    purge_cache_files(shared, [](std::string_view name) {
        auto last_dot = name.rfind('.');
        if (last_dot == std::string_view::npos) return false;
        bool temporary = name.substr(last_dot + 1) == "tmp";
        auto stem = parse_cache_stem(name.substr(0, temporary ? name.find('.') : last_dot));
        return stem && stem->kind.tag == MediaKindTag::AchievementIcon;
    });
    {
        std::lock_guard lock(shared.state_mutex);
        // Failure cooldowns of every achievement icon are erased.
        std::erase_if(shared.state.failure_cooldowns,
                      [](const auto& entry) { return entry.first.kind.tag == MediaKindTag::AchievementIcon; });
    }
    {
        // With the store locked, recent sets stay only while their stamp still reads as current
        // and a failed read drops the entry; without the lock every recent set is dropped. Cached
        // sets are always cleared.
        auto held = store::lock_store(shared.store);
        std::lock_guard lock(shared.store.recent_icon_sets->mutex);
        auto& entries = shared.store.recent_icon_sets->list.entries;
        if (!held.ok()) {
            entries.clear();
        } else {
            std::erase_if(entries, [&](const store::IconSetEntry& entry) {
                auto current = shared.achievement_reads->read_achievement_stamp(held->connection(), entry);
                return !current.ok() || !current.value();
            });
        }
    }
    std::lock_guard lock(shared.store.cached_icon_sets->mutex);
    shared.store.cached_icon_sets->list.entries.clear();
}

void forget_missing_artwork(MediaShared& shared) {
    constexpr std::string_view ending = ".external-missing";
    purge_cache_files(shared, [&](std::string_view name) {
        // The ending is 17 characters, the minimum size checked here, and the name before it must
        // parse as a cache stem.
        return name.size() >= 17 && name.ends_with(ending) &&
               parse_cache_stem(name.substr(0, name.size() - ending.size()));
    });
    // After the purge the artwork back-off and the unavailable flag are reset.
    std::lock_guard lock(shared.state_mutex);
    shared.state.artwork_backoff_until.reset();
    shared.state.artwork_unavailable = false;
}

void forget_account_media(const app::States& states) {
    // Does nothing when states holds no MediaService.
    if (auto service = states.get<MediaService>()) forget_account_media(*service->shared_state);
}

void forget_missing_artwork(const app::States& states) {
    if (auto service = states.get<MediaService>()) forget_missing_artwork(*service->shared_state);
}

}  // namespace trelm::media
