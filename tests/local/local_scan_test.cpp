// The local scan on hand-built Steam folders: what each library and manifest fault keeps or
// drops, the final change check, which identities are recognised, and what the store records,
// including that an app becomes uninstalled only after a complete scan.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "local/local.h"
#include "steam/steam.h"
#include "store/store.h"
#include "test_folders.h"

namespace {

using namespace trelm;
using app::ErrorKind;
using local::LibraryScan;
using local::LocalScanStatus;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;

// The Steam ID handed to every scan. It equals the steam_id of account 2, the active account the
// LocalScan fixture inserts.
constexpr const char* steam_id = "76561197960265729";

struct Library {
    std::string path;
    std::string apps;  // the body of its apps block, or "-" for no block
};

// Libraries are numbered 0, 1 and so on in vector order. An apps value of - leaves out the apps
// block entirely.
std::string library_list(const std::vector<Library>& libraries) {
    std::string text = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        text += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].path + "\"\n";
        if (libraries[i].apps != "-") text += "\t\t\"apps\"\n\t\t{\n" + libraries[i].apps + "\t\t}\n";
        text += "\t}\n";
    }
    return text + "}\n";
}

// installdir repeats the name, so describe() shows the same word for name and dir. Flags default
// to 4, and the faults use 1026 for the app still downloading, which the scan reports absent.
std::string manifest(std::uint32_t app_id, std::string_view name, std::int64_t size, std::string_view flags = "4") {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(app_id) + "\"\n\t\"name\"\t\t\"" + std::string(name) +
           "\"\n\t\"StateFlags\"\t\t\"" + std::string(flags) + "\"\n\t\"installdir\"\t\t\"" + std::string(name) +
           "\"\n\t\"SizeOnDisk\"\t\t\"" + std::to_string(size) + "\"\n}\n";
}

// A Steam folder whose own steamapps is library 0 (apps 10, 20) with a second library (30, 40).
struct SteamFolder {
    TempFolder home;
    // home is declared first, so it exists before root and second are computed from its path.
    fs::path root = home.path() / ".local" / "share" / "Steam";
    fs::path second = home.path() / "disque" / "SteamLibrary";

    SteamFolder() {
        add_manifest(root, 10, "Alpha", 1000);
        add_manifest(root, 20, "Beta", 2000);
        add_manifest(second, 30, "Gamma", 3000);
        add_manifest(second, 40, "Delta", 4000);
        fs::create_directories(root / "steamapps" / "common");
        write_list({{root.string(), apps_of({10, 20})}, {second.string(), apps_of({30, 40})}});
    }

    static std::string apps_of(std::initializer_list<int> ids) {
        std::string body;
        for (int id : ids) body += "\t\t\t\"" + std::to_string(id) + "\"\t\t\"1\"\n";
        return body;
    }
    static void add_manifest(const fs::path& library, std::uint32_t app_id, std::string_view name, std::int64_t size) {
        write_file(library / "steamapps" / ("appmanifest_" + std::to_string(app_id) + ".acf"),
                   manifest(app_id, name, size));
    }
    void write_list(const std::vector<Library>& libraries) {
        write_file(root / "steamapps" / "libraryfolders.vdf", library_list(libraries));
    }
    // EXPECT rather than ASSERT because the function returns a value. A failed scan yields an
    // empty LibraryScan, and the calling test then fails on its own checks.
    LibraryScan scan(const std::vector<local::KnownLibrary>& known = {}) const {
        auto scanned = local::scan_libraries(root.string(), known);
        EXPECT_TRUE(scanned.ok());
        return scanned.ok() ? std::move(scanned).value() : LibraryScan{};
    }
};

// The pointer refers into scan.apps and is valid only while that scan lives. It is nullptr when
// the id is absent.
const local::LocalApp* find_app(const LibraryScan& scan, std::uint32_t app_id) {
    for (const auto& app : scan.apps)
        if (app.app_id == app_id) return &app;
    return nullptr;
}

// One line per app: id, installed, size, library, name, install folder name.
std::string describe(const LibraryScan& scan) {
    std::string out;
    for (const auto& app : scan.apps) {
        out += std::to_string(app.app_id) + (app.installed ? " installed" : " absent");
        out += " size=" + (app.size_on_disk ? std::to_string(*app.size_on_disk) : "-");
        out += app.library ? " lib" : " nolib";
        out += " name=" + app.name.value_or("-");
        // Only the last component of the install path is kept, so the temporary folder's location
        // never enters the expected text.
        out += " dir=" + (app.install_path ? fs::path(*app.install_path).filename().string() : "-");
        out += "\n";
    }
    return out;
}

TEST(ScanLibraries, IntactFolderIsComplete) {
    SteamFolder steam;
    LibraryScan scan = steam.scan();
    EXPECT_TRUE(scan.complete);
    EXPECT_EQ(scan.root, steam.root.string());
    EXPECT_EQ(scan.libraries, (std::vector<std::string>{steam.root.string(), steam.second.string()}));
    ASSERT_TRUE(scan.root_identity.has_value());
    EXPECT_NE(scan.library_identity(steam.second.string() + "//"), nullptr) << "keys compare as paths";
    EXPECT_EQ(describe(scan),
              "10 installed size=1000 lib name=Alpha dir=Alpha\n"
              "20 installed size=2000 lib name=Beta dir=Beta\n"
              "30 installed size=3000 lib name=Gamma dir=Gamma\n"
              "40 installed size=4000 lib name=Delta dir=Delta\n");
    // The second library has no common folder, yet the path is still given. It is built from the
    // library path and installdir, not from what exists on disk.
    EXPECT_EQ(*find_app(scan, 30)->install_path, (steam.second / "steamapps" / "common" / "Gamma").string());
}

// Each fault changes the fixture, and the scan must stay a scan that only clears `complete`.
struct Fault {
    const char* why;
    std::function<void(SteamFolder&)> apply;
    std::string expected;  // describe() of the result
};

// Most faults leave the touched apps listed as absent with no details rather than dropping them,
// but a relative library path removes its apps 30 and 40 entirely. Faults in the list leave apps
// installed: a missing apps entry only loses the library, and a library listed twice keeps 30 and
// 40 installed without size, name or folder. A name whose id does not fit 32 bits is not read, yet
// it still makes the scan incomplete.
TEST(ScanLibraries, EachFaultOnlyRemovesWhatItTouches) {
    const std::string intact_second =
        "30 installed size=3000 lib name=Gamma dir=Gamma\n40 installed size=4000 lib name=Delta dir=Delta\n";
    const std::string intact_first =
        "10 installed size=1000 lib name=Alpha dir=Alpha\n20 installed size=2000 lib name=Beta dir=Beta\n";
    const std::vector<Fault> faults = {
        {"manifest over 2 MiB",
         [](SteamFolder& s) {
             write_file(s.root / "steamapps" / "appmanifest_20.acf",
                        manifest(20, "Beta", 2000) + std::string(local::manifest_limit, ' '));
         },
         "10 installed size=1000 lib name=Alpha dir=Alpha\n20 absent size=- nolib name=- dir=-\n" + intact_second},
        {"broken manifest",
         [](SteamFolder& s) { write_file(s.root / "steamapps" / "appmanifest_20.acf", "\"AppState\"\n{\n"); },
         "10 installed size=1000 lib name=Alpha dir=Alpha\n20 absent size=- nolib name=- dir=-\n" + intact_second},
        {"app still downloading",
         [](SteamFolder& s) { write_file(s.root / "steamapps" / "appmanifest_20.acf", manifest(20, "Beta", 2000, "1026")); },
         "10 installed size=1000 lib name=Alpha dir=Alpha\n20 absent size=- nolib name=- dir=-\n" + intact_second},
        {"listed library missing",
         [](SteamFolder& s) { fs::remove_all(s.second); },
         intact_first + "30 absent size=- nolib name=- dir=-\n40 absent size=- nolib name=- dir=-\n"},
        {"library steamapps is a file",
         [](SteamFolder& s) {
             fs::remove_all(s.second / "steamapps");
             write_file(s.second / "steamapps", "");
         },
         intact_first + "30 absent size=- nolib name=- dir=-\n40 absent size=- nolib name=- dir=-\n"},
        {"app not in its library's apps block",
         [](SteamFolder& s) {
             s.write_list({{s.root.string(), SteamFolder::apps_of({10})}, {s.second.string(), SteamFolder::apps_of({30, 40})}});
         },
         "10 installed size=1000 lib name=Alpha dir=Alpha\n20 installed size=2000 nolib name=Beta dir=Beta\n" +
             intact_second},
        {"library without apps block",
         [](SteamFolder& s) { s.write_list({{s.root.string(), SteamFolder::apps_of({10, 20})}, {s.second.string(), "-"}}); },
         intact_first + "30 installed size=3000 nolib name=Gamma dir=Gamma\n40 installed size=4000 nolib name=Delta dir=Delta\n"},
        {"library listed twice",
         [](SteamFolder& s) {
             s.write_list({{s.root.string(), SteamFolder::apps_of({10, 20})},
                           {s.second.string(), SteamFolder::apps_of({30, 40})},
                           {s.second.string() + "/", SteamFolder::apps_of({30, 40})}});
         },
         intact_first + "30 installed size=- nolib name=- dir=-\n40 installed size=- nolib name=- dir=-\n"},
        {"two manifests for one app",
         [](SteamFolder& s) { write_file(s.root / "steamapps" / "appmanifest_010.acf", manifest(10, "Alpha", 1000)); },
         "10 absent size=- nolib name=- dir=-\n20 installed size=2000 lib name=Beta dir=Beta\n" + intact_second},
        {"name that looks like a manifest",
         [](SteamFolder& s) { write_file(s.root / "steamapps" / "appmanifest_4294967296.acf", "x"); },
         intact_first + intact_second},
        {"relative library path",
         [](SteamFolder& s) {
             s.write_list({{s.root.string(), SteamFolder::apps_of({10, 20})}, {"disque/SteamLibrary", SteamFolder::apps_of({30, 40})}});
         },
         intact_first},
        {"FIFO named like a manifest",
         [](SteamFolder& s) {
             fs::remove(s.root / "steamapps" / "appmanifest_20.acf");
             ASSERT_EQ(::mkfifo((s.root / "steamapps" / "appmanifest_20.acf").c_str(), 0600), 0);
         },
         "10 installed size=1000 lib name=Alpha dir=Alpha\n20 absent size=- nolib name=- dir=-\n" + intact_second},
        {"link to a manifest elsewhere",
         [](SteamFolder& s) {
             fs::rename(s.root / "steamapps" / "appmanifest_20.acf", s.home.path() / "ailleurs.acf");
             fs::create_symlink(s.home.path() / "ailleurs.acf", s.root / "steamapps" / "appmanifest_20.acf");
         },
         "10 installed size=1000 lib name=Alpha dir=Alpha\n20 absent size=- nolib name=- dir=-\n" + intact_second},
        {"steamapps of a library is a link",
         [](SteamFolder& s) {
             fs::rename(s.second / "steamapps", s.home.path() / "autre");
             fs::create_directory_symlink(s.home.path() / "autre", s.second / "steamapps");
         },
         intact_first + "30 absent size=- nolib name=- dir=-\n40 absent size=- nolib name=- dir=-\n"},
    };
    // Each fault gets a fresh fixture, so faults never stack.
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.why);
        SteamFolder steam;
        fault.apply(steam);
        LibraryScan scan = steam.scan();
        EXPECT_FALSE(scan.complete);
        EXPECT_EQ(describe(scan), fault.expected);
    }
}

TEST(ScanLibraries, TooManyEntriesClearsComplete) {
    SteamFolder steam;
    // 30,000 names: the first listing fits in 50,000, the second listing of the final check does not.
    fs::path bulk = steam.second / "steamapps";
    for (int i = 0; i < 30'000; ++i) write_file(bulk / ("f" + std::to_string(i)), "");
    LibraryScan scan = steam.scan();
    EXPECT_FALSE(scan.complete);
    EXPECT_TRUE(find_app(scan, 30)->installed) << "the first listing succeeded";
}

TEST(ScanLibraries, PastTenThousandManifestNamesNothingMoreIsRead) {
    SteamFolder steam;
    fs::path names = steam.second / "steamapps";
    // The 9,998 empty names plus 30 and 40 make 10,000 in the second library, and root's two push
    // the total past 10,000. Root is read first and kept; the second library is not.
    for (int i = 0; i < 9'998; ++i) write_file(names / ("appmanifest_" + std::to_string(100'000 + i) + ".acf"), "");
    LibraryScan scan = steam.scan();
    EXPECT_FALSE(scan.complete);
    EXPECT_TRUE(find_app(scan, 10)->installed) << "read before the limit was passed";
    EXPECT_FALSE(find_app(scan, 30)->installed) << "its library brought the count past 10,000";
    // Every manifest name still counts as an app id, even those never read because they came after
    // the limit.
    EXPECT_EQ(scan.app_ids.size(), 4u + 9'998u);
}

TEST(ScanLibraries, RuntimeAppIsMetButNotReturned) {
    SteamFolder steam;
    SteamFolder::add_manifest(steam.root, 228980, "Steamworks", 10);
    steam.write_list({{steam.root.string(), SteamFolder::apps_of({10, 20, 228980})},
                      {steam.second.string(), SteamFolder::apps_of({30, 40})}});
    LibraryScan scan = steam.scan();
    EXPECT_TRUE(scan.complete);
    // App 228980 counts among the ids seen but is left out of the apps, and the scan stays
    // complete.
    EXPECT_EQ(find_app(scan, 228980), nullptr);
    EXPECT_EQ(scan.app_ids.count(228980), 1u);
}

// A fault in the Steam folder itself fails the scan outright rather than giving a partial one. An
// empty list fails because a list without a library is refused.
TEST(ScanLibraries, SteamFolderItselfUnreadableFails) {
    const std::vector<std::pair<const char*, std::function<void(SteamFolder&)>>> cases = {
        {"no steamapps", [](SteamFolder& s) { fs::remove_all(s.root / "steamapps"); }},
        {"no library list", [](SteamFolder& s) { fs::remove(s.root / "steamapps" / "libraryfolders.vdf"); }},
        {"list over 16 MiB",
         [](SteamFolder& s) {
             write_file(s.root / "steamapps" / "libraryfolders.vdf", std::string(local::library_list_limit + 1, ' '));
         }},
        {"list without library", [](SteamFolder& s) { s.write_list({}); }},
    };
    for (const auto& [why, apply] : cases) {
        SCOPED_TRACE(why);
        SteamFolder steam;
        apply(steam);
        EXPECT_FALSE(local::scan_libraries(steam.root.string(), {}).ok());
    }
}

TEST(ScanLibraries, KnownLibrariesKeptByPathOrIdentity) {
    SteamFolder steam;
    // The identity is taken from a first scan, before the library is moved.
    std::string identity = *steam.scan().library_identity(steam.second.string());
    fs::path moved = steam.home.path() / "disque" / "Jeux";
    fs::rename(steam.second, moved);
    steam.write_list({{steam.root.string(), SteamFolder::apps_of({10, 20})}, {moved.string(), SteamFolder::apps_of({30, 40})}});

    // Root is known by path alone, and the old second path by its identity. The moved library is
    // kept under the path the caller knew.
    LibraryScan scan = steam.scan({{steam.root.string(), std::nullopt}, {steam.second.string(), identity}});
    EXPECT_TRUE(scan.complete) << "a moved library is recognised";
    EXPECT_EQ(scan.kept_libraries, (std::vector<std::string>{steam.root.string(), steam.second.string()}));
    ASSERT_NE(scan.library_identity(steam.second.string()), nullptr);
    EXPECT_EQ(*scan.library_identity(steam.second.string()), identity);

    LibraryScan gone = steam.scan({{(steam.home.path() / "nulle-part").string(), std::nullopt}});
    EXPECT_FALSE(gone.complete) << "a known library that no longer exists";
    EXPECT_TRUE(gone.kept_libraries.empty());
}

// Every field of a scan, in a stable order, so two scans compare as texts.
std::string everything(const LibraryScan& scan) {
    std::string out = "root=" + scan.root + " identity=" + scan.root_identity.value_or("-") +
                      " complete=" + (scan.complete ? "yes" : "no") + "\n";
    for (const auto& path : scan.libraries) out += "library " + path + "\n";
    for (const auto& path : scan.kept_libraries) out += "kept " + path + "\n";
    // Identities and ids are sorted so their container order cannot matter, while apps stay in
    // scan order, which must therefore match as well.
    std::vector<std::string> identities;
    for (const auto& [path, identity] : scan.library_identities) identities.push_back(path + "=" + identity);
    std::sort(identities.begin(), identities.end());
    for (const auto& line : identities) out += "identity " + line + "\n";
    std::vector<std::uint32_t> ids(scan.app_ids.begin(), scan.app_ids.end());
    std::sort(ids.begin(), ids.end());
    for (std::uint32_t id : ids) out += std::to_string(id) + ",";
    out += "\n";
    for (const auto& app : scan.apps)
        out += std::to_string(app.app_id) + (app.installed ? " installed" : " absent") + " size=" +
               (app.size_on_disk ? std::to_string(*app.size_on_disk) : "-") + " path=" + app.install_path.value_or("-") +
               " library=" + app.library.value_or("-") + " name=" + app.name.value_or("-") + "\n";
    return out;
}

// Libraries large enough to be read on several threads, with faults mixed in: the answer must be
// the one a single thread gives, also when the byte budget runs out in the middle of a library
// and which manifests still count depends on the order of the reads.
TEST(ScanLibraries, ReadingOnSeveralThreadsGivesTheSingleThreadAnswer) {
    SteamFolder steam;
    std::string root_apps = SteamFolder::apps_of({10, 20});
    std::string second_apps = SteamFolder::apps_of({30, 40});
    std::uintmax_t manifest_bytes = 0;
    // There are 300 manifests, ids 1000 to 1299. Every multiple of 3 goes to the root and the rest
    // go to the second library.
    for (std::uint32_t app_id = 1000; app_id < 1300; ++app_id) {
        const fs::path& library = app_id % 3 == 0 ? steam.root : steam.second;
        std::string text = manifest(app_id, "Jeu" + std::to_string(app_id), app_id);
        if (app_id == 1007) text = "\"AppState\"\n{\n";                             // refused
        if (app_id == 1013) text += std::string(local::manifest_limit, ' ');           // over 2 MiB
        if (app_id == 1042) text = manifest(app_id, "Chargement", app_id, "1026");    // not installed
        if (app_id == 1077) text = manifest(app_id, "CON", app_id);                    // no install folder
        write_file(library / "steamapps" / ("appmanifest_" + std::to_string(app_id) + ".acf"), text);
        // The oversized manifest is left out of manifest_bytes, so the halfway budget counts only
        // files small enough to be read.
        if (app_id != 1013) manifest_bytes += text.size();
        // App 1055 is left out of every apps block, so it loses its library link but keeps its
        // installation.
        if (app_id != 1055) (library == steam.root ? root_apps : second_apps) += SteamFolder::apps_of({int(app_id)});
    }
    // Two files for one app in one library, and one app in both libraries.
    write_file(steam.second / "steamapps" / "appmanifest_01021.acf", manifest(1021, "Double", 1));
    // 1034 already lives in the second library, so this puts one app in both.
    SteamFolder::add_manifest(steam.root, 1034, "Partout", 1);
    steam.write_list({{steam.root.string(), root_apps}, {steam.second.string(), second_apps}});
    const std::uint64_t list_bytes = fs::file_size(steam.root / "steamapps" / "libraryfolders.vdf");

    // The second budget is the list's own size plus half the manifest bytes, so it runs out midway
    // through the manifests.
    const std::vector<std::pair<const char*, std::uint64_t>> budgets = {
        {"whole budget", local::scan_byte_budget},
        {"budget out halfway", list_bytes + manifest_bytes / 2},
    };
    for (const auto& [why, budget] : budgets) {
        SCOPED_TRACE(why);
        auto single = local::scan_libraries(steam.root.string(), {}, {.reader_threads = 1, .byte_budget = budget});
        auto several = local::scan_libraries(steam.root.string(), {}, {.reader_threads = 4, .byte_budget = budget});
        ASSERT_TRUE(single.ok() && several.ok());
        // The planted faults keep both scans incomplete whatever the budget.
        EXPECT_FALSE(single->complete);
        EXPECT_EQ(everything(*several), everything(*single));
        std::size_t installed = std::count_if(single->apps.begin(), single->apps.end(), [](auto& app) { return app.installed; });
        if (budget < local::scan_byte_budget) {
            EXPECT_GT(installed, 50u) << "read before the budget ran out";
            EXPECT_LT(installed, 250u) << "refused once it had";
        } else {
            EXPECT_EQ(installed, 4u + 300u - 4u) << "all but the refused, oversized, downloading and doubled ones";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The whole scan against the store

class LocalScan : public ::testing::Test {
protected:
    // HOME is pointed at the temporary home and XDG_DATA_HOME is removed. steam_.root sits at
    // $HOME/.local/share/Steam, the XDG default data folder when that variable is unset, and
    // removing it makes the scan report SteamNotFound.
    LocalScan() {
        shared_->db_path = steam_.home.path() / "data" / "trelm.db";
        const char* home = ::getenv("HOME");
        if (home) saved_home_ = home;
        const char* xdg = ::getenv("XDG_DATA_HOME");
        if (xdg) saved_xdg_ = xdg;
        ::setenv("HOME", steam_.home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        // Account 2 is active with the Steam ID the scans pass. Account 3 is inactive and starts
        // with a complete status, so the tests can watch it drop to partial.
        run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
            "INSERT INTO account (id, source, steam_id) VALUES (3, 'steam', '76561197960265730');"
            "INSERT INTO steam_local_status (account_id, status, checked_at) VALUES (3, 'complete', 'x')");
    }
    // Only values that existed before are put back.
    ~LocalScan() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    }

    // A failed ASSERT here ends only this call, and the store's error text is printed with it.
    void run(store::Sql sql) {
        auto taken = MUST(store::lock_store(*shared_));
        auto done = taken.connection().execute_batch(sql);
        ASSERT_TRUE(done.ok()) << done.error().text;
    }

    app::CommandResult<LocalScanStatus> scan() { return local::local_scan_task(*shared_, *sync_, steam_id); }

    // Returns - when the account has no status row at all.
    std::string status(int account_id) {
        auto taken = MUST(store::lock_store(*shared_));
        auto query = MUST(taken.connection().prepare("SELECT status FROM steam_local_status WHERE account_id = ?1"));
        MUST(query.bind(1, std::int64_t{account_id}));
        return MUST(query.step()) ? MUST(query.text(0)) : "-";
    }

    // One line per installation of account 2: app, installed, size, library known, title.
    std::string installations() {
        auto taken = MUST(store::lock_store(*shared_));
        // The LEFT JOINs keep an installation that lacks an origin or game row. A NULL installed
        // shows as ?, a NULL size as -, and lib means an origin row with a library_id.
        auto query = MUST(taken.connection().prepare(
            "SELECT i.app_id, i.installed, i.size_bytes, o.library_id IS NOT NULL, g.title FROM installation i "
            "LEFT JOIN steam_local_origin o ON o.account_id = i.account_id AND o.app_id = i.app_id "
            "LEFT JOIN game g ON g.account_id = i.account_id AND g.app_id = i.app_id "
            "WHERE i.account_id = 2 ORDER BY i.app_id"));
        std::string out;
        while (MUST(query.step())) {
            out += std::to_string(MUST(query.integer(0)));
            auto installed = MUST(query.optional_integer(1));
            out += installed ? (*installed ? " 1" : " 0") : " ?";
            auto size = MUST(query.optional_integer(2));
            out += " " + (size ? std::to_string(*size) : "-");
            out += MUST(query.integer(3)) ? " lib" : " nolib";
            out += " " + MUST(query.optional_text(4)).value_or("-") + "\n";
        }
        return out;
    }

    SteamFolder steam_;
    std::shared_ptr<store::SharedStore> shared_ = std::make_shared<store::SharedStore>();
    std::shared_ptr<steam::SteamSync> sync_ = std::make_shared<steam::SteamSync>();
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_xdg_;
};

const std::string all_installed = "10 1 1000 lib Alpha\n20 1 2000 lib Beta\n30 1 3000 lib Gamma\n40 1 4000 lib Delta\n";

TEST_F(LocalScan, FirstScanCompleteThenSecondChangesNothing) {
    auto first = scan();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, LocalScanStatus::Complete);
    EXPECT_EQ(installations(), all_installed);
    EXPECT_EQ(status(2), "complete");
    EXPECT_EQ(status(3), "partial") << "the first recorded picture is new to every other account";

    run("UPDATE steam_local_status SET status = 'complete' WHERE account_id = 3");
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Complete);
    EXPECT_EQ(installations(), all_installed);
    EXPECT_EQ(status(3), "complete") << "an unchanged picture moves nobody else";
}

// A partial scan keeps every previous row. 40 stays installed though its manifest and list entry
// are gone, and 20's broken manifest only drops its library link, leaving its old size and title.
// After the complete scan, 40 is marked not installed with no size, yet its library link remains.
TEST_F(LocalScan, AppGoneOnlyAfterCompleteScan) {
    ASSERT_EQ(MUST(scan()), LocalScanStatus::Complete);
    fs::remove(steam_.second / "steamapps" / "appmanifest_40.acf");
    write_file(steam_.root / "steamapps" / "appmanifest_20.acf", "broken");
    steam_.write_list({{steam_.root.string(), SteamFolder::apps_of({10, 20})}, {steam_.second.string(), SteamFolder::apps_of({30})}});
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Partial);
    EXPECT_EQ(installations(), "10 1 1000 lib Alpha\n20 1 2000 nolib Beta\n30 1 3000 lib Gamma\n40 1 4000 lib Delta\n")
        << "a partial scan marks nothing gone";

    SteamFolder::add_manifest(steam_.root, 20, "Beta", 2000);
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Complete);
    EXPECT_EQ(installations(), "10 1 1000 lib Alpha\n20 1 2000 lib Beta\n30 1 3000 lib Gamma\n40 0 - lib Delta\n");
}

// A rescan over rows that differ from the folder in every way the store cares about: each row
// ends as the folder says, titles the synchronisation wrote stay, and every installation the
// scan saw gets the new check time, changed or not.
TEST_F(LocalScan, RescanBringsEveryRowInLineAndRefreshesEveryCheck) {
    ASSERT_EQ(MUST(scan()), LocalScanStatus::Complete);
    // Every installation gets the stale check time avant, and each app gets distortions. 10 gets a
    // wrong size and path plus a title with meta_source steam. 20 gets an unknown state and an old
    // title. 30 is set not installed from source steam and loses its game row. 40 loses its
    // library.
    run("UPDATE installation SET checked_at = 'avant';"
        "UPDATE installation SET size_bytes = 1, path = '/ailleurs' WHERE app_id = 10;"
        "UPDATE installation SET installed = NULL, size_bytes = NULL WHERE app_id = 20;"
        "UPDATE installation SET installed = 0, source = 'steam' WHERE app_id = 30;"
        "UPDATE game SET title = 'Alpha (compte)', meta_source = 'steam' WHERE app_id = 10;"
        "UPDATE game SET title = 'ancien titre' WHERE app_id = 20;"
        "DELETE FROM game WHERE app_id = 30;"
        "UPDATE steam_local_origin SET library_id = NULL WHERE app_id = 40");
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Complete);
    // The title written with meta_source steam survives the rescan. 20's old title is replaced,
    // and 30's game row comes back.
    EXPECT_EQ(installations(), "10 1 1000 lib Alpha (compte)\n20 1 2000 lib Beta\n30 1 3000 lib Gamma\n40 1 4000 lib Delta\n");

    auto taken = MUST(store::lock_store(*shared_));
    auto query = MUST(taken.connection().prepare(
        "SELECT i.app_id, i.path, i.source, i.checked_at <> 'avant', g.meta_source FROM installation i "
        "JOIN game g ON g.account_id = i.account_id AND g.app_id = i.app_id WHERE i.account_id = 2 ORDER BY i.app_id"));
    std::string rows;
    while (MUST(query.step())) {
        // Only the path's last component is compared, and vu marks a check time that has moved off
        // avant.
        rows += std::to_string(MUST(query.integer(0))) + " " + fs::path(MUST(query.text(1))).filename().string() + " " +
                MUST(query.text(2)) + (MUST(query.integer(3)) ? " vu" : " pas vu") + " " + MUST(query.text(4)) + "\n";
    }
    // Every source ends as steam-local, while meta_source stays steam only for the game the
    // synchronisation owned.
    EXPECT_EQ(rows, "10 Alpha steam-local vu steam\n20 Beta steam-local vu steam-local\n"
                    "30 Gamma steam-local vu steam-local\n40 Delta steam-local vu steam-local\n");
}

TEST_F(LocalScan, ReplacedLibraryResetsProvenanceForEveryone) {
    ASSERT_EQ(MUST(scan()), LocalScanStatus::Complete);
    run("UPDATE steam_local_status SET status = 'complete' WHERE account_id = 3");
    // Another disk mounted at the same path: same names, another folder.
    fs::rename(steam_.second, steam_.home.path() / "ancien");
    SteamFolder::add_manifest(steam_.second, 30, "Gamma", 3000);
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Partial);
    EXPECT_EQ(status(3), "partial");
    // A changed library identity clears the library link of every app, those in the untouched root
    // included. 40, listed without a manifest, is left with unknown state and size.
    EXPECT_EQ(installations(), "10 1 1000 nolib Alpha\n20 1 2000 nolib Beta\n30 1 3000 nolib Gamma\n40 ? - nolib Delta\n");
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Partial) << "app 40 is listed without a manifest";
}

TEST_F(LocalScan, SwappedSteamFolderIsNotTrusted) {
    // The Steam folder itself is no library here, so only its own identity can tell the swap.
    steam_.write_list({{steam_.second.string(), SteamFolder::apps_of({30, 40})}});
    ASSERT_EQ(MUST(scan()), LocalScanStatus::Complete);
    EXPECT_EQ(installations(), "30 1 3000 lib Gamma\n40 1 4000 lib Delta\n");
    // The old root is moved aside, and write_list builds a new root at the same path holding only
    // the list.
    fs::rename(steam_.root, steam_.home.path() / "ancien-steam");
    steam_.write_list({{steam_.second.string(), SteamFolder::apps_of({30, 40})}});
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Partial);
    EXPECT_EQ(status(3), "partial");
    // The apps stay installed with their sizes, but their library links are cleared because the
    // root is not recognised.
    EXPECT_EQ(installations(), "30 1 3000 nolib Gamma\n40 1 4000 nolib Delta\n");
    EXPECT_EQ(MUST(scan()), LocalScanStatus::Complete) << "the new folder is trusted once recorded";
    EXPECT_EQ(installations(), "30 1 3000 lib Gamma\n40 1 4000 lib Delta\n");
}

TEST_F(LocalScan, FailuresRecordTheirStatus) {
    // With the root gone the scan fails with SteamNotFound and records notFound for account 2,
    // while account 3 is still set to partial.
    fs::remove_all(steam_.root);
    auto missing = scan();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::SteamNotFound);
    EXPECT_EQ(status(2), "notFound");
    EXPECT_EQ(status(3), "partial");

    // The folder is there but holds no usable library list.
    fs::create_directories(steam_.root / "steamapps");
    auto unreadable = scan();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind, ErrorKind::SteamLocalUnavailable);
    EXPECT_EQ(status(2), "unavailable");
    // No scan ever succeeded here, so no installation row was written.
    EXPECT_EQ(installations(), "");
}

TEST_F(LocalScan, RefusedBeforeTouchingAnything) {
    struct Case {
        const char* why;
        std::function<void()> prepare;
        const char* expected_id;
        ErrorKind kind;
    };
    // The lock is deferred so the sync case can take it and the next case can release it. The
    // cases run in order and share this state.
    std::unique_lock<std::mutex> held(sync_->sync_lock, std::defer_lock);
    // A malformed ID and the inactive account's ID both give AccountChanged. Deactivating the
    // account comes last because that case also releases the lock the case before it took.
    const std::vector<Case> cases = {
        {"not a Steam ID", [] {}, "abc", ErrorKind::AccountChanged},
        {"another account", [] {}, "76561197960265730", ErrorKind::AccountChanged},
        {"sync running", [&] { held.lock(); }, steam_id, ErrorKind::SyncInProgress},
        {"no active account", [&] { held.unlock(); run("UPDATE account SET active = 0"); }, steam_id,
         ErrorKind::SteamNotConfigured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        c.prepare();
        auto answer = local::local_scan_task(*shared_, *sync_, c.expected_id);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, c.kind);
        // - means no status row was written, so each refusal happens before the store is changed.
        EXPECT_EQ(status(2), "-");
        EXPECT_EQ(installations(), "");
    }
}

}  // namespace
