// The library list of a Steam folder (steamapps/libraryfolders.vdf): which folders hold games
// and which app ids each claims. The whole file is refused on any break of its layout; texts
// under unknown keys are the only thing ever skipped.
#include "app/strict_json.h"
#include "local/local.h"

namespace trelm::local {

// Digits are parsed as 64-bit and then checked against the 32-bit range, e.g. "4294967296" gives
// nothing.
std::optional<std::uint32_t> parse_u32_digits(std::string_view text) {
    std::optional<std::uint64_t> value = app::parse_unsigned_digits(text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

namespace {

// Empty text fails, and only the ASCII digits 0 to 9 pass.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A folder needs exactly one "path" that is text. Without "apps" it is kept with apps_present
// false; a conflicting or non-block "apps", a non-numeric key, a value that is not all digits, or
// a repeated app id refuses the folder, and so the whole file.
std::optional<LibraryFolder> read_library(const VdfList& block) {
    LibraryFolder library;
    KeyLookup path = find_key(block, "path");
    if (path.state != KeyLookup::State::Found || !path.value->is_text()) return std::nullopt;
    library.path = path.value->text;
    KeyLookup apps = find_key(block, "apps");
    if (apps.state == KeyLookup::State::Conflict) return std::nullopt;
    if (apps.state == KeyLookup::State::None) return library;
    if (!apps.value->is_block()) return std::nullopt;
    library.apps_present = true;
    for (const VdfPair& app : apps.value->block) {
        std::optional<std::uint32_t> id = parse_u32_digits(app.key);
        if (!id || !app.value.is_text() || !all_digits(app.value.text)) return std::nullopt;
        if (!library.apps.insert(*id).second) return std::nullopt;
    }
    return library;
}

}  // namespace

std::optional<std::vector<LibraryFolder>> parse_library_folders(std::string_view bytes) {
    std::optional<VdfList> tree = parse_vdf_text(bytes, library_list_limit);
    if (!tree) return std::nullopt;
    KeyLookup top = find_key(*tree, "libraryfolders");
    if (top.state != KeyLookup::State::Found || !top.value->is_block()) return std::nullopt;
    std::vector<LibraryFolder> libraries;
    std::set<std::uint32_t> indexes;
    for (const VdfPair& pair : top.value->block) {
        // A key that is not a number is skipped when its value is text, but a block under it
        // refuses the whole file.
        std::optional<std::uint32_t> index = parse_u32_digits(pair.key);
        if (!index) {
            if (pair.value.is_block()) return std::nullopt;
            continue;
        }
        // A repeated folder index refuses the whole file.
        if (!indexes.insert(*index).second) return std::nullopt;
        if (!pair.value.is_block()) return std::nullopt;
        std::optional<LibraryFolder> library = read_library(pair.value.block);
        if (!library) return std::nullopt;
        libraries.push_back(std::move(*library));
        // More than library_count_limit folders refuses the file, and so does a file with none.
        if (libraries.size() > library_count_limit) return std::nullopt;
    }
    if (libraries.empty()) return std::nullopt;
    return libraries;
}

}  // namespace trelm::local
