// Inside the achievements subsystem: a stored list column read as its items, or none when the
// column is NULL or its text does not read (both count as absent everywhere).
#pragma once

#include "achievements/achievements.h"

namespace trelm::achievements {

template <typename Item>
std::optional<std::vector<Item>> readable(const std::optional<std::string>& text,
                                          Result<std::vector<Item>, UnreadableList> (*reader)(std::string_view)) {
    if (!text) return std::nullopt;
    auto read = reader(*text);
    if (!read.ok()) return std::nullopt;
    return std::move(read).value();
}

}  // namespace trelm::achievements
