#include "platform/folders/folders.h"

#include <cstdlib>

namespace trelm::platform {
namespace {

FolderResult xdg_folder(const char* variable, const char* home_relative) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return fail(std::string("HOME n’est pas défini ou n’est pas un chemin absolu"));
    return std::filesystem::path(home) / home_relative;
}

}  // namespace

FolderResult roaming_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

FolderResult local_data_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

}  // namespace trelm::platform
