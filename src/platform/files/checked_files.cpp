// Guarded folders and files on Linux. Final paths come from /proc/self/fd, so they are read from
// the open descriptor and not from whatever the path names now. A child is reached by openat on
// the parent's descriptor with O_NOFOLLOW; a file is first opened O_PATH (which never blocks and
// never wakes a device), its kind checked, and only a regular file is reopened for reading. The
// held read, made for the many manifests of one folder, opens the name for reading at once,
// without blocking, and judges its kind on what it opened: four system calls a file, not eight.
#include "platform/files/checked_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace trelm::platform::files {
namespace {

// The longest final path accepted, in bytes; a longer one did not fit and is refused.
constexpr std::size_t final_path_capacity = 32768;
constexpr std::size_t read_chunk = 64 * 1024;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// One path component: not empty, no slash, no NUL.
bool is_single_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && !has_nul(name);
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

IoResult<std::string> final_handle_path(int fd) {
    std::string buffer(final_path_capacity, '\0');
    ssize_t length = ::readlink(proc_fd_path(fd).c_str(), buffer.data(), buffer.size());
    if (length < 0) return fail(IoError::system(errno));
    if (static_cast<std::size_t>(length) >= buffer.size()) return fail(IoError::refused());
    buffer.resize(static_cast<std::size_t>(length));
    // Anything but an absolute path (an anonymous inode, a folder outside our mount namespace)
    // cannot be handed back to the system.
    if (buffer.empty() || buffer[0] != '/') return fail(IoError::refused());
    // The kernel marks a removed folder by a suffix; a removed folder is no folder to trust.
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.ends_with(deleted)) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || info.st_nlink == 0) return fail(IoError::refused());
    }
    return buffer;
}

// The components of a path, with empty and "." components dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string join(std::string_view parent, std::string_view name) {
    std::string joined(parent);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        std::uint32_t min;
        std::uint32_t code;
        if ((c & 0xE0) == 0xC0) length = 2, min = 0x80, code = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) length = 3, min = 0x800, code = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) length = 4, min = 0x10000, code = c & 0x07;
        else return false;
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A case-only difference is acceptable only where the parent folder folds case itself.
bool folds_case(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & FS_CASEFOLD_FL) != 0;
}

bool check_descendant(const CheckedDir& parent, std::string_view child_path, std::string_view name) {
    if (paths_equal(child_path, join(parent.path(), name))) return true;
    std::size_t slash = child_path.find_last_of('/');
    if (slash == std::string_view::npos) return false;
    std::string_view last = child_path.substr(slash + 1);
    std::string_view above = child_path.substr(0, slash);
    if (above.empty()) above = "/";
    if (last.empty() || !paths_equal(above, parent.path())) return false;
    if (last == name) return true;
    if (!folds_case(parent.fd())) return false;
    return valid_utf8(last) && valid_utf8(name) && ascii_case_equal(last, name);
}

void hex16(std::string& out, std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Whether two descriptors hold one folder: by the full identity where both have one, else by
// the index identity.
bool same_folder(int held, int fresh) {
    auto a = file_identity(held);
    auto b = file_identity(fresh);
    if (a.ok() && b.ok()) return *a == *b;
    auto c = file_index_identity(held);
    auto d = file_index_identity(fresh);
    return c.ok() && d.ok() && *c == *d;
}

// The content of an open regular file of at most `limit` bytes. At most limit + 1 bytes are
// read: one byte more than allowed proves the file too long, however fast it grows. The first
// read asks for one byte more than the reported size, so a file that still has that size ends
// with it and costs a single read.
IoResult<std::string> read_open_file(int fd, const struct stat& info, std::uint64_t limit) {
    const std::uint64_t reported = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // Refused before reading a byte when the size already says so.
    if (reported > limit) return fail(IoError::too_large());
    const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    std::string bytes;
    std::uint64_t got = 0;
    std::uint64_t want = std::min<std::uint64_t>(reported > 0 ? reported + 1 : read_chunk, cap);
    while (got < cap) {
        want = std::min<std::uint64_t>(want, cap - got);
        bytes.resize(static_cast<std::size_t>(got + want));
        ssize_t n = ::read(fd, bytes.data() + got, static_cast<std::size_t>(want));
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (error == EPIPE) break;
            return fail(IoError::system(error));
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
        if (got == reported && static_cast<std::uint64_t>(n) < want) break;
        want = std::max<std::uint64_t>(read_chunk, got);
    }
    if (got > limit) return fail(IoError::too_large());
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

}  // namespace

std::string IoError::text() const {
    switch (kind) {
    case Kind::System: {
        // The errno name, never the locale's translation of it.
        const char* name = ::strerrorname_np(code);
        return name ? name : "errno " + std::to_string(code);
    }
    case Kind::Refused: return "fichier non autorisé";
    case Kind::TooLarge: return "fichier trop volumineux";
    case Kind::TooManyEntries: return "trop d'entrées";
    }
    trelm_panic("IoError::Kind inconnu");
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool is_absolute_path(std::string_view path) {
    return !path.empty() && path[0] == '/' && !has_nul(path);
}

bool paths_equal(std::string_view a, std::string_view b) {
    bool a_rooted = !a.empty() && a[0] == '/';
    bool b_rooted = !b.empty() && b[0] == '/';
    return a_rooted == b_rooted && components(a) == components(b);
}

bool path_exists(std::string_view path) {
    if (!is_absolute_path(path)) return false;
    struct stat info;
    return ::stat(std::string(path).c_str(), &info) == 0;
}

IoResult<CheckedDir> open_checked_dir(std::string_view path) {
    if (!is_absolute_path(path)) return fail(IoError::refused());
    // The probe follows links: the folder a person or the discovery names may be one.
    std::string canonical;
    {
        Fd probe(::open(std::string(path).c_str(), O_PATH | O_CLOEXEC));
        if (!probe.valid()) return fail(IoError::system(errno));
        canonical = TRY(final_handle_path(probe.get()));
    }
    // From here on, no link is followed: a folder swapped after the probe fails the comparison.
    Fd fd(::open(canonical.c_str(), folder_flags));
    if (!fd.valid()) {
        int error = errno;
        if (error == ELOOP || error == ENOTDIR) return fail(IoError::refused());
        return fail(IoError::system(error));
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return fail(IoError::system(errno));
    if (!S_ISDIR(info.st_mode)) return fail(IoError::refused());
    std::string final_path = TRY(final_handle_path(fd.get()));
    if (!paths_equal(final_path, canonical)) return fail(IoError::refused());
    return CheckedDir(std::move(canonical), std::move(fd));
}

IoResult<CheckedDir> open_checked_subdir(const CheckedDir& parent, std::string_view name) {
    // One folder name; "." and ".." would name the parent or leave it.
    if (!is_single_name(name) || name == "." || name == "..") return fail(IoError::refused());
    if (!verify_checked_handle(parent)) return fail(IoError::refused());
    Fd fd(::openat(parent.fd(), std::string(name).c_str(), folder_flags));
    if (!fd.valid()) {
        int error = errno;
        if (error == ELOOP || error == ENOTDIR) return fail(IoError::refused());
        return fail(IoError::system(error));
    }
    std::string final_path = TRY(final_handle_path(fd.get()));
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return fail(IoError::system(errno));
    if (!S_ISDIR(info.st_mode)) return fail(IoError::refused());
    if (!check_descendant(parent, final_path, name)) return fail(IoError::refused());
    if (!verify_checked_handle(parent)) return fail(IoError::refused());
    return CheckedDir(std::move(final_path), std::move(fd));
}

IoResult<Fd> open_checked_file(const CheckedDir& parent, std::string_view name) {
    if (!is_single_name(name)) return fail(IoError::refused());
    if (!verify_checked_handle(parent)) return fail(IoError::refused());
    // O_PATH opens nothing for reading: a FIFO is not waited on, a device not woken, and with
    // O_NOFOLLOW a link is held as the link itself, which the kind test then refuses.
    Fd path_fd(::openat(parent.fd(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path_fd.valid()) return fail(IoError::system(errno));
    struct stat held;
    if (::fstat(path_fd.get(), &held) != 0) return fail(IoError::system(errno));
    if (!S_ISREG(held.st_mode)) return fail(IoError::refused());
    std::string final_path = TRY(final_handle_path(path_fd.get()));
    if (!check_descendant(parent, final_path, name)) return fail(IoError::refused());
    // Reopening through the descriptor reaches the very inode just checked, whatever the name
    // points at by now.
    Fd fd(::open(proc_fd_path(path_fd.get()).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(IoError::system(errno));
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return fail(IoError::system(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_ino != held.st_ino || opened.st_dev != held.st_dev)
        return fail(IoError::refused());
    if (!verify_checked_handle(parent)) return fail(IoError::refused());
    return fd;
}

IoResult<std::string> read_checked_file(const CheckedDir& parent, std::string_view name,
                                        std::uint64_t limit) {
    Fd fd = TRY(open_checked_file(parent, name));
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return fail(IoError::system(errno));
    return read_open_file(fd.get(), info, limit);
}

IoResult<std::string> read_held_file(const CheckedDir& parent, std::string_view name, std::uint64_t limit) {
    if (!is_single_name(name) || name == "." || name == "..") return fail(IoError::refused());
    // O_NOFOLLOW refuses a link outright, O_NONBLOCK keeps a FIFO from being waited on and
    // O_NOCTTY keeps a terminal from becoming ours; the kind is then judged on what was opened,
    // so a name replaced after the listing is refused for what it has become.
    Fd fd(::openat(parent.fd(), std::string(name).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        int error = errno;
        // ELOOP: a link; ENXIO: a socket.
        if (error == ELOOP || error == ENXIO) return fail(IoError::refused());
        return fail(IoError::system(error));
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return fail(IoError::system(errno));
    if (!S_ISREG(info.st_mode)) return fail(IoError::refused());
    return read_open_file(fd.get(), info, limit);
}

bool verify_checked_handle(const CheckedDir& dir) {
    if (dir.fd() < 0) return false;
    Fd fresh(::open(dir.path().c_str(), folder_flags));
    if (!fresh.valid()) return false;
    auto final_path = final_handle_path(fresh.get());
    if (!final_path.ok() || !paths_equal(*final_path, dir.path())) return false;
    return same_folder(dir.fd(), fresh.get());
}

void close_checked_handle(CheckedDir& dir) { dir.fd_.reset(); }

IoResult<std::string> file_identity(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return fail(IoError::system(errno));
    struct statfs volume;
    if (::fstatfs(fd, &volume) != 0) return fail(IoError::system(errno));
    std::uint64_t fsid = 0;
    static_assert(sizeof(volume.f_fsid) == 8);
    std::memcpy(&fsid, &volume.f_fsid, sizeof fsid);
    // Some file systems report no id; the device number is the next best stable name.
    if (fsid == 0) fsid = static_cast<std::uint64_t>(info.st_dev);
    if (fsid == 0 || info.st_ino == 0) return fail(IoError::refused());
    // The generation tells a new inode from an old one that reused its number.
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
    std::string text;
    text.reserve(49);
    hex16(text, fsid);
    text += ':';
    hex16(text, static_cast<std::uint64_t>(info.st_ino));
    hex16(text, static_cast<std::uint32_t>(generation));
    return text;
}

IoResult<std::string> file_index_identity(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return fail(IoError::system(errno));
    if (info.st_dev == 0 || info.st_ino == 0) return fail(IoError::refused());
    std::string text;
    text.reserve(33);
    hex16(text, static_cast<std::uint64_t>(info.st_dev));
    text += ':';
    hex16(text, static_cast<std::uint64_t>(info.st_ino));
    return text;
}

IoResult<std::vector<std::string>> list_directory(const CheckedDir& dir, std::size_t limit) {
    // A fresh open file description of the held folder: its own read position, same inode.
    Fd fd(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(IoError::system(errno));
    alignas(8) static thread_local std::array<char, 64 * 1024> buffer;
    std::vector<std::string> names;
    // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), then the NUL-ended name.
    constexpr std::size_t name_offset = 19;
    for (;;) {
        ssize_t n = ::getdents64(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::system(errno));
        }
        if (n == 0) break;
        std::size_t offset = 0;
        const std::size_t filled = static_cast<std::size_t>(n);
        while (offset < filled) {
            if (filled - offset < name_offset + 1) return fail(IoError::refused());
            unsigned short record = 0;
            std::memcpy(&record, buffer.data() + offset + 16, sizeof record);
            if (record < name_offset + 1 || record > filled - offset) return fail(IoError::refused());
            const char* name = buffer.data() + offset + name_offset;
            const void* end = std::memchr(name, '\0', record - name_offset);
            if (!end) return fail(IoError::refused());
            std::string_view entry(name, static_cast<const char*>(end) - name);
            offset += record;
            if (entry == "." || entry == "..") continue;
            names.emplace_back(entry);
            if (names.size() > limit) return fail(IoError::too_many_entries());
        }
    }
    return names;
}

}  // namespace trelm::platform::files
