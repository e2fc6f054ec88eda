// Finding the Steam folder: the one the person chose, or the first usable place where the Linux
// Steam client lives. Nothing is kept between calls: the environment and ~/.steam/registry.vdf
// are read afresh every time. The result is always a final path, never the spelling given.
#include <cstdlib>

#include "local/local.h"
#include "platform/files/checked_files.h"

namespace trelm::local {
namespace files = platform::files;

namespace {

// An unset variable and a relative value both count as absent, so every path built from HOME or
// XDG_DATA_HOME starts at the filesystem root.
std::optional<std::string> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !files::is_absolute_path(value)) return std::nullopt;
    return std::string(value);
}

// One slash is added only when the base lacks one: join("/home/a", ".steam") and join("/home/a/",
// ".steam") both give "/home/a/.steam", and an empty base gives "/.steam".
std::string join(std::string_view base, std::string_view tail) {
    std::string path(base);
    if (path.empty() || path.back() != '/') path += '/';
    path += tail;
    return path;
}

// Usable means the folder opened and steamapps/libraryfolders.vdf was read and parsed; Unusable
// means something exists at the path but fails a step; Missing means nothing is there.
enum class Probe { Usable, Unusable, Missing };

struct ProbeOutcome {
    Probe probe;
    std::string final_path;  // the folder's final path whenever it opened
};

ProbeOutcome probe(std::string_view candidate) {
    // An overlong candidate is never opened, yet it is still tested for existence, so an existing
    // one reports Unusable rather than Missing.
    if (candidate.size() > candidate_path_limit)
        return {files::path_exists(candidate) ? Probe::Unusable : Probe::Missing, {}};
    auto root = files::open_checked_dir(candidate);
    if (!root.ok()) return {files::path_exists(candidate) ? Probe::Unusable : Probe::Missing, {}};
    // The outcome starts as Unusable with the final path already set, so each later failure
    // returns it unchanged; callers read the path only on Usable.
    ProbeOutcome outcome{Probe::Unusable, root->path()};
    auto steamapps = files::open_checked_subdir(*root, "steamapps");
    if (!steamapps.ok()) return outcome;
    auto bytes = files::read_checked_file(*steamapps, "libraryfolders.vdf", library_list_limit);
    if (!bytes.ok() || !parse_library_folders(*bytes)) return outcome;
    outcome.probe = Probe::Usable;
    return outcome;
}

}  // namespace

SteamEnvironment SteamEnvironment::from_process() {
    return {absolute_variable("HOME"), absolute_variable("XDG_DATA_HOME")};
}

std::optional<std::string> read_registry_path(const SteamEnvironment& environment,
                                              std::string_view hive, std::string_view value_name) {
    // Without HOME there is no registry file to read, so both registry candidates drop out.
    if (!environment.home) return std::nullopt;
    auto folder = files::open_checked_dir(join(*environment.home, ".steam"));
    if (!folder.ok()) return std::nullopt;
    auto bytes = files::read_checked_file(*folder, "registry.vdf", registry_file_limit);
    if (!bytes.ok()) return std::nullopt;
    std::optional<VdfList> tree = parse_vdf_text(*bytes, registry_file_limit);
    if (!tree) return std::nullopt;
    const VdfList* level = &*tree;
    // Keys match without regard to ASCII case; a missing key, a duplicated key (Conflict) or a
    // text where a block is needed ends the walk with nothing.
    for (std::string_view key : {std::string_view("Registry"), hive, std::string_view("Software"),
                                 std::string_view("Valve"), std::string_view("Steam")}) {
        KeyLookup found = find_key(*level, key);
        if (found.state != KeyLookup::State::Found || !found.value->is_block()) return std::nullopt;
        level = &found.value->block;
    }
    KeyLookup value = find_key(*level, value_name);
    if (value.state != KeyLookup::State::Found || !value.value->is_text()) return std::nullopt;
    const std::string& path = value.value->text;
    // Only absolute paths within candidate_path_limit are offered, matching the checks that other
    // candidates get.
    if (path.size() > candidate_path_limit || !files::is_absolute_path(path)) return std::nullopt;
    return path;
}

// The list order is the order of preference, since find_steam_root takes the first usable entry;
// duplicates are kept here.
std::vector<std::string> steam_root_candidates(const SteamEnvironment& environment) {
    std::vector<std::string> candidates;
    const std::optional<std::string>& home = environment.home;
    if (home) {
        candidates.push_back(join(*home, ".steam/steam"));
        candidates.push_back(join(*home, ".steam/root"));
    }
    // XDG_DATA_HOME replaces ~/.local/share rather than adding a second candidate; with neither
    // variable set, the list can only hold registry paths, and those also need HOME, so it is
    // empty.
    if (environment.xdg_data_home) candidates.push_back(join(*environment.xdg_data_home, "Steam"));
    else if (home) candidates.push_back(join(*home, ".local/share/Steam"));
    if (home) {
        candidates.push_back(join(*home, ".steam/debian-installation"));
        candidates.push_back(join(*home, ".var/app/com.valvesoftware.Steam/.local/share/Steam"));
        candidates.push_back(join(*home, "snap/steam/common/.local/share/Steam"));
    }
    // The client's own record of where it lives, for installations outside the usual places.
    for (auto [hive, value] : {std::pair{"HKCU", "SteamPath"}, std::pair{"HKLM", "InstallPath"}}) {
        if (auto path = read_registry_path(environment, hive, value)) candidates.push_back(*path);
    }
    return candidates;
}

std::optional<std::string> probe_steam_root(std::string_view candidate) {
    ProbeOutcome outcome = probe(candidate);
    if (outcome.probe != Probe::Usable) return std::nullopt;
    return outcome.final_path;
}

app::CommandResult<std::string> find_steam_root(const std::optional<std::string>& configured,
                                                const SteamEnvironment& environment) {
    const auto not_found = [] {
        return fail(app::CommandError{app::ErrorKind::SteamNotFound, std::string(messages::steam_not_found)});
    };
    const auto unavailable = [] {
        return fail(app::CommandError{app::ErrorKind::SteamLocalUnavailable,
                                      std::string(messages::steam_local_unavailable)});
    };
    // A configured folder is never replaced by discovery: if it fails, its error is returned even
    // when some candidate would be usable.
    if (configured) {
        ProbeOutcome outcome = probe(*configured);
        if (outcome.probe == Probe::Usable) return outcome.final_path;
        return outcome.probe == Probe::Missing ? not_found() : unavailable();
    }
    bool any_exists = false;
    for (const std::string& candidate : steam_root_candidates(environment)) {
        ProbeOutcome outcome = probe(candidate);
        if (outcome.probe == Probe::Usable) return outcome.final_path;
        // One existing but unusable candidate turns the final answer from not found into
        // unavailable, e.g. a broken ~/.steam/steam with no other candidate present.
        if (outcome.probe == Probe::Unusable) any_exists = true;
    }
    return any_exists ? unavailable() : not_found();
}

std::vector<std::string> list_steam_roots(const SteamEnvironment& environment) {
    std::vector<std::string> roots;
    for (const std::string& candidate : steam_root_candidates(environment)) {
        ProbeOutcome outcome = probe(candidate);
        if (outcome.probe != Probe::Usable) continue;
        bool seen = false;
        // Different candidates can resolve to the same folder, so entries are compared by final
        // path with paths_equal; the first occurrence keeps its place in the order.
        for (const std::string& root : roots) seen = seen || files::paths_equal(root, outcome.final_path);
        if (!seen) roots.push_back(std::move(outcome.final_path));
    }
    return roots;
}

}  // namespace trelm::local
