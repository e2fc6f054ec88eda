/*
 * Maps a command name to its position in the generated list by binary search, which holds only
 * while that list stays sorted.
 */
#include "app/commands.h"

#include <algorithm>

namespace trelm::app {

const std::array<std::string_view, command_count> command_names = {
#include "command_names.inc"
};

std::optional<std::size_t> command_index(std::string_view name) {
    auto found = std::lower_bound(command_names.begin(), command_names.end(), name);
    if (found == command_names.end() || *found != name) return std::nullopt;
    return static_cast<std::size_t>(found - command_names.begin());
}

}  // namespace trelm::app
