// The scan of the cache folder, run inside a writer's critical section with both cache locks
// held: old temporary files go, the least recently read images go while the images exceed the
// byte budget, and each marker and list class keeps its 4096 newest files. Types come from the
// listing, times and sizes from lstat, and only where a decision needs them (images, temporary
// files, a class over its limit): no file is ever opened, and only regular files whose names
// classify are considered.
#include <algorithm>
#include <cstdint>

#include "media/media.h"

namespace trelm::media {
namespace {

namespace cache = platform::cache;

struct Candidate {
    cache::FileTime time = 0;
    std::uint64_t size = 0;
    std::string name;
};

void sort_oldest_first(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
}

// Deletes the oldest files beyond the class limit; answers how many remain. Write times are
// read only for a class over its limit, the only case that needs them.
std::uint64_t trim_class(const std::filesystem::path& folder, std::vector<Candidate>& candidates) {
    if (candidates.size() <= class_file_limit) return candidates.size();
    std::erase_if(candidates, [&](Candidate& candidate) {
        auto stat = cache::regular_file_stat(folder / candidate.name);
        if (stat) candidate.time = stat->write_time;
        return !stat;
    });
    std::uint64_t count = candidates.size();
    if (count <= class_file_limit) return count;
    sort_oldest_first(candidates);
    std::size_t excess = candidates.size() - class_file_limit;
    for (std::size_t i = 0; i < excess; ++i)
        if (cache::remove_file_at(folder / candidates[i].name).ok()) --count;
    return count;
}

bool is_old_temporary(cache::FileTime write_time, cache::FileTime now) {
    return write_time <= now && now - write_time >= cache::file_time_ticks_per_day;
}

}  // namespace

CacheIndex cache_maintenance(const MediaShared& shared, const std::optional<std::filesystem::path>& protected_path) {
    if (!shared.media_dir) return {};
    const std::filesystem::path& folder = *shared.media_dir;
    // Names and types first; only images and temporary files need their times at once.
    auto listed = cache::list_folder(folder, cache::ListingDetail::TypeOnly);
    if (!listed.ok()) return {};

    std::vector<Candidate> images, missing, external_missing, external;
    std::array<std::vector<Candidate>, listing_kind_count> lists;
    for (const auto& entry : listed.value()) {
        if (entry.type != cache::EntryType::Regular) continue;
        auto name = classify_cache_name(entry.name);
        if (!name) continue;
        using Class = CacheName::Class;
        std::optional<cache::FileStat> stat;
        if (name->file_class == Class::Temporary || name->file_class == Class::Image) {
            stat = entry.has_stat ? std::optional(entry.stat) : cache::regular_file_stat(folder / entry.name);
            if (!stat) continue;
        }
        switch (name->file_class) {
        case Class::Temporary:
            if (is_old_temporary(stat->write_time, cache::file_time_now()))
                (void)cache::remove_file_at(folder / entry.name);
            break;
        case Class::Image:
            images.push_back({stat->access_time, stat->size, entry.name});
            break;
        case Class::Missing:
            missing.push_back({0, 0, entry.name});
            break;
        case Class::ExternalMissing:
            external_missing.push_back({0, 0, entry.name});
            break;
        case Class::External:
            external.push_back({0, 0, entry.name});
            break;
        case Class::List:
            lists[static_cast<std::size_t>(*name->list)].push_back({0, 0, entry.name});
            break;
        }
    }

    CacheIndex index;
    sort_oldest_first(images);
    std::uint64_t total = 0;
    // Sizes come from the listing; a sparse file can announce anything, so the sum saturates.
    for (const auto& image : images) total = total > UINT64_MAX - image.size ? UINT64_MAX : total + image.size;
    for (const auto& image : images) {
        if (total <= shared.byte_budget) break;
        auto path = folder / image.name;
        if (protected_path && platform::files::paths_equal(path.native(), protected_path->native())) continue;
        if (!cache::remove_file_at(path).ok()) continue;
        total = total > image.size ? total - image.size : 0;
        std::string_view base(image.name);
        base.remove_suffix(base.size() - base.rfind('.'));
        if (auto key = parse_cache_stem(base))
            if (auto marker = media_file_path(shared.media_dir, *key, file_kind_external))
                (void)cache::remove_file_at(std::move(*marker));
    }
    index.image_bytes = total;
    index.missing_markers = trim_class(folder, missing);
    index.external_missing_markers = trim_class(folder, external_missing);
    trim_class(folder, external);
    for (std::size_t kind = 0; kind < listing_kind_count; ++kind) index.list_files[kind] = trim_class(folder, lists[kind]);
    index.scanned = true;
    return index;
}

void forget_external_missing(MediaShared& shared, const MediaKey& key) {
    CacheFolderGuard guard(shared);
    if (!guard.has_folder_lock()) return;
    if (auto marker = media_file_path(shared.media_dir, key, file_kind_external_missing))
        (void)cache::remove_file_at(std::move(*marker));
    guard.index().scanned = false;
}

void extend_artwork_backoff(MediaShared& shared, std::chrono::nanoseconds duration) {
    std::lock_guard lock(shared.state_mutex);
    MonotonicInstant until = std::chrono::steady_clock::now() + duration;
    auto& current = shared.state.artwork_backoff_until;
    if (!current || *current < until) current = until;
}

}  // namespace trelm::media
