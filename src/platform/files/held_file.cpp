// Pieces of an open file, for the readers that keep their own buffer.
#include "platform/files/held_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace trelm::platform::files {

IoResult<FileStamp> file_stamp(const Fd& fd) {
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return fail(IoError::system(errno));
    // A negative size is refused so that the cast below is exact.
    if (info.st_size < 0) return fail(IoError::refused());
    return FileStamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// Retries on EINTR; a count below `size` does not by itself mean the end of the file.
IoResult<std::size_t> read_some(const Fd& fd, void* into, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd.get(), into, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(IoError::system(errno));
    }
}

IoResult<Unit> seek_from_start(const Fd& fd, std::uint64_t offset) {
    // Refused before the cast, which would otherwise turn an offset above the off_t maximum
    // negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(IoError::refused());
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(IoError::system(errno));
    return Unit{};
}

// Same bound as above, but the distance is added to the current position, not to the start.
IoResult<Unit> seek_forward(const Fd& fd, std::uint64_t distance) {
    if (distance > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(IoError::refused());
    if (::lseek(fd.get(), static_cast<off_t>(distance), SEEK_CUR) < 0) return fail(IoError::system(errno));
    return Unit{};
}

}  // namespace trelm::platform::files
