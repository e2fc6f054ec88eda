// Temporary folders and small files for the tests of the local Steam installation. Everything
// lives under a fresh folder in the system's temporary folder and is removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace trelm::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-local-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        // The final path, so tests can compare with what the guarded reader records.
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(std::string_view relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The smallest library list that parses, naming `library` as its one library.
inline std::string library_list(std::string_view library) {
    return "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + std::string(library) +
           "\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n}\n";
}

// A Steam folder: steamapps/libraryfolders.vdf naming the folder itself.
inline void make_steam_folder(const std::filesystem::path& root) {
    write_file(root / "steamapps" / "libraryfolders.vdf", library_list(root.string()));
}

}  // namespace trelm::testing
