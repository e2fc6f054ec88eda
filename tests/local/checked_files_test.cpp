// Guarded file access against hostile folders: links, FIFOs, sockets, swapped folders and files
// that grow. Every case must end in a value (refused or read), never in a hang.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/checked_files.h"
#include "test_folders.h"

namespace {

using namespace trelm::platform::files;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;
using Kind = IoError::Kind;

// Reduces a result to its error kind, or nullopt on success, so one EXPECT_EQ checks both that a
// call failed and how it failed; comparing against nullopt asserts success.
template <typename T>
std::optional<Kind> failure(const IoResult<T>& result) {
    if (result.ok()) return std::nullopt;
    return result.error().kind;
}

// Reads the descriptor flags with F_GETFD. Every handle the guarded calls hand out is expected to
// carry close-on-exec, so it does not pass into a child process.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A failed ASSERT here only returns from this helper. The calling test then goes on without the
// node, though the failure is still recorded against it.
void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

// Leaves a socket node at the path. Binding a Unix stream socket creates the node, and the node
// stays on disk after the descriptor is closed, which is all the refusal cases need.
void make_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, so the size has to be strictly
    // smaller. A long temporary path stops the helper here instead of being cut short.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(GuardedFiles, OpenDirRefusals) {
    TempFolder temp;
    write_file(temp / "file", "x");
    make_fifo(temp / "fifo");
    fs::create_directory_symlink(temp / "missing", temp / "dangling");
    struct Case {
        std::string path;
        Kind kind;
        const char* why;
    };
    // Refused is the checks' own rejection: empty, relative, an embedded NUL or the wrong kind of
    // node. System is what a path that does not exist yields, and a dangling link lands there too.
    // The NUL case keeps its bytes after the NUL only because its length of 7 is given. The FIFO
    // case passes only if opening does not wait for a writer, so a wrong answer there shows as a
    // hung test.
    const std::vector<Case> cases = {
        {"", Kind::Refused, "empty"},
        {"relative/steam", Kind::Refused, "relative"},
        {"./steam", Kind::Refused, "dot relative"},
        {std::string("/tmp\0/x", 7), Kind::Refused, "NUL inside"},
        {temp / "missing", Kind::System, "missing"},
        {temp / "dangling", Kind::System, "dangling link"},
        {temp / "file", Kind::Refused, "a file"},
        {temp / "fifo", Kind::Refused, "a FIFO, not waited on"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(open_checked_dir(c.path)), c.kind) << c.why;
}

// A link at the top level is followed, and the handle records where it ended up rather than the
// spelling it was given.
TEST(GuardedFiles, TopFolderLinkIsFollowedAndFinalPathRecorded) {
    TempFolder temp;
    fs::create_directories(temp.path() / "share" / "Steam");
    fs::create_directory(temp.path() / ".steam");
    fs::create_directory_symlink(temp.path() / "share" / "Steam", temp.path() / ".steam" / "steam");
    auto through_link = open_checked_dir(temp / ".steam/steam");
    ASSERT_TRUE(through_link.ok());
    EXPECT_EQ(through_link->path(), temp / "share/Steam");
    EXPECT_TRUE(close_on_exec(through_link->fd()));
    // Doubled slashes, a dot component and a trailing slash must lead to the same recorded path as
    // the link did, so path() values can be compared between handles.
    auto other_spelling = open_checked_dir(temp.path().string() + "//share/./Steam/");
    ASSERT_TRUE(other_spelling.ok());
    EXPECT_EQ(other_spelling->path(), through_link->path());
    EXPECT_TRUE(verify_checked_handle(*through_link));
}

// Inside a held folder only a real subfolder directly under it opens. Links are refused even when
// they stay inside the folder.
TEST(GuardedFiles, SubfoldersOnlyDirectlyUnder) {
    TempFolder temp;
    fs::create_directories(temp.path() / "root" / "steamapps");
    fs::create_directories(temp.path() / "root" / "real");
    fs::create_directories(temp.path() / "elsewhere");
    write_file(temp.path() / "root" / "file", "x");
    fs::create_directory_symlink(temp.path() / "root" / "real", temp.path() / "root" / "inside");
    fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "root" / "outside");
    auto root = open_checked_dir(temp / "root");
    ASSERT_TRUE(root.ok());

    auto steamapps = open_checked_subdir(*root, "steamapps");
    ASSERT_TRUE(steamapps.ok());
    EXPECT_EQ(steamapps->path(), temp / "root/steamapps");
    EXPECT_TRUE(close_on_exec(steamapps->fd()));

    struct Case {
        std::string name;
        Kind kind;
        const char* why;
    };
    // Names are used as given, so a case difference is another name that is missing (System), not
    // a refusal. Anything that is not one plain component is Refused, including a name that would
    // lead back to steamapps. The NUL case is built with an explicit length of 11 so the bytes
    // after the NUL stay in the string.
    const std::vector<Case> cases = {
        {"inside", Kind::Refused, "link to a sibling"},
        {"outside", Kind::Refused, "link out of the folder"},
        {"file", Kind::Refused, "a file"},
        {"missing", Kind::System, "missing"},
        {"SteamApps", Kind::System, "case differs on a case-sensitive folder"},
        {"", Kind::Refused, "empty"},
        {".", Kind::Refused, "the folder itself"},
        {"..", Kind::Refused, "the folder above"},
        {"real/../steamapps", Kind::Refused, "several components"},
        {std::string("steamapps\0x", 11), Kind::Refused, "NUL inside"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(open_checked_subdir(*root, c.name)), c.kind) << c.why;
}

// Only a regular file sitting directly in the folder may be opened or read. Every other kind of
// node carrying a manifest-like name is refused.
TEST(GuardedFiles, FilesOnlyRegularAndDirectlyUnder) {
    TempFolder temp;
    const fs::path apps = temp.path() / "steamapps";
    write_file(apps / "appmanifest_220.acf", "\"AppState\" { }");
    write_file(temp.path() / "secret", "outside");
    make_fifo((apps / "appmanifest_10.acf").string());
    make_socket((apps / "appmanifest_11.acf").string());
    // One link points to a regular file in the same folder and the next to a file outside it; both
    // must be refused.
    fs::create_symlink(apps / "appmanifest_220.acf", apps / "appmanifest_12.acf");
    fs::create_symlink(temp.path() / "secret", apps / "appmanifest_13.acf");
    fs::create_directory(apps / "appmanifest_14.acf");
    // Creating a character device usually needs privileges, so the result is kept and the device
    // case joins the list only when the node was really made.
    bool have_device = ::mknod((apps / "appmanifest_15.acf").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

    auto folder = open_checked_dir(apps.string());
    ASSERT_TRUE(folder.ok());
    auto file = open_checked_file(*folder, "appmanifest_220.acf");
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(close_on_exec(file->get()));
    auto bytes = read_checked_file(*folder, "appmanifest_220.acf", 1024);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, "\"AppState\" { }");

    struct Case {
        std::string name;
        const char* why;
    };
    std::vector<Case> cases = {
        {"appmanifest_10.acf", "a FIFO"},
        {"appmanifest_11.acf", "a socket"},
        {"appmanifest_12.acf", "a link to another name inside"},
        {"appmanifest_13.acf", "a link out of the folder"},
        {"appmanifest_14.acf", "a folder"},
        {"", "empty name"},
        {".", "the folder itself"},
        {"..", "the folder above"},
        {"../secret", "two components"},
        {"steamapps/appmanifest_220.acf", "two components"},
    };
    if (have_device) cases.push_back({"appmanifest_15.acf", "a device"});
    // Every case goes through all three entry points, so a refusal in one does not stand in for
    // the others.
    for (const Case& c : cases) {
        EXPECT_EQ(failure(open_checked_file(*folder, c.name)), Kind::Refused) << c.why;
        EXPECT_EQ(failure(read_checked_file(*folder, c.name, 1024)), Kind::Refused) << c.why;
        EXPECT_EQ(failure(read_held_file(*folder, c.name, 1024)), Kind::Refused) << c.why << ", held read";
    }
    // A name that does not exist is System, not Refused, so callers can tell an absent file from a
    // rejected one.
    EXPECT_EQ(failure(read_checked_file(*folder, "appmanifest_16.acf", 1024)), Kind::System);
    EXPECT_EQ(failure(read_held_file(*folder, "appmanifest_16.acf", 1024)), Kind::System);
    EXPECT_EQ(read_held_file(*folder, "appmanifest_220.acf", 1024).value(), "\"AppState\" { }");
}

using Reader = IoResult<std::string> (*)(const CheckedDir&, std::string_view, std::uint64_t);
// Both readers share one signature, so the limit tests loop over this table and run every check
// against each. The text feeds SCOPED_TRACE to show which one failed.
const std::vector<std::pair<Reader, const char*>> readers = {
    {read_checked_file, "checked read"},
    {read_held_file, "held read"},
};

// The limit is inclusive: with limit 1000 a 1000-byte file is read and a 1001-byte one is
// TooLarge. Limit 0 still reads an empty file but refuses a non-empty one. A 300 KiB file read
// with its own size as limit must come back byte for byte.
TEST(GuardedFiles, ReadLimits) {
    TempFolder temp;
    write_file(temp.path() / "exact", std::string(1000, 'a'));
    write_file(temp.path() / "over", std::string(1001, 'a'));
    write_file(temp.path() / "large", std::string(300 * 1024, 'b'));
    write_file(temp.path() / "empty", "");
    auto folder = open_checked_dir(temp.path().string());
    ASSERT_TRUE(folder.ok());
    for (auto [read, which] : readers) {
        SCOPED_TRACE(which);
        auto exact = read(*folder, "exact", 1000);
        ASSERT_TRUE(exact.ok());
        EXPECT_EQ(exact->size(), 1000u);
        EXPECT_EQ(failure(read(*folder, "over", 1000)), Kind::TooLarge);
        auto empty = read(*folder, "empty", 0);
        ASSERT_TRUE(empty.ok());
        EXPECT_EQ(*empty, "");
        EXPECT_EQ(failure(read(*folder, "exact", 0)), Kind::TooLarge);
        EXPECT_EQ(read(*folder, "large", 300 * 1024).value(), std::string(300 * 1024, 'b'));
    }
}

// A file whose content outruns the size it reported: the kernel's own files report 0 bytes.
TEST(GuardedFiles, FileLargerThanItsReportedSize) {
    auto proc = open_checked_dir("/proc/self");
    ASSERT_TRUE(proc.ok());
    for (auto [read, which] : readers) {
        SCOPED_TRACE(which);
        // At limit 16 the refusal must come from the bytes actually read, since a reported size of
        // 0 would pass any size check. At 1 MiB the read must go on past that reported size
        // instead of stopping there.
        auto small = read(*proc, "maps", 16);
        EXPECT_EQ(failure(small), Kind::TooLarge);
        auto whole = read(*proc, "maps", 1 << 20);
        ASSERT_TRUE(whole.ok());
        EXPECT_GT(whole->size(), 16u);
    }
}

// Reads race an appending writer. The writer adds 256 chunks of 4096 bytes, 1 MiB in all, which is
// four times the 256 KiB limit, so early reads fit and later ones do not.
TEST(GuardedFiles, FileGrowingDuringTheRead) {
    TempFolder temp;
    const fs::path path = temp.path() / "libraryfolders.vdf";
    write_file(path, "");
    const std::uint64_t limit = 256 * 1024;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        std::string chunk(4096, 'x');
        // (void)! discards write's result, which may be declared must-use. A short or failed write
        // only leaves the file smaller.
        for (int i = 0; i < 256; ++i) (void)!::write(fd, chunk.data(), chunk.size());
        ::close(fd);
        // Set only after the descriptor is closed, so once the loop sees it, the file has reached
        // its final 1 MiB.
        done = true;
    });
    auto folder = open_checked_dir(temp.path().string());
    ASSERT_TRUE(folder.ok());
    // Whatever moment a read lands on, it is whole and within the limit, or refused as too big.
    for (bool held = false; !done; held = !held) {
        // Alternates checked and held reads on successive passes. Both functions have the Reader
        // type, so the conditional yields one function pointer to call.
        auto bytes = (held ? read_held_file : read_checked_file)(*folder, "libraryfolders.vdf", limit);
        if (bytes.ok()) {
            EXPECT_LE(bytes->size(), limit);
            // Only 'x' bytes are ever written, so any other byte would mean content that is not
            // the file's own. An empty result also passes this check.
            EXPECT_EQ(bytes->find_first_not_of('x'), std::string::npos);
        } else {
            EXPECT_EQ(bytes.error().kind, Kind::TooLarge);
        }
    }
    writer.join();
    for (auto [read, which] : readers)
        EXPECT_EQ(failure(read(*folder, "libraryfolders.vdf", limit)), Kind::TooLarge) << which;
}

// A handle keeps pointing at the folder it opened. Once another folder sits at its path,
// verification fails and the checked calls refuse, while listing still works on the held folder.
TEST(GuardedFiles, SwappedFolderNoLongerVerifies) {
    TempFolder temp;
    const fs::path root = temp.path() / "Steam";
    trelm::testing::make_steam_folder(root);
    auto held = open_checked_dir(root.string());
    ASSERT_TRUE(held.ok());
    auto steamapps = open_checked_subdir(*held, "steamapps");
    ASSERT_TRUE(steamapps.ok());
    // The read succeeds before the swap, so the later refusal comes from the swap alone.
    ASSERT_TRUE(read_checked_file(*steamapps, "libraryfolders.vdf", 1 << 20).ok());

    // Renamed away and replaced by a look-alike with the same content.
    fs::rename(root, temp.path() / "Steam.old");
    trelm::testing::make_steam_folder(root);
    EXPECT_FALSE(verify_checked_handle(*held));
    // Opening a child through a handle that no longer verifies is refused, even though the
    // look-alike has a steamapps of its own.
    EXPECT_EQ(failure(open_checked_subdir(*held, "steamapps")), Kind::Refused);
    EXPECT_FALSE(verify_checked_handle(*steamapps));
    EXPECT_EQ(failure(read_checked_file(*steamapps, "libraryfolders.vdf", 1 << 20)), Kind::Refused);

    // Replaced by a link back to the very folder held: still not the folder at that path.
    fs::remove_all(root);
    fs::create_directory_symlink(temp.path() / "Steam.old", root);
    // Even a link resolving to the held folder does not make the recorded path verify again.
    EXPECT_FALSE(verify_checked_handle(*held));

    // The listing is of the held folder, not of what the path names now.
    auto names = list_directory(*steamapps, 10);
    ASSERT_TRUE(names.ok());
    // The listing holds only the one file of the held steamapps, read through the handle, not
    // through the path.
    EXPECT_EQ(*names, std::vector<std::string>{"libraryfolders.vdf"});
}

// The held read comes after the listing: whatever a listed name has become by then is judged
// for what it is now, and a FIFO, even one with a writer and data waiting, is never read.
TEST(GuardedFiles, ListedNameReplacedBeforeTheHeldRead) {
    TempFolder temp;
    const fs::path apps = temp.path() / "steamapps";
    // Seven regular manifests are listed first. Ids 1 to 6 are then each replaced by a different
    // kind of node, and 7 is left as the control.
    for (int id : {1, 2, 3, 4, 5, 6, 7}) write_file(apps / ("appmanifest_" + std::to_string(id) + ".acf"), "listed");
    write_file(temp.path() / "secret", "outside");
    auto folder = open_checked_dir(apps.string());
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(list_directory(*folder, 10).value().size(), 7u);

    // Removes a listed manifest and returns its path, so the caller can put another kind of node
    // under the same name.
    auto replace = [&](int id) {
        fs::path path = apps / ("appmanifest_" + std::to_string(id) + ".acf");
        fs::remove(path);
        return path;
    };
    make_fifo(replace(1).string());
    make_fifo(replace(2).string());
    // A writer holds the second FIFO open with bytes waiting: a read would consume them.
    int fifo_writer = ::open((apps / "appmanifest_2.acf").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_writer, 0);
    ASSERT_EQ(::write(fifo_writer, "pipe", 4), 4);
    fs::create_symlink(temp.path() / "secret", replace(3));
    fs::create_symlink(apps / "appmanifest_7.acf", replace(4));
    fs::create_directory(replace(5));
    replace(6);

    struct Case {
        int id;
        std::optional<Kind> kind;
        const char* why;
    };
    for (const Case& c : std::vector<Case>{
             {1, Kind::Refused, "a FIFO without a writer, not waited on"},
             {2, Kind::Refused, "a FIFO with a writer"},
             {3, Kind::Refused, "a link out of the folder"},
             {4, Kind::Refused, "a link to a listed name"},
             {5, Kind::Refused, "a folder"},
             {6, Kind::System, "removed"},
             {7, std::nullopt, "unchanged"},
         }) {
        auto bytes = read_held_file(*folder, "appmanifest_" + std::to_string(c.id) + ".acf", 1024);
        EXPECT_EQ(failure(bytes), c.kind) << c.why;
    }
    char waiting[8] = {};
    // Getting all four bytes back shows that the held read never took anything from the FIFO.
    EXPECT_EQ(::read(fifo_writer, waiting, sizeof waiting), 4) << "the FIFO's bytes are still there";
    ::close(fifo_writer);
}

// A folder swapped between its listing and the reads: every held read reaches the folder that
// was listed, never the look-alike now at its path, and the caller's closing check fails.
TEST(GuardedFiles, FolderSwappedBetweenListingAndHeldReads) {
    TempFolder temp;
    const fs::path root = temp.path() / "Steam";
    trelm::testing::make_steam_folder(root);
    write_file(root / "steamapps" / "appmanifest_10.acf", "listed");
    auto held = open_checked_dir(root.string());
    ASSERT_TRUE(held.ok());
    auto steamapps = open_checked_subdir(*held, "steamapps");
    ASSERT_TRUE(steamapps.ok());
    // Before the swap the held steamapps lists two names, libraryfolders.vdf and
    // appmanifest_10.acf, and it still verifies.
    ASSERT_EQ(list_directory(*steamapps, 10).value().size(), 2u);
    ASSERT_TRUE(verify_checked_handle(*steamapps));

    // The listed folder is renamed away, and a look-alike steamapps is built at the old path with
    // other content and an extra manifest.
    fs::rename(root / "steamapps", root / "steamapps.old");
    write_file(root / "steamapps" / "appmanifest_10.acf", "look-alike");
    write_file(root / "steamapps" / "appmanifest_20.acf", "look-alike");
    // The held read resolves the name in the folder the handle holds, so it returns the listed
    // content, not the look-alike's.
    EXPECT_EQ(read_held_file(*steamapps, "appmanifest_10.acf", 1024).value(), "listed");
    EXPECT_EQ(failure(read_held_file(*steamapps, "appmanifest_20.acf", 1024)), Kind::System);
    EXPECT_FALSE(verify_checked_handle(*steamapps));
    // Unlike the held read, the checked read needs the handle to verify. After the swap it
    // therefore refuses even a name present in both folders.
    EXPECT_EQ(failure(read_checked_file(*steamapps, "appmanifest_10.acf", 1024)), Kind::Refused);
}

// An identity follows the folder, not its path: a rename keeps it, and a new folder at the old
// path gets another one.
TEST(GuardedFiles, Identities) {
    TempFolder temp;
    const fs::path path = temp.path() / "library";
    fs::create_directory(path);
    auto first = open_checked_dir(path.string());
    ASSERT_TRUE(first.ok());
    auto identity = file_identity(first->fd());
    ASSERT_TRUE(identity.ok());
    // These checks pin the rendered format: 49 characters of lowercase hex digits and colons with
    // a colon at index 16, and 33 characters for the index form. Any change in rendering shows up
    // here.
    EXPECT_EQ(identity->size(), 49u);
    EXPECT_EQ(identity->find_first_not_of("0123456789abcdef:"), std::string::npos);
    EXPECT_EQ((*identity)[16], ':');
    auto index = file_index_identity(first->fd());
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->size(), 33u);

    // Same folder after a rename; a new folder at the old path is another folder.
    fs::rename(path, temp.path() / "moved");
    auto moved = open_checked_dir(temp / "moved");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(file_identity(moved->fd()).value(), *identity);
    fs::create_directory(path);
    auto fresh = open_checked_dir(path.string());
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(file_identity(fresh->fd()).value(), *identity);
}

// Names come back in no set order, so they are sorted before comparing. Exactly three names come
// back, so "." and ".." are left out. The entry limit is inclusive: three names pass under limit
// 3, and limit 2 gives TooManyEntries.
TEST(GuardedFiles, Listing) {
    TempFolder temp;
    for (auto name : {"appmanifest_1.acf", "appmanifest_2.acf", "common"}) write_file(temp.path() / name, "");
    auto folder = open_checked_dir(temp.path().string());
    ASSERT_TRUE(folder.ok());
    auto names = list_directory(*folder, 3);
    ASSERT_TRUE(names.ok());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"appmanifest_1.acf", "appmanifest_2.acf", "common"}));
    EXPECT_EQ(failure(list_directory(*folder, 2)), Kind::TooManyEntries);
    close_checked_handle(*folder);
    EXPECT_FALSE(verify_checked_handle(*folder));
}

// The three refusals have fixed texts, and a system error is rendered as its errno name rather
// than as a message.
TEST(GuardedFiles, FailureTexts) {
    EXPECT_EQ(IoError::refused().text(), "fichier non autorisé");
    EXPECT_EQ(IoError::too_large().text(), "fichier trop volumineux");
    EXPECT_EQ(IoError::too_many_entries().text(), "trop d'entrées");
    EXPECT_EQ(IoError::system(ENOENT).text(), "ENOENT");
}

// The expected answers treat paths by spelling. Repeated slashes, dot components and a trailing
// slash are ignored, case counts, and a relative path never equals an absolute one. ".." is not
// folded, so /home/a/b/../Steam differs from /home/a/Steam.
TEST(GuardedFiles, PathEquality) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    for (const Case& c : std::vector<Case>{
             {"/home/a/Steam", "/home/a/Steam", true},
             {"/home/a/Steam", "/home//a/./Steam/", true},
             {"/home/a/Steam", "/home/a/steam", false},
             {"/home/a/Steam", "home/a/Steam", false},
             {"/home/a/Steam", "/home/a/b/../Steam", false},
             {"/", "//", true},
         }) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    }
}

}  // namespace
