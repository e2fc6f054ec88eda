// trelm-install-update: the package's install tool, run as root by pkexec with two arguments,
// the path of the downloaded package and its SHA-256. The person's copy can change at any time,
// so it is copied first into a folder only root can enter, and only that copy is checked (its
// SHA-256, then `Package: trelm`) and handed to apt-get. No shell is involved: every program is
// started with its arguments as they are.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

namespace {

constexpr off_t size_limit = 256 * 1024 * 1024;

[[noreturn]] void stop(const char* why, int status) {
    std::fprintf(stderr, "trelm-install-update : %s\n", why);
    std::exit(status);
}

bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Copies the source into target while hashing what was copied.
bool copy_and_hash(int source, int target, std::string& hex) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    off_t total = 0;
    for (;;) {
        ssize_t got = read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        total += got;
        if (total > size_limit) return false;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return false;
            done += put;
        }
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    hex = text;
    return fsync(target) == 0;
}

// Runs a program and answers its exit status (or -1); its output goes to out when given.
int run(std::vector<std::string> argv, const std::vector<std::string>& environment, std::string* out) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = environment;
    std::vector<char*> env;
    for (auto& entry : env_copy) env.push_back(entry.data());
    env.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        close(pipe_fds[1]);
        char buffer[512];
        ssize_t got;
        while (spawned == 0 && ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
            if (got > 0 && out->size() < 4096) out->append(buffer, static_cast<std::size_t>(got));
        close(pipe_fds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) stop("usage : trelm-install-update PAQUET SHA256", 2);
    if (geteuid() != 0) stop("à lancer par pkexec", 2);
    if (sodium_init() < 0) stop("libsodium indisponible", 1);
    std::string source_path = argv[1];
    std::string expected = argv[2];
    if (source_path.empty() || source_path[0] != '/') stop("chemin du paquet non absolu", 2);
    if (!is_sha256_hex(expected)) stop("empreinte SHA-256 illisible", 2);
    umask(077);

    int source = open(source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (source < 0) stop("paquet illisible", 1);
    struct stat info {};
    if (fstat(source, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > size_limit)
        stop("le paquet n’est pas un fichier ordinaire de taille raisonnable", 1);

    char folder[] = "/var/tmp/trelm-update-XXXXXX";  // made 0700, owned by root
    if (!mkdtemp(folder)) stop("dossier temporaire impossible", 1);
    std::string copy_path = std::string(folder) + "/trelm.deb";
    int copy = open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0) {
        rmdir(folder);
        stop("copie impossible", 1);
    }
    std::string actual;
    bool copied = copy_and_hash(source, copy, actual);
    close(copy);
    close(source);
    auto clean = [&] {
        unlink(copy_path.c_str());
        rmdir(folder);
    };
    if (!copied) {
        clean();
        stop("copie du paquet interrompue", 1);
    }
    if (actual != expected) {
        clean();
        stop("le paquet a changé depuis sa vérification : rien n’est installé", 3);
    }
    const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                                  "DEBIAN_FRONTEND=noninteractive"};
    std::string name;
    int field = run({"/usr/bin/dpkg-deb", "--field", copy_path, "Package"}, environment, &name);
    if (field != 0 || name != "trelm\n") {
        clean();
        stop("ce n’est pas un paquet de Trelm : rien n’est installé", 4);
    }
    // An automatic upgrade holding dpkg's lock is waited for rather than failed on.
    int installed = run({"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", "-o",
                         "DPkg::Lock::Timeout=300", copy_path},
                        environment, nullptr);
    clean();
    if (installed != 0) stop("apt-get n’a pas installé le paquet", 5);
    return 0;
}
