// Any appcache/appinfo.vdf. The bytes are walked as one application's key-value data in both key
// modes, then read as a whole file from a throwaway Steam folder, wanting the first app ids that
// the file could name. Whatever they hold, the tags found stay ascending, distinct, non-zero and
// at most 1000 per game.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "collections/appinfo.h"

namespace {

namespace collections = trelm::collections;

void check(const std::vector<std::uint32_t>& tags) {
    if (tags.size() > collections::appinfo_tag_limit) std::abort();
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i] == 0 || (i > 0 && tags[i - 1] >= tags[i])) std::abort();
}

const std::filesystem::path& steam_folder() {
    static const std::filesystem::path root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::filesystem::path path(pattern);
        static std::filesystem::path removed_at_exit = path;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed_at_exit, ignored);
        });
        std::filesystem::create_directories(path / "steamapps");
        std::filesystem::create_directories(path / "appcache");
        std::ofstream(path / "steamapps" / "libraryfolders.vdf")
            << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << path.string() << "\"\n\t}\n}\n";
        return path;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    for (auto kind : {collections::AppInfoKeyMode::Kind::Inline, collections::AppInfoKeyMode::Kind::Indexed}) {
        collections::AppInfoKeyMode mode{kind, 0, 1, 2};
        std::size_t position = 0;
        collections::TagWalkOutput output;
        bool ok = collections::read_appinfo_store_tags(bytes, position, mode, collections::WalkState::Root, 0, output);
        if (ok && position > size) std::abort();
        check(output.tags);
    }

    const auto& root = steam_folder();
    {
        std::ofstream out(root / "appcache" / "appinfo.vdf", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::uint32_t> wanted{1, 2, 3, 10, 570};
    auto found = collections::load_local_store_tags(root.string(), wanted, {trelm::local::SteamEnvironment{}, {}});
    if (found)
        for (const auto& [app_id, tags] : *found) {
            if (app_id == 0) std::abort();
            check(tags);
        }
    return 0;
}
