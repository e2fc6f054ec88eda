// Known folders on Linux: the roaming data folder is $XDG_DATA_HOME (default ~/.local/share),
// the local data folder $XDG_CACHE_HOME (default ~/.cache). A relative XDG value is ignored,
// as the XDG rules say. Nothing is created here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/result.h"

namespace trelm::platform {

using FolderResult = Result<std::filesystem::path, std::string>;

FolderResult roaming_data_folder();
FolderResult local_data_folder();

// The running program's own file, as /proc/self/exe names it.
std::optional<std::string> running_program();

// Creates the folder and every missing ancestor with mode 0700, as the XDG rules ask for
// folders that hold personal data; folders that already exist are left as they are.
Result<Unit, std::string> create_private_folders(const std::filesystem::path& folder);

}  // namespace trelm::platform
