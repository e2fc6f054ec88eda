// The backup file's writing: the chosen name receives the complete, flushed file at once or is
// never created, and an existing file is never replaced. The text goes into a new temporary
// file of the same folder, is flushed, then gets the chosen name by a rename that refuses to
// replace (or, where the file system has no such rename, a hard link, which never replaces
// either); the folder is flushed last so that the name survives a power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "backup/backup.h"

namespace trelm::backup {
namespace {

CommandError write_failure(std::string_view message) {
    return CommandError{app::ErrorKind::BackupWrite, std::string(message)};
}

CommandError error_for(int error) {
    return write_failure(error == EEXIST ? messages::file_exists : messages::not_saved);
}

// One counter for the process, so that no temporary name is tried twice in one run, even by
// two writes at once.
std::atomic<std::uint64_t> temporary_counter{0};

std::string_view file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool acceptable_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.empty() || path.front() != '/') return false;
    std::string_view name = file_name_of(path);
    if (name.empty() || name == "." || name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return ascii_equal_ignoring_case(name.substr(dot + 1), "json");
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // Kept under the limit a single write may move on Linux.
        std::size_t chunk = std::min<std::size_t>(text.size(), 1u << 30);
        ssize_t written = ::write(fd, text.data(), chunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;  // a write that accepts nothing
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The file is complete under its name already; a folder that cannot be flushed (some
    // network file systems) changes nothing the person can act on.
    ::fsync(fd);
    ::close(fd);
}

int system_rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int system_link(const char* from, const char* to) { return ::link(from, to); }

}  // namespace

const FileMoves& system_file_moves() {
    static const FileMoves moves{system_rename_no_replace, system_link};
    return moves;
}

CommandResult<Unit> write_backup_file(const std::string& path, std::string_view text, const FileMoves& moves) {
    if (!acceptable_path(path)) return fail(write_failure(messages::not_saved));
    std::string folder = path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder + (folder == "/" ? "" : "/") + ".trelm-sauvegarde-" + std::to_string(::getpid()) + "-" +
                    std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
        // A saved document like any other: 0666 before the person's umask.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(write_failure(messages::not_saved));
    }
    if (fd < 0) return fail(write_failure(messages::not_saved));

    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error_for(error));
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(error_for(error));
    }

    int error = 0;
    bool linked = false;
    if (moves.rename_no_replace(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            // A file system without a rename that refuses to replace.
            linked = true;
            error = moves.link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
        }
    }
    // After a successful rename the temporary name may already belong to someone else's new
    // file: it is removed only when it is still ours.
    if (error != 0 || linked) ::unlink(temporary.c_str());
    if (error != 0) return fail(error_for(error));
    sync_folder(folder);
    return Unit{};
}

}  // namespace trelm::backup
