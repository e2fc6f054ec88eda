// The verified package on disk and the checks that it is a Debian package of Trelm. The files are
// made O_EXCL | O_NOFOLLOW in a folder of our own, so no link or earlier file can stand in for
// them. Nothing is mapped back: a shared mapping shows whatever another writer puts in the file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/updater/updater.h"

// The process's environment, handed unchanged to dpkg-deb by posix_spawn in deb_package_name.
extern char** environ;

namespace trelm::platform {
namespace {

// Reads errno when called, so it must come straight after the failing call; deb_package_name first
// copies posix_spawn's returned code into errno for this reason.
std::string system_error(std::string_view what) { return std::string(what) + " : " + std::strerror(errno); }

// write may take fewer bytes than asked, so the span is advanced by the count written and the rest
// is sent again. For example, 10000 bytes written as 8192 then 1808 takes two passes. EINTR
// retries, and an empty span returns without calling write.
Result<Unit, std::string> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(system_error("écriture du paquet"));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return Unit{};
}

// O_EXCL fails if anything already has this name, and O_NOFOLLOW refuses a link in the last
// component. The descriptor is closed on success and on failure; a half-written file is removed by
// the PackageFile destructor.
Result<Unit, std::string> write_new(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_error("création du paquet"));
    auto written = write_all(fd, bytes);
    ::close(fd);
    return written;
}

}  // namespace

Result<PackageFile, std::string> PackageFile::write(const std::filesystem::path& parent,
                                                    std::span<const unsigned char> bytes, std::string_view signature) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail("dossier " + parent.string() + " : " + error.message());
    // mkdtemp rewrites the six X's in place, so after the call pattern holds the name of the
    // folder it created.
    std::string pattern = (parent / "update-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return fail(system_error("dossier temporaire"));  // mode 0700
    // The paths are set before either write, so when a TRY below returns early, the destructor of
    // file unlinks whatever was made and removes the folder.
    PackageFile file;
    file.folder_ = pattern;
    file.path_ = file.folder_ / "trelm.deb";
    file.signature_path_ = file.folder_ / "trelm.deb.minisig";
    TRY(write_new(file.path_, bytes));
    // Only the signature's own bytes are written, with no terminating NUL.
    TRY(write_new(file.signature_path_, {reinterpret_cast<const unsigned char*>(signature.data()), signature.size()}));
    // Copying is deleted, so this moves; the moved-from object is left with an empty folder_ and
    // its destructor removes nothing.
    return file;
}

// Clearing other's paths leaves one owner, so the files are deleted once, by the surviving object.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      signature_path_(std::move(other.signature_path_)),
      keep_(other.keep_) {
    other.folder_.clear();
    other.path_.clear();
    other.signature_path_.clear();
}

// The files are unlinked before rmdir because rmdir only removes an empty folder. An empty folder_
// marks a moved-from object.
PackageFile::~PackageFile() {
    if (keep_ || folder_.empty()) return;
    ::unlink(path_.c_str());
    ::unlink(signature_path_.c_str());
    ::rmdir(folder_.c_str());
}

// Needs 8 + 60 = 68 bytes: the magic, then one 60-byte ar header. Only the name and the closing
// "`\n" are checked; the size fields are not.
bool looks_like_deb(std::span<const unsigned char> bytes) {
    constexpr std::string_view magic = "!<arch>\n";
    // The first member's header: a 16-byte name, then size fields, then "`\n".
    if (bytes.size() < magic.size() + 60) return false;
    std::string_view head(reinterpret_cast<const char*>(bytes.data()), magic.size() + 60);
    if (!head.starts_with(magic)) return false;
    std::string_view name = head.substr(magic.size(), 16);
    // "`\n" sits at bytes 66 and 67 of the data: offset 58 of the header, after the 8-byte magic.
    if (head.substr(magic.size() + 58, 2) != "`\n") return false;
    // The 16-byte name is space-padded, with or without a "/" after it.
    return name == "debian-binary   " || name == "debian-binary/  ";
}

// dpkg-deb runs from its absolute path, with no shell. Its stdin and stderr go to /dev/null, and
// its stdout goes to the pipe.
Result<std::string, std::string> deb_package_name(const std::filesystem::path& path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(system_error("tube vers dpkg-deb"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "/usr/bin/dpkg-deb";
    std::string field_option = "--field";
    std::string file = path.string();
    std::string field = "Package";
    char* argv[] = {program.data(), field_option.data(), file.data(), field.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        // posix_spawn returns its error instead of setting errno.
        errno = spawned;
        return fail(system_error("dpkg-deb"));
    }
    // A package name is short; anything past this is not one.
    std::string output;
    char buffer[512];
    // The pipe is read to the end so the child never blocks on a full pipe. The size check comes
    // before each append, so output can reach 4095 + 512 = 4607 bytes.
    for (;;) {
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal or a non-zero exit counts as a refusal, and whatever was printed is
    // dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(std::string("dpkg-deb a refusé le fichier"));
    // One trailing newline is removed: "trelm\n" becomes "trelm".
    if (output.ends_with('\n')) output.pop_back();
    return output;
}

}  // namespace trelm::platform
