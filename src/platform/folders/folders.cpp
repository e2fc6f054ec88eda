/*
 * Finds the per-user data folders from XDG environment variables, falling back under HOME, reads
 * the running executable's path from /proc, and creates a folder chain with owner-only
 * permissions. The two folder lookups share one helper that accepts an environment value only when
 * it is an absolute path. create_private_folders walks the path one component at a time, so each
 * ancestor is checked or made before its child.
 */
#include "platform/folders/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trelm::platform {
namespace {

FolderResult xdg_folder(const char* variable, const char* home_relative) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative value falls through to the HOME default, so XDG_DATA_HOME=data
    // gives $HOME/.local/share.
    if (value && value[0] == '/') return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return fail(std::string("HOME n’est pas défini ou n’est pas un chemin absolu"));
    return std::filesystem::path(home) / home_relative;
}

}  // namespace

FolderResult roaming_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

FolderResult local_data_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

std::optional<std::string> running_program() {
    std::array<char, 4096> buffer{};
    // readlink writes no terminating zero, so the string is built from the returned length; one
    // byte of the zero-filled buffer is held back.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

Result<Unit, std::string> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        struct stat info;
        if (stat(partial.c_str(), &info) == 0) {
            // An existing directory is passed over as it is, its mode included; only missing
            // components get 0700.
            if (S_ISDIR(info.st_mode)) continue;
            return fail(partial.string() + " : " + std::strerror(ENOTDIR));
        }
        if (mkdir(partial.c_str(), 0700) == 0) continue;
        int error = errno;
        // Another process may create the same folder between the stat and the mkdir; EEXIST is
        // accepted only when a second stat finds a directory there.
        if (error == EEXIST && stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return fail(partial.string() + " : " + std::strerror(error));
    }
    return Unit{};
}

}  // namespace trelm::platform
