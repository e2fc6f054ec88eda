// Known folders on Linux: the roaming data folder is $XDG_DATA_HOME (default ~/.local/share),
// the local data folder $XDG_CACHE_HOME (default ~/.cache). A relative XDG value is ignored,
// as the XDG rules say. Nothing is created here.
#pragma once

#include <filesystem>
#include <string>

#include "app/result.h"

namespace trelm::platform {

using FolderResult = Result<std::filesystem::path, std::string>;

FolderResult roaming_data_folder();
FolderResult local_data_folder();

}  // namespace trelm::platform
