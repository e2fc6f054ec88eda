// The image cache folder on Linux. flock rather than fcntl record locks: a record lock belongs
// to the process and any close of the file drops it, so one thread closing a stray descriptor
// would free every other thread's lock. A regular file is judged by lstat, then the opened
// descriptor is checked again by fstat, so a FIFO or device put in place of a picture is never
// read and never blocks a reader.
#include "platform/cache/cache_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/folders/folders.h"

namespace trelm::platform::cache {
namespace {

constexpr std::int64_t seconds_from_1601_to_1970 = 11644473600;

// Process-wide counter shared by every thread; fetch_add in write_atomic hands each call its own
// number, so two writes of one target never pick the same temporary name.
std::atomic<std::uint64_t> write_sequence{0};

std::mutex removal_fault_mutex;
// Test hook read by remove_file_at; every read and write of it happens under removal_fault_mutex.
std::function<int(const std::filesystem::path&)> removal_fault;

// Converts a stat record into FileStat: times go through file_time_from, and a negative st_size is
// clamped to 0 before the unsigned cast.
FileStat stat_of(const struct stat& info) {
    FileStat stat;
    stat.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    stat.write_time = file_time_from(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    stat.access_time = file_time_from(info.st_atim.tv_sec, info.st_atim.tv_nsec);
    return stat;
}

void append_decimal(std::string& out, std::uint64_t value) {
    // A uint64 needs at most 20 decimal digits, so 24 bytes always hold the result of to_chars.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

CacheResult<Unit> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(CacheError::system(errno));
        }
        // A short write only removes what was written, and the loop sends the rest; EINTR retries
        // without losing bytes.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Unit{};
}

CacheResult<Unit> write_temporary(const std::filesystem::path& temporary, std::string_view bytes) {
    // O_EXCL makes the call fail rather than reuse a file already at this name, such as a leftover
    // temporary.
    int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) return fail(CacheError::system(errno));
    files::Fd fd(raw);
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(CacheError::system(errno));
    // A failed close can be the first report of a lost write on some file systems.
    if (::close(fd.release()) != 0) return fail(CacheError::system(errno));
    return Unit{};
}

}  // namespace

std::string CacheError::text() const {
    switch (kind) {
    case Kind::System:
        return std::strerror(code);
    case Kind::NotRegular:
        return "pas un fichier ordinaire";
    case Kind::TooLarge:
        return "fichier trop volumineux";
    case Kind::NoFileName:
        return "nom de cache absent";
    }
    // Reached only for a kind value outside the four enumerators, since each case returns.
    trelm_panic("erreur de cache inconnue");
}

FileTime file_time_from(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr FileTime max = std::numeric_limits<FileTime>::max();
    constexpr FileTime min = std::numeric_limits<FileTime>::min();
    // The extra second keeps room for nanoseconds / 100 (at most 9,999,999 ticks): max / 10^7 is
    // 922337203685, so max_seconds is 910692730084, and (910692730084 + 11644473600) × 10^7 +
    // 9,999,999 is 9223372036849999999, still below the int64 maximum.
    constexpr std::int64_t max_seconds = max / file_time_ticks_per_second - seconds_from_1601_to_1970 - 1;
    // Integer division truncates toward zero, and the added second keeps the product above min;
    // nanoseconds, which are not negative, only move it further in.
    constexpr std::int64_t min_seconds = min / file_time_ticks_per_second - seconds_from_1601_to_1970 + 1;
    if (seconds > max_seconds) return max;
    if (seconds < min_seconds) return min;
    return (seconds + seconds_from_1601_to_1970) * file_time_ticks_per_second + nanoseconds / 100;
}

FileTime file_time_now() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file_time_from(now.tv_sec, now.tv_nsec);
}

std::optional<std::filesystem::path> media_dir() {
    auto local = local_data_folder();
    // No resolvable local data folder means no cache folder; callers such as lock_cache_folder
    // then get no lock.
    if (!local.ok()) return std::nullopt;
    return local.value() / "trelm" / "medias";
}

std::optional<CacheFolderLock> lock_cache_folder(const std::optional<std::filesystem::path>& media_dir) {
    if (!media_dir) return std::nullopt;
    auto path = *media_dir / ".cache.lock";
    // O_NOFOLLOW makes the open fail when a symbolic link stands at the lock path.
    constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::open(path.c_str(), flags, 0600);
    // The folder (or a parent) is gone, or was never made: make what is missing and try again.
    if (raw < 0 && errno == ENOENT) {
        if (!create_private_folders(*media_dir).ok()) return std::nullopt;
        raw = ::open(path.c_str(), flags, 0600);
    }
    if (raw < 0) return std::nullopt;
    files::Fd fd(raw);
    struct stat info;
    // The lock file must be a regular file; anything else gives no lock.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // flock blocks until every other holder lets go; an interrupted wait is started again, any
    // other error gives no lock.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // The lock lasts as long as the returned object owns the descriptor.
    return CacheFolderLock(std::move(fd));
}

std::string temporary_file_name(std::string_view target_name, std::uint64_t sequence) {
    std::string name(target_name);
    name += '.';
    // The process id keeps names distinct across processes, the sequence within one: target
    // "a.jpg", pid 4321 and sequence 7 give "a.jpg.4321.7.tmp".
    append_decimal(name, static_cast<std::uint64_t>(::getpid()));
    name += '.';
    append_decimal(name, sequence);
    name += ".tmp";
    return name;
}

std::uint64_t peek_write_sequence() { return write_sequence.load(); }

CacheResult<Unit> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    // Taken first, so that failed calls consume numbers too.
    std::uint64_t sequence = write_sequence.fetch_add(1);
    if (!target.has_filename()) return fail(CacheError{CacheError::Kind::NoFileName, 0});
    // The temporary sits in the target's own folder, so the rename stays within one folder and
    // replaces the target in a single step.
    auto temporary = target.parent_path() / temporary_file_name(target.filename().native(), sequence);
    auto written = write_temporary(temporary, bytes);
    if (written.ok() && ::rename(temporary.c_str(), target.c_str()) == 0) return Unit{};
    // errno of the failed rename is taken here, before unlink can overwrite it.
    CacheError error = written.ok() ? CacheError::system(errno) : written.error();
    ::unlink(temporary.c_str());
    return fail(error);
}

std::optional<FileStat> regular_file_stat(const std::filesystem::path& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return stat_of(info);
}

CacheResult<RegularFileRead> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                               AccessTime access) {
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0) {
        // A missing path or a path through a non-folder counts as NotRegular, the same as a wrong
        // file type.
        if (errno == ENOENT || errno == ENOTDIR) return fail(CacheError{CacheError::Kind::NotRegular, errno});
        return fail(CacheError::system(errno));
    }
    if (!S_ISREG(before.st_mode)) return fail(CacheError{CacheError::Kind::NotRegular, 0});
    if (static_cast<std::uint64_t>(before.st_size) > limit) return fail(CacheError{CacheError::Kind::TooLarge, 0});
    // O_NONBLOCK: whatever was swapped in after the lstat, opening it never waits.
    int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return fail(CacheError::system(errno));
    files::Fd fd(raw);
    struct stat info;
    // The descriptor is checked again because the path may have been replaced after the lstat; the
    // size limit is checked again for the same reason.
    if (::fstat(fd.get(), &info) != 0) return fail(CacheError::system(errno));
    if (!S_ISREG(info.st_mode)) return fail(CacheError{CacheError::Kind::NotRegular, 0});
    if (static_cast<std::uint64_t>(info.st_size) > limit) return fail(CacheError{CacheError::Kind::TooLarge, 0});

    RegularFileRead read;
    // One byte past the limit tells a file that grew from one that fits exactly.
    std::uint64_t room = limit + 1;
    // The buffer starts one byte past the stated size, so an unchanged file ends with a read of 0:
    // limit 100 and size 40 give 41 bytes, 40 filled, then end of file.
    read.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(info.st_size) + 1)));
    std::size_t filled = 0;
    while (true) {
        if (filled == read.bytes.size()) {
            if (read.bytes.size() >= room) break;
            // Growth doubles plus 4096 but never passes limit + 1; a file grown from 40 to 150
            // bytes with limit 100 stops at 101 bytes filled and fails below.
            read.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(room, read.bytes.size() * 2 + 4096)));
        }
        ssize_t got = ::read(fd.get(), read.bytes.data() + filled, read.bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(CacheError::system(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) return fail(CacheError{CacheError::Kind::TooLarge, 0});
    read.bytes.resize(filled);
    read.stat = stat_of(info);
    if (access == AccessTime::Refresh) {
        // The first entry sets the access time to now, the second leaves the write time as it is.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_OMIT;
        ::futimens(fd.get(), times);  // a read-only descriptor of our own file may set it
    }
    return read;
}

CacheResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, ListingDetail detail) {
    int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return fail(CacheError::system(errno));
    // On success the DIR owns raw and closedir closes it; only on failure must raw be closed here.
    DIR* dir = ::fdopendir(raw);
    if (dir == nullptr) {
        int error = errno;
        ::close(raw);
        return fail(CacheError::system(error));
    }
    std::vector<FolderEntry> entries;
    int failure = 0;
    while (true) {
        // readdir returns null both at the end and on error; errno cleared first tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry item;
        // Some file systems give DT_UNKNOWN, and those entries fall through to fstatat.
        if (detail == ListingDetail::TypeOnly && entry->d_type != DT_UNKNOWN) {
            item.type = entry->d_type == DT_REG ? EntryType::Regular
                        : entry->d_type == DT_DIR ? EntryType::Directory
                                                  : EntryType::Other;
        } else {
            struct stat info;
            // With AT_SYMLINK_NOFOLLOW a link counts as Other; an entry whose stat fails, such as
            // one removed meanwhile, is skipped.
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            item.type = S_ISREG(info.st_mode)   ? EntryType::Regular
                        : S_ISDIR(info.st_mode) ? EntryType::Directory
                                                : EntryType::Other;
            item.has_stat = true;
            item.stat = stat_of(info);
        }
        item.name = std::string(name);
        entries.push_back(std::move(item));
    }
    ::closedir(dir);
    // On a read error the entries gathered so far are dropped and only the error is returned.
    if (failure != 0) return fail(CacheError::system(failure));
    return entries;
}

CacheResult<Unit> remove_file_at(std::filesystem::path path) {
    {
        // The mutex is held while the fault runs, so a fault that calls set_removal_fault would
        // deadlock; it is released before the real unlink.
        std::lock_guard lock(removal_fault_mutex);
        if (removal_fault) {
            if (int injected = removal_fault(path); injected != 0) return fail(CacheError::system(injected));
        }
    }
    if (::unlink(path.c_str()) != 0) return fail(CacheError::system(errno));
    return Unit{};
}

void set_removal_fault(std::function<int(const std::filesystem::path&)> fault) {
    std::lock_guard lock(removal_fault_mutex);
    // A later remove_file_at sees the new fault, or none once an empty function is set.
    removal_fault = std::move(fault);
}

}  // namespace trelm::platform::cache
