// The 51 command names, generated from command_names.txt: the dispatcher, the access list and
// the page's tests all read that one list.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace trelm::app {

inline constexpr std::size_t command_count = 51;

// In text order.
extern const std::array<std::string_view, command_count> command_names;

// Index of the name in command_names, compared whole and case-sensitively.
std::optional<std::size_t> command_index(std::string_view name);

}  // namespace trelm::app
