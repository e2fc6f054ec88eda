// Reading a file that the guarded layer opened, in pieces: for a reader that walks a large file
// with its own buffer and skips what it does not need. Only reads and seeks on the descriptor it
// is given; never opens, closes or locks anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files/checked_files.h"

namespace trelm::platform::files {

// What tells one state of a file from a rewrite in place: its size and last-write time, the
// latter to the nanosecond.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

IoResult<FileStamp> file_stamp(const Fd& fd);

// Up to `size` bytes from the current position; 0 only at the end of the file.
IoResult<std::size_t> read_some(const Fd& fd, void* into, std::size_t size);

// The position set from the start of the file, or moved from where it is.
IoResult<Unit> seek_from_start(const Fd& fd, std::uint64_t offset);
IoResult<Unit> seek_forward(const Fd& fd, std::uint64_t distance);

}  // namespace trelm::platform::files
