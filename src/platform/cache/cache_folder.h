// The image cache folder as files on Linux: where it lives, the folder lock that serialises
// processes, the atomic write, and the reads, listings and deletions that only ever touch regular
// files. Nothing here knows media keys or holds state beyond the write sequence counter; the
// in-process lock (`cache_inventory`) belongs to the caller, who takes it before the folder lock.
// Every descriptor is close-on-exec, so a child never inherits the folder lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "platform/files/checked_files.h"

namespace trelm::platform::cache {

// Why a cache file operation failed; never shown to the person, never logged by this layer.
struct CacheError {
    enum class Kind : std::uint8_t {
        System,      // errno in `code`
        NotRegular,  // absent, or a folder, link, FIFO, socket or device in its place
        TooLarge,    // "fichier trop volumineux"
        NoFileName,  // "nom de cache absent"
    };
    Kind kind = Kind::System;
    int code = 0;

    static CacheError system(int code) { return {Kind::System, code}; }
    std::string text() const;
};

template <typename T>
using CacheResult = Result<T, CacheError>;

// ---------------------------------------------------------------------------------------------
// File times: signed 64-bit counts of 100 ns since 1601-01-01 UTC
// ---------------------------------------------------------------------------------------------

using FileTime = std::int64_t;

inline constexpr FileTime file_time_ticks_per_second = 10'000'000;
inline constexpr FileTime file_time_ticks_per_hour = 3600 * file_time_ticks_per_second;
inline constexpr FileTime file_time_ticks_per_day = 24 * file_time_ticks_per_hour;

// (tv_sec + 11644473600) × 10^7 + tv_nsec / 100, saturating at the ends of the range.
FileTime file_time_from(std::int64_t seconds, std::int64_t nanoseconds);
// The current system time (CLOCK_REALTIME).
FileTime file_time_now();

// ---------------------------------------------------------------------------------------------
// The folder and its lock
// ---------------------------------------------------------------------------------------------

// The local data folder ($XDG_CACHE_HOME, else ~/.cache) joined with "trelm/medias"; absent when
// neither resolves. Creates nothing.
std::optional<std::filesystem::path> media_dir();

// The held ".cache.lock": an exclusive flock on an open descriptor. Closing (dropping) releases
// it; another descriptor of the same file closed elsewhere does not, unlike fcntl record locks.
class CacheFolderLock {
public:
    explicit CacheFolderLock(files::Fd fd) : fd_(std::move(fd)) {}
    CacheFolderLock(CacheFolderLock&&) noexcept = default;
    CacheFolderLock& operator=(CacheFolderLock&&) noexcept = default;

private:
    files::Fd fd_;
};

// Creates the folder (0700, with its parents) when it is missing, opens ".cache.lock" (never truncated, never
// deleted, mode 0600) and waits for the exclusive lock. Any failure is no lock.
std::optional<CacheFolderLock> lock_cache_folder(const std::optional<std::filesystem::path>& media_dir);

// ---------------------------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------------------------

// The temporary name of the write numbered `sequence` of this process: "<name>.<pid>.<seq>.tmp".
std::string temporary_file_name(std::string_view target_name, std::uint64_t sequence);

// The next value `write_atomic` will take; for tests that plant a leftover temporary file.
std::uint64_t peek_write_sequence();

// Writes `bytes` to a new temporary file beside `target` (create-new), flushes it to disk,
// closes it checked and renames it over the target. On any failure the temporary path is
// unlinked and the target is untouched. Empty content makes an empty marker file.
CacheResult<Unit> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Reads and listings: regular files only, judged without following links
// ---------------------------------------------------------------------------------------------

struct FileStat {
    std::uint64_t size = 0;
    FileTime write_time = 0;
    FileTime access_time = 0;
};

// lstat of the path; absent unless it is a regular file.
std::optional<FileStat> regular_file_stat(const std::filesystem::path& path);

enum class AccessTime : std::uint8_t { Keep, Refresh };

struct RegularFileRead {
    std::string bytes;
    FileStat stat;  // of the descriptor that was read
};

// The whole content of a regular file of at most `limit` bytes. A FIFO, socket, device, link or
// folder is NotRegular and never opened for reading (and never waited on); a longer file, even
// one growing during the read, is TooLarge, and at most limit + 1 bytes are read. With Refresh,
// the access time of the very descriptor that was read is set to now (the write time kept);
// a failure of that step is ignored.
CacheResult<RegularFileRead> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                               AccessTime access = AccessTime::Keep);

enum class EntryType : std::uint8_t { Regular, Directory, Other };

struct FolderEntry {
    std::string name;
    EntryType type = EntryType::Other;
    bool has_stat = false;
    FileStat stat;  // when `has_stat`
};

enum class ListingDetail : std::uint8_t {
    Stat,      // type, size and times of every entry from fstatat(AT_SYMLINK_NOFOLLOW)
    TypeOnly,  // the type the directory entry gives (fstatat only where it gives none)
};

// Every entry of the folder but "." and "..", in the order the file system gives them; no file
// is opened. An entry gone between the listing and its stat is left out. TypeOnly saves one
// system call per entry for callers that need the times of only a few (`regular_file_stat`).
CacheResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder,
                                                  ListingDetail detail = ListingDetail::Stat);

// ---------------------------------------------------------------------------------------------
// Deletions
// ---------------------------------------------------------------------------------------------

// unlink(2) of the path, which the call takes over: never a folder, never recursive.
CacheResult<Unit> remove_file_at(std::filesystem::path path);

// Test seam: while set, every remove_file_at first asks it; a non-zero errno it answers is the
// failure of that deletion and nothing is removed. Reset with an empty function.
void set_removal_fault(std::function<int(const std::filesystem::path&)> fault);

}  // namespace trelm::platform::cache
