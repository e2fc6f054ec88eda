// The person's files can change at any moment and the person may own every folder above them, so
// each is opened once without following a link, read whole into memory, and that memory is both
// what is checked and what is written into root's own folder for dpkg-deb and apt-get. No shell is
// involved: every program is started with its arguments as they are.
#include "install_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string_view>

#include "app_update/minisign.h"

namespace trelm::install_update {
namespace {

constexpr std::size_t package_limit = 256u * 1024 * 1024;
constexpr std::size_t signature_limit = 4096;

const std::vector<std::string> child_environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                                    "DEBIAN_FRONTEND=noninteractive"};

Outcome refuse(int status, std::string message) { return {status, std::move(message)}; }

// A Debian version that is also a plain token: no spaces, no shell or path characters.
bool readable_version(std::string_view version) {
    if (version.empty() || version.size() > 100 || version[0] < '0' || version[0] > '9') return false;
    for (char c : version) {
        bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '+' || c == '-' || c == '~';
        if (!allowed) return false;
    }
    return true;
}

// The whole file at path, read once; empty when it is not a regular file of at most limit bytes.
std::optional<std::string> read_once(const std::string& path, std::size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= limit) {
        bytes.emplace();
        char buffer[1 << 16];
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || bytes->size() + static_cast<std::size_t>(got) > limit) {
                bytes.reset();
                break;
            }
            if (got == 0) break;
            bytes->append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return bytes;
}

bool write_new(const std::filesystem::path& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    bool flushed = done == bytes.size() && fsync(fd) == 0;
    return close(fd) == 0 && flushed;
}

// A folder of mode 0700 made here for the one copy; the copy and the folder go when dropped.
class CopyFolder {
public:
    explicit CopyFolder(const std::filesystem::path& parent) {
        std::string pattern = (parent / "trelm-update-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~CopyFolder() {
        if (path_.empty()) return;
        unlink(package().c_str());
        rmdir(path_.c_str());
    }
    CopyFolder(const CopyFolder&) = delete;
    CopyFolder& operator=(const CopyFolder&) = delete;
    bool made() const { return !path_.empty(); }
    std::filesystem::path package() const { return path_ / "trelm.deb"; }

private:
    std::filesystem::path path_;
};

// Runs a program with its arguments as they are; answers its exit status, or -1. Its standard
// output is kept in out when given, else both its outputs go to our standard output, so that our
// standard error holds only our own line.
int run(std::vector<std::string> argv, std::string* out) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = child_environment;
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        close(pipe_fds[1]);
        char buffer[512];
        for (;;) {
            ssize_t got = spawned == 0 ? read(pipe_fds[0], buffer, sizeof buffer) : 0;
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (out->size() < 4096) out->append(buffer, static_cast<std::size_t>(got));
        }
        close(pipe_fds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// dpkg-deb prints "Package: …" then "Version: …" for the two fields asked.
bool control_names(const std::string& fields, const std::string& version) {
    return fields == "Package: trelm\nVersion: " + version + "\n";
}

}  // namespace

Outcome install_update(const std::vector<std::string>& args, const Settings& settings) {
    if (args.size() != 3) return refuse(status_usage, "usage : trelm-install-update PAQUET SIGNATURE VERSION");
    const std::string& package_path = args[0];
    const std::string& signature_path = args[1];
    const std::string& version = args[2];
    if (settings.require_root && geteuid() != 0) return refuse(status_usage, "à lancer par pkexec");
    if (package_path.empty() || package_path[0] != '/' || signature_path.empty() || signature_path[0] != '/')
        return refuse(status_usage, "chemins du paquet et de sa signature non absolus");
    if (!readable_version(version)) return refuse(status_usage, "version illisible");

    auto package = read_once(package_path, package_limit);
    if (!package) return refuse(status_unreadable, "paquet illisible : rien n’est installé");
    auto signature = read_once(signature_path, signature_limit);
    if (!signature) return refuse(status_unreadable, "signature illisible : rien n’est installé");
    // The feed's text, as written by Trelm or by hand with a final line ending.
    if (signature->ends_with('\n')) signature->pop_back();

    // The signature is checked from memory; only the package needs a copy, for dpkg-deb and apt-get.
    CopyFolder folder(settings.copies_parent);
    if (!folder.made()) return refuse(status_unreadable, "dossier de copie impossible : rien n’est installé");
    auto copy = folder.package();
    if (!write_new(copy, *package)) return refuse(status_unreadable, "copie du paquet impossible : rien n’est installé");
    if (settings.after_copy) settings.after_copy();

    switch (app_update::check_release_signature(bytes_of(*package), settings.pubkey, *signature, version)) {
    case app_update::SignatureVerdict::Valid:
        break;
    case app_update::SignatureVerdict::Unreadable:
        return refuse(status_signature, "signature illisible : rien n’est installé");
    case app_update::SignatureVerdict::NotTheKey:
        return refuse(status_signature, "le paquet n’est pas signé par la clé de Trelm : rien n’est installé");
    case app_update::SignatureVerdict::OtherVersion:
        return refuse(status_signature, "la signature ne nomme pas la version " + version + " : rien n’est installé");
    }
    std::string fields;
    if (run({settings.dpkg_deb, "--field", copy.string(), "Package", "Version"}, &fields) != 0 ||
        !control_names(fields, version))
        return refuse(status_not_trelm, "ce n’est pas Trelm " + version + " : rien n’est installé");

    // --no-remove: a package that would take another one away is refused whole. An automatic
    // upgrade holding dpkg's lock is waited for rather than failed on.
    std::vector<std::string> apt = settings.apt_get;
    for (const char* arg : {"install", "--no-remove", "-y", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300"})
        apt.emplace_back(arg);
    apt.push_back(copy.string());
    if (run(apt, nullptr) != 0) return refuse(status_apt, "apt-get n’a pas installé le paquet");
    return {};
}

}  // namespace trelm::install_update
