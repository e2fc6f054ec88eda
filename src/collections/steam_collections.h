// The mirror of the Steam client's own collections: the reader of its collections file
// (userdata/<account>/config/cloudstorage/cloud-storage-namespace-1.json) and the refresh that
// stores what it holds as collections of origin `steam`. The file belongs to the Steam client
// and is outside input; nothing of a refused file is kept, and the stored collections stay as
// they were whenever the file is missing, broken or older than the last reading.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::collections {

// ---------------------------------------------------------------------------------------------
// The collections file

inline constexpr std::size_t cloud_file_limit = 16 * 1024 * 1024;
inline constexpr std::size_t cloud_depth_limit = 127;  // the outer array, or a value's object, is 1
inline constexpr std::size_t cloud_element_limit = 50'000;
inline constexpr std::size_t cloud_list_limit = 200'000;
inline constexpr std::size_t cloud_id_limit = 256;          // bytes
inline constexpr std::size_t cloud_name_limit = 1024;       // scalar values
inline constexpr std::size_t cloud_version_limit = 40;      // digits
inline constexpr std::string_view cloud_key_prefix = "user-collections.";

// One collection entry of the file, in file order: live (every field) or deleted (id and
// version only).
struct SteamCollectionEntry {
    std::string id;
    std::string version;  // 1 to 40 ASCII digits, leading zeros kept
    bool deleted = false;
    std::string name;                    // trimmed
    std::vector<std::uint32_t> added;    // ascending, distinct, 1 to 2147483647
    std::vector<std::uint32_t> removed;  // the same
    std::optional<std::string> filter_spec;  // compact, keys in byte order at every depth

    bool dynamic() const { return filter_spec.has_value(); }
    bool operator==(const SteamCollectionEntry&) const = default;
};

// The entries of the file, or nothing when any rule fails; no reason is given.
std::optional<std::vector<SteamCollectionEntry>> read_cloud_collections(std::string_view bytes);

// The order of the numbers two digit texts write, of any length, without converting them.
std::strong_ordering compare_steam_versions(std::string_view a, std::string_view b);

}  // namespace trelm::collections
