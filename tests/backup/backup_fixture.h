// Records for the backup tests: an empty one and one that uses every part of the format and
// passes every rule.
#pragma once

#include "backup/backup.h"

namespace trelm::testing {

inline constexpr const char* backup_steam_id = "76561197960265729";

inline backup::Backup empty_backup() {
    backup::Backup b;
    b.format = "trelm-personal-backup";
    b.version = 1;
    b.steam_id = backup_steam_id;
    return b;
}

// Readings: 0 reference, 1 measured, 2 failed, 3 measured, 4 marker. Game 10 has a baseline on
// reading 3 and two touching intervals; game 20 has an unknown interval and a floor.
inline backup::Backup full_backup() {
    backup::Backup b = empty_backup();
    b.tracking_enabled_since = "2024-05-01T09:00:00Z";
    b.favorites = {10, 0, 20};
    b.collections = {{"Soirée \"coop\"", {10, 30}}, {"Soirée \"coop\"", {10, 30}}, {"Vide", {}}};
    b.readings = {{"2024-05-01T09:59:00Z", "2024-05-01T10:00:00Z", "reference", "steam-web-api"},
                  {"2024-05-01T10:59:00Z", "2024-05-01T11:00:00Z", "measured", "steam-web-api"},
                  {"2024-05-01T11:59:00Z", "2024-05-01T12:00:00Z", "failed", "steam-web-api"},
                  {"2024-05-01T12:59:00Z", "2024-05-01T13:00:00Z", "measured", "steam-web-api"},
                  {std::nullopt, "2024-05-01T14:00:00Z", "account_left", "trelm"}};
    b.baselines = {{10, 100, 3, false}};
    b.intervals = {
        {10, 0, 1, "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", 30, "steam-web-api", "continuous", std::nullopt},
        {10, 1, 3, "2024-05-01T11:00:00Z", "2024-05-01T13:00:00Z", 20, "steam-web-api", "interrupted",
         "failed_reading"},
        {20, 0, 3, "2024-05-01T10:00:00Z", "2024-05-01T13:00:00Z", std::nullopt, "steam-web-api", "unknown",
         "counter_decreased"}};
    b.resume_floors = {{20, 50}};
    return b;
}

}  // namespace trelm::testing
