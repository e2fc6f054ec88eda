// The game achievements subsystem as others see it. So far: the stored achievements summary, the
// short form that earlier versions kept per game in player_game.achievements_json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/result.h"

namespace trelm::achievements {

struct Achievement {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> unlocked_at;  // meant as RFC 3339; checked by its users
};

struct AchievementProgress {
    std::uint32_t unlocked = 0;
    std::uint32_t total = 0;
    std::vector<Achievement> highlights;  // in stored order
};

// Steam knows no achievement for the game.
struct NoAchievements {};

using Achievements = std::variant<AchievementProgress, NoAchievements>;

// Reads one stored summary: an object tagged by "kind", "available" or "none" (the spellings
// "Achievements" and "NoAchievements" of some databases are the same values). The failure text
// says what was wrong, for a diagnostic line. No side effect, no lock.
Result<Achievements, std::string> read_achievements_summary(std::string_view text);

}  // namespace trelm::achievements
