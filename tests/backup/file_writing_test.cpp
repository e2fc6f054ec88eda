// The file writing: the chosen name gets the whole file or nothing, nothing is ever replaced,
// and no temporary file stays behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "../local/test_folders.h"
#include "backup/backup.h"

namespace trelm::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Read in binary mode, so the bytes are compared exactly, with no newline translation.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted, so comparisons do not depend on directory order; listing every entry also proves that no
// temporary file is left.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Success becomes the empty string, so one EXPECT_EQ checks both the outcome and the error
// message.
std::string message_of(const CommandResult<Unit>& result) { return result.ok() ? "" : result.error().message; }

const std::string not_saved(messages::not_saved);
const std::string exists(messages::file_exists);

TEST(BackupFileWriting, WritesTheExactTextAndLeavesOnlyIt) {
    TempFolder folder;
    std::string text = "{\n  \"é\": \"\\u0000\"\n}";
    // The umask is fixed at 022 so the mode check below is predictable, then restored at once so
    // later tests are not affected.
    mode_t mask = ::umask(022);
    EXPECT_EQ(message_of(write_backup_file(folder / "sauvegarde.json", text)), "");
    ::umask(mask);
    EXPECT_EQ(contents(folder / "sauvegarde.json"), text);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"sauvegarde.json"});
    struct stat info {};
    ASSERT_EQ(::stat((folder / "sauvegarde.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);  // 0666 less the umask, like any saved document
    // Case is kept.
    EXPECT_EQ(message_of(write_backup_file(folder / "Sauvegarde.JSON", "x")), "");
    EXPECT_TRUE(fs::exists(folder / "Sauvegarde.JSON"));
}

TEST(BackupFileWriting, NeverReplacesAFile) {
    TempFolder folder;
    testing::write_file(folder / "pris.json", "ancien");
    // The refusal uses the file-exists message, and the old content and the folder listing stay
    // unchanged.
    EXPECT_EQ(message_of(write_backup_file(folder / "pris.json", "nouveau")), exists);
    EXPECT_EQ(contents(folder / "pris.json"), "ancien");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"pris.json"});
    // A folder under that name is not replaced either.
    fs::create_directory(folder / "dossier.json");
    EXPECT_EQ(message_of(write_backup_file(folder / "dossier.json", "x")), exists);
}

TEST(BackupFileWriting, RefusesBadNamesBeforeCreatingAnything) {
    TempFolder folder;
    // Cases: a wrong, missing or longer extension, a name that is only ".json", "..", an empty
    // file name, relative paths, and a NUL kept inside the string by its explicit length of 8.
    const std::string cases[] = {
        folder / "sauvegarde.txt",  folder / ".json",           folder / "sauvegarde",
        folder / "sauvegarde.jsonl", folder / "sauvegarde.json.txt", folder / "..",
        folder / "",                "relatif/sauvegarde.json",  "sauvegarde.json",
        folder / std::string("a\0b.json", 8),
    };
    for (const std::string& path : cases)
        EXPECT_EQ(message_of(write_backup_file(path, "x")), not_saved) << path;
    // Each refusal happens before anything is created, temporary files included.
    EXPECT_TRUE(names_in(folder.path()).empty());
}

TEST(BackupFileWriting, FoldersWhereNothingCanBeCreated) {
    TempFolder folder;
    testing::write_file(folder / "fichier", "x");
    // Cases: a /proc path where creation fails, a missing parent folder, and a parent that is a
    // regular file.
    for (std::string path : {std::string("/proc/trelm-sauvegarde.json"), folder / "absent/sauvegarde.json",
                             folder / "fichier/sauvegarde.json"})
        EXPECT_EQ(message_of(write_backup_file(path, "x")), not_saved) << path;
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"fichier"});
}

// Moves that record the temporary name and can fail the rename on purpose.
struct RecordingMoves {
    // The source names passed to rename, in order, so the test can read back the temporary names
    // used.
    std::vector<std::string> renamed;
    // When nonzero, rename fails with this errno and touches nothing on disk; link_error works the
    // same way for link.
    int rename_error = 0;
    int link_error = 0;
    bool linked = false;

    // The lambdas capture this, so the object must outlive every write that uses the returned
    // moves.
    FileMoves moves() {
        return {[this](const char* from, const char* to) {
                    renamed.push_back(from);
                    if (rename_error == 0) return system_file_moves().rename_no_replace(from, to);
                    errno = rename_error;
                    return -1;
                },
                [this](const char* from, const char* to) {
                    linked = true;
                    if (link_error == 0) return system_file_moves().link(from, to);
                    errno = link_error;
                    return -1;
                }};
    }
};

TEST(BackupFileWriting, LinksWhereTheFileSystemCannotRenameWithoutReplacing) {
    // For these three errors the write falls back to link.
    for (int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        TempFolder folder;
        RecordingMoves recording;
        recording.rename_error = error;
        EXPECT_EQ(message_of(write_backup_file(folder / "lien.json", "texte", recording.moves())), "");
        EXPECT_TRUE(recording.linked);
        EXPECT_EQ(contents(folder / "lien.json"), "texte");
        // After the link, the temporary name is gone and only the target remains.
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"lien.json"});
        // The link never replaces either.
        EXPECT_EQ(message_of(write_backup_file(folder / "lien.json", "autre", recording.moves())), exists);
        EXPECT_EQ(contents(folder / "lien.json"), "texte");
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"lien.json"});
    }
}

TEST(BackupFileWriting, OtherMoveFailuresGiveTheGeneralMessage) {
    TempFolder folder;
    RecordingMoves recording;
    // EXDEV is not one of the fallback errors: the general message is returned and link is never
    // tried.
    recording.rename_error = EXDEV;
    EXPECT_EQ(message_of(write_backup_file(folder / "a.json", "x", recording.moves())), not_saved);
    EXPECT_FALSE(recording.linked);
    recording.rename_error = EINVAL;
    // A fallback link failing with EPERM gives the general message; with EEXIST it gives the
    // file-exists message.
    recording.link_error = EPERM;
    EXPECT_EQ(message_of(write_backup_file(folder / "a.json", "x", recording.moves())), not_saved);
    recording.link_error = EEXIST;
    EXPECT_EQ(message_of(write_backup_file(folder / "a.json", "x", recording.moves())), exists);
    // No temporary file is left after any of these failures.
    EXPECT_TRUE(names_in(folder.path()).empty());
}

TEST(BackupFileWriting, TemporaryNamesAreNeverTriedTwice) {
    TempFolder folder;
    RecordingMoves recording;
    ASSERT_EQ(message_of(write_backup_file(folder / "un.json", "1", recording.moves())), "");
    // The name the next write would take is left over by another run: the one after is used.
    std::string first = recording.renamed.at(0);
    auto dash = first.rfind('-');
    std::uint64_t counter = std::stoull(first.substr(dash + 1));
    std::string prefix = first.substr(0, dash + 1);
    testing::write_file(prefix + std::to_string(counter + 1) + ".tmp", "reste");
    ASSERT_EQ(message_of(write_backup_file(folder / "deux.json", "2", recording.moves())), "");
    // The taken name counter+1 is skipped and counter+2 is used, and the planted file keeps its
    // content.
    EXPECT_EQ(recording.renamed.at(1), prefix + std::to_string(counter + 2) + ".tmp");
    EXPECT_EQ(contents(prefix + std::to_string(counter + 1) + ".tmp"), "reste");
    // A hundred names all taken: given up.
    for (std::uint64_t next = counter + 3; next < counter + 103; ++next)
        testing::write_file(prefix + std::to_string(next) + ".tmp", "");
    EXPECT_EQ(message_of(write_backup_file(folder / "trois.json", "3", recording.moves())), not_saved);
    EXPECT_FALSE(fs::exists(folder / "trois.json"));
}

TEST(BackupFileWriting, ExportNamesGetTheJsonExtension) {
    // The suffix is added only when the name has no extension of any case. A name that is only
    // ".json" counts as having none, a dot in a folder name is ignored, and a trailing dot counts
    // as an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/sauvegarde", "/d/sauvegarde.json"},     {"/d/Sauvegarde.JSON", "/d/Sauvegarde.JSON"},
        {"/d/sauvegarde.txt", "/d/sauvegarde.txt"},  {"/d/.json", "/d/.json.json"},
        {"/d.x/sauvegarde", "/d.x/sauvegarde.json"}, {"/d/a.", "/d/a."},
        {"relatif", "relatif.json"},
    };
    for (const auto& [typed, saved] : cases) EXPECT_EQ(with_json_extension(typed), saved) << typed;
}

}  // namespace
}  // namespace trelm::backup
