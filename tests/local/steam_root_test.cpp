// Steam folder discovery in a fixture HOME: every place the Linux client uses, in order, the
// chosen folder alone when there is one, and final paths whatever the spelling.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "local/local.h"
#include "test_folders.h"

namespace {

using namespace trelm::local;
using trelm::app::ErrorKind;
using trelm::testing::make_steam_folder;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;

// Builds a registry.vdf text that nests Registry, then the hive, Software, Valve and Steam, ending
// in one quoted value and path pair. Adding two results together gives a file with two top-level
// "Registry" blocks.
std::string registry(std::string_view hive, std::string_view value, std::string_view path) {
    return "\"Registry\"\n{\n\t\"" + std::string(hive) + "\"\n\t{\n\t\t\"Software\"\n\t\t{\n"
           "\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"" + std::string(value) +
           "\"\t\t\"" + std::string(path) + "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

// HOME is the temporary folder. The XDG data home stays unset unless with_xdg is true, in which
// case it points at home/xdg, an empty folder that no test fills.
SteamEnvironment environment(const TempFolder& home, bool with_xdg = false) {
    SteamEnvironment env{home.path().string(), std::nullopt};
    if (with_xdg) env.xdg_data_home = home / "xdg";
    return env;
}

// No registry.vdf exists yet, so only the six fixed places are expected, in the order the client
// uses them.
TEST(SteamRoot, CandidatesInOrder) {
    TempFolder home;
    const std::string h = home.path().string();
    EXPECT_EQ(steam_root_candidates(environment(home)),
              (std::vector<std::string>{h + "/.steam/steam", h + "/.steam/root",
                                        h + "/.local/share/Steam", h + "/.steam/debian-installation",
                                        h + "/.var/app/com.valvesoftware.Steam/.local/share/Steam",
                                        h + "/snap/steam/common/.local/share/Steam"}));
    // Index 2 is the data-home slot. A set XDG data home replaces .local/share/Steam with
    // <xdg>/Steam there.
    EXPECT_EQ(steam_root_candidates(environment(home, true))[2], h + "/xdg/Steam");
    // The file holds an HKCU SteamPath and also an HKLM InstallPath, spread over two separate
    // "Registry" blocks.
    write_file(home.path() / ".steam/registry.vdf",
               registry("HKCU", "SteamPath", "/opt/steam") + registry("HKLM", "InstallPath", "/x"));
    // Two "Registry" blocks: a repeated key is no answer at all.
    EXPECT_EQ(steam_root_candidates(environment(home)).size(), 6u);
    // With neither HOME nor an XDG data home there is nowhere to look, so the list is empty rather
    // than an error.
    EXPECT_TRUE(steam_root_candidates({std::nullopt, std::nullopt}).empty());
}

// Each case builds only one Steam folder in a fresh HOME, so success proves that kind of place is
// searched. The last two folders lie outside the fixed list and are reachable only through
// registry.vdf, once with a lower-case hive and value name.
TEST(SteamRoot, FindsEachCandidateKind) {
    struct Case {
        std::string folder;  // under HOME
        bool with_xdg;
        std::string registry_file;  // ~/.steam/registry.vdf, may name "@" for the folder
    };
    const std::vector<Case> cases = {
        {".steam/steam", false, ""},
        {".steam/root", false, ""},
        {".local/share/Steam", false, ""},
        {"xdg/Steam", true, ""},
        {".steam/debian-installation", false, ""},
        {".var/app/com.valvesoftware.Steam/.local/share/Steam", false, ""},
        {"snap/steam/common/.local/share/Steam", false, ""},
        {"games/SteamHKCU", false, registry("HKCU", "SteamPath", "@")},
        {"games/SteamHKLM", false, registry("hklm", "installpath", "@")},
    };
    for (const Case& c : cases) {
        TempFolder home;
        const fs::path root = home.path() / c.folder;
        make_steam_folder(root);
        if (!c.registry_file.empty()) {
            std::string text = c.registry_file;
            // Every registry case contains exactly one "@", so find never returns npos here.
            text.replace(text.find('@'), 1, root.string());
            write_file(home.path() / ".steam/registry.vdf", text);
        }
        // No configured folder is given, so automatic discovery runs over the candidates.
        auto found = find_steam_root(std::nullopt, environment(home, c.with_xdg));
        ASSERT_TRUE(found.ok()) << c.folder;
        EXPECT_EQ(*found, root.string()) << c.folder;
    }
}

// Both ~/.steam links lead to one real folder. Discovery must report its final path, and the
// listing must name it once, ahead of the separate snap folder, which comes later in candidate
// order.
TEST(SteamRoot, OneFolderCountsOnceByFinalPath) {
    TempFolder home;
    const fs::path real = home.path() / ".local/share/Steam";
    make_steam_folder(real);
    // The client's own links: ~/.steam/steam and ~/.steam/root both lead to the real folder.
    fs::create_directories(home.path() / ".steam");
    fs::create_directory_symlink(real, home.path() / ".steam/steam");
    fs::create_directory_symlink(real, home.path() / ".steam/root");
    make_steam_folder(home.path() / "snap/steam/common/.local/share/Steam");

    auto found = find_steam_root(std::nullopt, environment(home));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, real.string());
    // list_steam_roots keeps every usable folder rather than stopping at the first, and each
    // appears under its final path.
    EXPECT_EQ(list_steam_roots(environment(home)),
              (std::vector<std::string>{real.string(),
                                        (home.path() / "snap/steam/common/.local/share/Steam").string()}));
}

TEST(SteamRoot, AutomaticFailures) {
    {
        TempFolder home;
        auto found = find_steam_root(std::nullopt, environment(home));
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().kind, ErrorKind::SteamNotFound);
        EXPECT_EQ(found.error().message, messages::steam_not_found);
    }
    {
        // A Steam folder whose library list is missing: it exists, so it is no "not found".
        TempFolder home;
        // steamapps exists but holds no libraryfolders.vdf.
        fs::create_directories(home.path() / ".steam/debian-installation/steamapps");
        auto found = find_steam_root(std::nullopt, environment(home));
        ASSERT_FALSE(found.ok());
        // An existing but unusable folder gets its own kind and message, distinct from
        // SteamNotFound.
        EXPECT_EQ(found.error().kind, ErrorKind::SteamLocalUnavailable);
        EXPECT_EQ(found.error().message, messages::steam_local_unavailable);
    }
    {
        // The first candidate unusable, a later one good: the later one wins.
        TempFolder home;
        // An unterminated brace makes the first candidate's list unreadable. Discovery must skip
        // it and go on rather than fail.
        write_file(home.path() / ".steam/steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" {");
        make_steam_folder(home.path() / ".steam/debian-installation");
        auto found = find_steam_root(std::nullopt, environment(home));
        ASSERT_TRUE(found.ok());
        // Uses TempFolder's operator/, which returns a string, so the comparison is string against
        // string.
        EXPECT_EQ(*found, home / ".steam/debian-installation");
    }
    {
        // XDG_DATA_HOME moves the data folder: ~/.local/share/Steam is then not looked at.
        TempFolder home;
        make_steam_folder(home.path() / ".local/share/Steam");
        // With with_xdg, the data slot points at the empty home/xdg, so the filled
        // ~/.local/share/Steam is never reached.
        auto found = find_steam_root(std::nullopt, environment(home, true));
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().kind, ErrorKind::SteamNotFound);
    }
}

// A configured folder is judged on its own. The working automatic folder must never rescue a bad
// choice, as the "missing" case shows.
TEST(SteamRoot, ConfiguredFolderAlone) {
    TempFolder home;
    const fs::path automatic = home.path() / ".steam/debian-installation";
    make_steam_folder(automatic);
    const fs::path chosen = home.path() / "Jeux/Steam";
    make_steam_folder(chosen);
    // lien is a directory symlink to the chosen folder; its case expects the chosen folder's final
    // path back.
    fs::create_directory_symlink(chosen, home.path() / "lien");
    fs::create_directories(home.path() / "empty");
    fs::create_directories(home.path() / "linked");
    // Here only steamapps is a link, and that case expects refusal, unlike a link to the whole
    // folder.
    fs::create_directory_symlink(chosen / "steamapps", home.path() / "linked/steamapps");
    write_file(home.path() / "file", "x");
    // This list parses but names no library, so the folder is still refused.
    write_file(home.path() / "bad/steamapps/libraryfolders.vdf", "\"libraryfolders\" { }");
    fs::create_directories(home.path() / "fifo/steamapps");
    // ASSERT ensures the FIFO really exists, so the FIFO case cannot pass merely because the path
    // is missing.
    ASSERT_EQ(::mkfifo((home.path() / "fifo/steamapps/libraryfolders.vdf").c_str(), 0644), 0);
    fs::create_directories(home.path() / "linkedlist/steamapps");
    // The list file itself is a symlink to a valid list, and it must still be refused.
    fs::create_symlink(chosen / "steamapps/libraryfolders.vdf",
                       home.path() / "linkedlist/steamapps/libraryfolders.vdf");
    fs::create_directories(home.path() / "big/steamapps");
    // 16 × 1024 × 1024 + 1 = 16,777,217 bytes, one byte over the 16 MiB the "big" case names.
    write_file(home.path() / "big/steamapps/libraryfolders.vdf", std::string(16 * 1024 * 1024 + 1, ' '));

    struct Case {
        std::string configured;
        std::optional<std::string> found;  // else the kind below
        ErrorKind kind;
        const char* why;
    };
    // A relative path gives SteamNotFound, not SteamLocalUnavailable. The doubled slash, "." and
    // trailing slash in the third case still resolve to chosen.
    const std::vector<Case> cases = {
        {chosen.string(), chosen.string(), {}, "a real folder"},
        {home / "lien", chosen.string(), {}, "a link to one: its final path"},
        {home.path().string() + "//Jeux/./Steam/", chosen.string(), {}, "another spelling"},
        {home / "missing", std::nullopt, ErrorKind::SteamNotFound, "missing, though automatic works"},
        {"Jeux/Steam", std::nullopt, ErrorKind::SteamNotFound, "relative"},
        {home / "empty", std::nullopt, ErrorKind::SteamLocalUnavailable, "no steamapps"},
        {home / "linked", std::nullopt, ErrorKind::SteamLocalUnavailable, "a linked steamapps"},
        {home / "file", std::nullopt, ErrorKind::SteamLocalUnavailable, "a file"},
        {home / "bad", std::nullopt, ErrorKind::SteamLocalUnavailable, "list without a library"},
        {home / "big", std::nullopt, ErrorKind::SteamLocalUnavailable, "list over 16 MiB"},
        {home / "fifo", std::nullopt, ErrorKind::SteamLocalUnavailable, "list is a FIFO"},
        {home / "linkedlist", std::nullopt, ErrorKind::SteamLocalUnavailable, "list is a link"},
    };
    for (const Case& c : cases) {
        auto found = find_steam_root(c.configured, environment(home));
        ASSERT_EQ(found.ok(), c.found.has_value()) << c.why;
        if (found.ok()) { EXPECT_EQ(*found, *c.found) << c.why; }
        else { EXPECT_EQ(found.error().kind, c.kind) << c.why; }
        // probe_steam_root must agree with find_steam_root, giving the final path on success and
        // nullopt otherwise, with no error kind.
        EXPECT_EQ(probe_steam_root(c.configured), c.found) << c.why;
    }
}

// Every case overwrites the same registry.vdf, and each one asks for HKCU/SteamPath.
TEST(SteamRoot, RegistryValues) {
    TempFolder home;
    const fs::path custom = home.path() / "custom";
    make_steam_folder(custom);
    struct Case {
        std::string file;
        std::optional<std::string> value;
        const char* why;
    };
    const std::vector<Case> cases = {
        {registry("HKCU", "SteamPath", custom.string()), custom.string(), "plain"},
        {registry("hkcu", "steampath", custom.string()), custom.string(), "any letter case"},
        {registry("HKCU", "SteamPath", "custom"), std::nullopt, "relative"},
        {registry("HKCU", "SteamPath", ""), std::nullopt, "empty"},
        {registry("HKCU", "SourceModInstallPath", custom.string()), std::nullopt, "another value"},
        {"\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"/a\" "
         "\"SteamPath\" \"/b\" } } } } }", std::nullopt, "repeated value"},
        {"\"Registry\" {", std::nullopt, "not KeyValues"},
    };
    for (const Case& c : cases) {
        write_file(home.path() / ".steam/registry.vdf", c.file);
        // Hive and value names match in any letter case. A relative or empty path, a repeated
        // value, another value name or unparsable text all give nullopt.
        EXPECT_EQ(read_registry_path(environment(home), "HKCU", "SteamPath"), c.value) << c.why;
    }
}

}  // namespace
