// The lock discipline of the cache folder and the counted writes that keep `CacheIndex`. Every
// user takes the `cache_inventory` mutex, then ".cache.lock"; a writer without the folder lock
// writes nothing, so another instance never sees a write that skipped its lock.
#include <limits>

#include "media/media.h"

namespace trelm::media {
namespace {

namespace cache = platform::cache;

// Clamps instead of wrapping: max − 10 plus 20 gives max.
std::uint64_t saturating_add(std::uint64_t total, std::uint64_t more) {
    return total > std::numeric_limits<std::uint64_t>::max() - more ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + more;
}

}  // namespace

// The inventory mutex is taken first and held for the guard's whole life even when the folder lock
// fails, so has_folder_lock is what decides whether anything is written.
CacheFolderGuard::CacheFolderGuard(MediaShared& shared) : inventory_(&shared.cache_inventory) {
    inventory_->mutex.lock();
    folder_lock_ = cache::lock_cache_folder(shared.media_dir);
}

CacheFolderGuard::~CacheFolderGuard() {
    // Released in reverse order: the folder lock first, then the mutex.
    folder_lock_.reset();
    inventory_->mutex.unlock();
}

cache::CacheResult<Unit> write_counted(CacheFolderGuard& guard, const MediaShared& shared,
                                       const std::filesystem::path& path, std::string_view bytes, CountedFile file) {
    using Class = CountedFile::Class;
    if (!guard.has_folder_lock()) return fail(cache::CacheError{cache::CacheError::Kind::NotRegular, 0});
    // An image larger than the whole budget is refused before anything is written.
    if (file.file_class == Class::Image && bytes.size() > shared.byte_budget)
        return fail(cache::CacheError{cache::CacheError::Kind::TooLarge, 0});
    TRY(cache::write_atomic(path, bytes));
    // External markers are written but never counted in the index.
    if (file.file_class == Class::External) return Unit{};

    CacheIndex& index = guard.index();
    bool class_over = false;
    switch (file.file_class) {
    case Class::Image:
        index.image_bytes = saturating_add(index.image_bytes, bytes.size());
        class_over = index.image_bytes > shared.byte_budget;
        break;
    case Class::Missing:
        class_over = ++index.missing_markers > class_file_limit;
        break;
    case Class::ExternalMissing:
        class_over = ++index.external_missing_markers > class_file_limit;
        break;
    case Class::List:
        class_over = ++index.list_files[static_cast<std::size_t>(file.list)] > class_file_limit;
        break;
    case Class::External:
        break;
    }
    ++index.writes_since_scan;
    // The index is replaced by a full scan on the first write, after writes_between_scans writes,
    // or when a class goes over its limit. An image just written is passed as protected, so the
    // scan cannot evict it.
    if (!index.scanned || index.writes_since_scan > writes_between_scans || class_over) {
        std::optional<std::filesystem::path> protected_path;
        if (file.file_class == Class::Image) protected_path = path;
        index = cache_maintenance(shared, protected_path);
    }
    return Unit{};
}

}  // namespace trelm::media
