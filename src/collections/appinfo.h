// The Steam client's application-info cache (appcache/appinfo.vdf): the store tags of the games
// a caller wants, read without a single request. The file belongs to the Steam client and may be
// hostile: every problem, whatever it is, means "unavailable", with no message and no log line.
// Only reads; takes no lock and holds no store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "local/local.h"

namespace trelm::collections {

inline constexpr std::uint32_t appinfo_marker_v28 = 0x07564428;  // keys inline
inline constexpr std::uint32_t appinfo_marker_v29 = 0x07564429;  // keys as string-table indexes
inline constexpr std::uint64_t appinfo_file_limit = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint32_t appinfo_string_count_limit = 4'000'000;
inline constexpr std::size_t appinfo_string_length_limit = 65'536;
inline constexpr std::uint32_t appinfo_entry_read_limit = 16 * 1024 * 1024;
inline constexpr std::uint64_t appinfo_entry_count_limit = 2'000'000;  // this entry is refused
inline constexpr std::uint32_t appinfo_entry_skipped_bytes = 60;
inline constexpr int appinfo_depth_limit = 32;
inline constexpr std::size_t appinfo_tag_limit = 1000;

struct AppInfoKeyMode {
    enum class Kind : std::uint8_t { Inline, Indexed };
    Kind kind = Kind::Inline;
    // Indexed only: the first string-table position of each name, when the table has it.
    std::optional<std::uint32_t> appinfo;
    std::optional<std::uint32_t> common;
    std::optional<std::uint32_t> store_tags;
};

enum class WalkState : std::uint8_t { Root, InAppInfo, InCommon, InStoreTags, Ignored };

struct TagWalkOutput {
    std::vector<std::uint32_t> tags;  // ascending, distinct, 1 to 4294967295
    bool common_seen = false;
};

// App id to its ascending store tags; a game is here only when its `common` object was read.
using LocalStoreTags = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Walks one object of an application's key-value data from `position`, which it leaves after
// the object's end marker. True when the object ends with its marker and nothing in it makes
// the data unusable. Start it at 0, `Root`, depth 0.
bool read_appinfo_store_tags(std::span<const std::uint8_t> data, std::size_t& position,
                             const AppInfoKeyMode& mode, WalkState state, int depth, TagWalkOutput& output);

// Where the Steam folder is looked for, and a hook run after the entries are read and before
// the file is checked again (for the tests that rewrite it at that moment).
struct AppInfoReading {
    local::SteamEnvironment environment = local::SteamEnvironment::from_process();
    std::function<void()> after_entries;
};

// The store tags of the wanted games from the cache of the configured (or discovered) Steam
// folder, or nothing when the file is unavailable for any reason.
std::optional<LocalStoreTags> load_local_store_tags(const std::optional<std::string>& configured_steam_path,
                                                    std::span<const std::uint32_t> wanted_app_ids,
                                                    const AppInfoReading& reading = {});

}  // namespace trelm::collections
