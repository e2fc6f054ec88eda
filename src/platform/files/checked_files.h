// Guarded read-only access to folders that belong to another program (the Steam client).
// A folder is held as an open descriptor together with its final path; children are opened
// relative to that descriptor, never through a link, and must lie directly under it; a folder
// is re-checked (reopened by path, identity compared) before each child is trusted. Nothing here
// takes a lock or keeps state between calls; every descriptor is close-on-exec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace trelm::platform::files {

// Why a guarded operation failed. The texts are diagnostics for the callers, never shown.
struct IoError {
    enum class Kind : std::uint8_t {
        System,          // errno in `code`
        Refused,         // "fichier non autorisé"
        TooLarge,        // "fichier trop volumineux"
        TooManyEntries,  // "trop d'entrées"
    };
    Kind kind;
    int code = 0;

    static IoError system(int code) { return {Kind::System, code}; }
    static IoError refused() { return {Kind::Refused, 0}; }
    static IoError too_large() { return {Kind::TooLarge, 0}; }
    static IoError too_many_entries() { return {Kind::TooManyEntries, 0}; }

    std::string text() const;
};

template <typename T>
using IoResult = Result<T, IoError>;

// An owned descriptor; closing is the destructor's job.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

class CheckedDir;
IoResult<CheckedDir> open_checked_dir(std::string_view path);
IoResult<CheckedDir> open_checked_subdir(const CheckedDir& parent, std::string_view name);

// A guarded folder: its final path as the kernel reports it for the open descriptor, and the
// descriptor. Move-only; the path never changes while it lives. Only the two opening functions
// make one, so holding a CheckedDir means the checks were made.
class CheckedDir {
public:
    CheckedDir(CheckedDir&&) noexcept = default;
    CheckedDir& operator=(CheckedDir&&) noexcept = default;

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    CheckedDir(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    friend IoResult<CheckedDir> open_checked_dir(std::string_view path);
    friend IoResult<CheckedDir> open_checked_subdir(const CheckedDir& parent, std::string_view name);
    friend void close_checked_handle(CheckedDir& dir);
    std::string path_;
    Fd fd_;
};

// Opens an absolute folder path. The path itself may go through links (Steam's own
// ~/.steam/steam is one); they are resolved once and the final path is what is recorded.
IoResult<CheckedDir> open_checked_dir(std::string_view path);

// Opens one folder name directly under `parent`; a link, a file or anything that resolves
// elsewhere is refused.
IoResult<CheckedDir> open_checked_subdir(const CheckedDir& parent, std::string_view name);

// Opens one regular file directly under `parent` for reading. A link, folder, FIFO, socket or
// device is refused without being opened for reading, so nothing is ever waited on.
IoResult<Fd> open_checked_file(const CheckedDir& parent, std::string_view name);

// The whole content of a regular file of at most `limit` bytes; a longer one (even one growing
// while it is read) is "fichier trop volumineux" and at most limit + 1 bytes are ever read.
IoResult<std::string> read_checked_file(const CheckedDir& parent, std::string_view name,
                                        std::uint64_t limit);

// The same read for a caller that reads many files of one folder in a row and verifies the
// folder itself, once before the first read and once after the last, dropping every read in
// between when the second check fails. The file is opened relative to the held descriptor, so it
// lies directly in the held folder whatever its path names meanwhile; a link, folder, FIFO or
// socket is refused and nothing is waited on. A device node, which only a privileged user can
// make, is opened without blocking before its kind refuses it.
IoResult<std::string> read_held_file(const CheckedDir& parent, std::string_view name, std::uint64_t limit);

// True when the recorded path still names the very folder that `dir` holds.
bool verify_checked_handle(const CheckedDir& dir);

// Closes the descriptor early; dropping the CheckedDir does the same.
void close_checked_handle(CheckedDir& dir);

// Identity of an open file or folder that survives reboots and renames and differs for a new
// folder at the same path: the file-system id (the device number where the file system has
// none), a colon, then the inode number and its generation (0 where the file system keeps none),
// each 16 lower-case hex digits: 49 characters.
IoResult<std::string> file_identity(int fd);

// The fallback identity: the device number and the inode number, 16 hex digits each with a
// colon between: 33 characters.
IoResult<std::string> file_index_identity(int fd);

// The entry names of the held folder (not of whatever its path names now), "." and ".." left
// out, in the order the file system gives them; more than `limit` names is "trop d'entrées".
IoResult<std::vector<std::string>> list_directory(const CheckedDir& dir, std::size_t limit);

// Whether anything exists at an absolute path, links followed (the discovery's "it exists").
bool path_exists(std::string_view path);

// Absolute POSIX path: starts with a slash and holds no NUL.
bool is_absolute_path(std::string_view path);

// Component-wise path equality: repeated and trailing slashes and "." components make no
// difference; every name is compared byte for byte.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace trelm::platform::files
