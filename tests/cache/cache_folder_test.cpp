/*
 * Exercises the cache folder layer from outside: file-time conversion, atomic writes through a
 * temporary file that is then renamed, the folder lock held on a `.cache.lock` file, bounded reads
 * of regular files, folder listing by entry type and times, and removal by unlink with an
 * injectable fault. The helpers `names_in` and `lock_is_held` check results independently of the
 * code under test. Several tests fork children to show that the lock excludes other processes.
 * Another forks a writer and kills it with SIGKILL mid-write, then requires every target left
 * behind to be complete.
 */
#include "platform/cache/cache_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "local/test_folders.h"

namespace {

using namespace trelm::platform::cache;
using trelm::testing::read_file;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;

// Lists file names only, so tests can assert that no temporary or stray file was left behind.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// True when another open file description of the lock file cannot take the lock now.
bool lock_is_held(const fs::path& folder) {
    // A fresh open gives a separate open file description, so flock conflicts even with a lock
    // held through another descriptor in this same process.
    int fd = ::open((folder / ".cache.lock").c_str(), O_RDWR | O_CLOEXEC);
    // A missing lock file counts as not held.
    if (fd < 0) return false;
    // LOCK_NB returns at once. Only EWOULDBLOCK means held; any other failure counts as free, and
    // a lock taken by this probe is released by the close.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST(CacheFileTime, TicksSince1601) {
    // Arguments are seconds and nanoseconds. One second plus 999,999,999 ns is 1,999,999,999 ns,
    // and at 100 ns per tick that truncates to 19,999,999 ticks.
    EXPECT_EQ(file_time_from(0, 0), 116444736000000000);
    EXPECT_EQ(file_time_from(1, 999'999'999), 116444736000000000 + 19'999'999);
    // Minus 11,644,473,600 seconds maps to tick 0, the start of the scale.
    EXPECT_EQ(file_time_from(-11644473600, 0), 0);
    // Extreme inputs saturate at the int64 limits instead of wrapping.
    EXPECT_EQ(file_time_from(INT64_MAX, 0), INT64_MAX);
    EXPECT_EQ(file_time_from(INT64_MIN, 0), INT64_MIN);
    EXPECT_GT(file_time_now(), file_time_from(1'700'000'000, 0));
}

TEST(CacheWrite, MarkersRepeatsAndNames) {
    TempFolder folder;
    auto marker = folder.path() / "570-hero.missing";
    // Empty contents are allowed and give a zero-byte marker file.
    ASSERT_TRUE(write_atomic(marker, "").ok());
    EXPECT_EQ(fs::file_size(marker), 0u);
    auto image = folder.path() / "570-hero.image";
    ASSERT_TRUE(write_atomic(image, "first").ok());
    // A second write replaces the first.
    ASSERT_TRUE(write_atomic(image, "second").ok());
    EXPECT_EQ(read_file(image), "second");
    // The name set shows that no temporary file was left behind.
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"570-hero.missing", "570-hero.image"}));
    // A path with an empty file name is refused with this message.
    auto no_name = write_atomic(folder.path() / "", "x");
    ASSERT_FALSE(no_name.ok());
    EXPECT_EQ(no_name.error().text(), "nom de cache absent");
    // The temporary name is the target name, the process id and a sequence number, then `.tmp`, so
    // writers in different processes or successive writes never share a name.
    EXPECT_EQ(temporary_file_name("570-cover.image", 7),
              "570-cover.image." + std::to_string(::getpid()) + ".7.tmp");
}

TEST(CacheWrite, LeftoverTemporaryFailsOneWriteOnly) {
    TempFolder folder;
    auto target = folder.path() / "570-cover.image";
    write_file(target, "old");
    // peek_write_sequence gives the sequence the next write will use, so the leftover occupies
    // exactly the temporary name that write will try.
    auto leftover = folder.path() / temporary_file_name("570-cover.image", peek_write_sequence());
    write_file(leftover, "crashed run");
    auto first = write_atomic(target, "new");
    ASSERT_FALSE(first.ok());
    // The write refuses to reuse an existing temporary (EEXIST) and leaves the old target, but it
    // removes the leftover. That makes only one write fail, and the next write succeeds.
    EXPECT_EQ(first.error().code, EEXIST);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(leftover));
    ASSERT_TRUE(write_atomic(target, "new").ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"570-cover.image"}));
}

TEST(CacheWrite, FailedRenameLeavesNoTemporary) {
    TempFolder folder;
    // A folder standing at the target name makes the final rename fail after the temporary was
    // written.
    fs::create_directory(folder.path() / "570-cover.image");  // rename over a folder fails
    ASSERT_FALSE(write_atomic(folder.path() / "570-cover.image", "bytes").ok());
    // The temporary is cleaned up after the failed rename, and the folder is left untouched.
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"570-cover.image"}));
    EXPECT_TRUE(fs::is_directory(folder.path() / "570-cover.image"));
}

TEST(CacheLock, CreatesTheFolderAgainAndExcludesOthers) {
    TempFolder root;
    auto medias = root.path() / "cache" / "trelm" / "medias";
    // No path means no lock.
    EXPECT_FALSE(lock_cache_folder(std::nullopt));
    {
        // The lock creates every missing folder on the way, the last one owner-only and the lock
        // file read-write for the owner. It is released when the handle leaves the scope.
        auto lock = lock_cache_folder(medias);
        ASSERT_TRUE(lock);
        EXPECT_EQ(fs::status(medias).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(medias / ".cache.lock").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(lock_is_held(medias));
    }
    EXPECT_FALSE(lock_is_held(medias));
    // After the whole tree is deleted, locking again recreates both the folder and the lock file.
    fs::remove_all(root.path() / "cache");
    auto again = lock_cache_folder(medias);
    ASSERT_TRUE(again);
    EXPECT_TRUE(fs::exists(medias / ".cache.lock"));
}

TEST(CacheLock, NoLockInPlaceOfAFolderOrThroughALink) {
    TempFolder root;
    write_file(root.path() / "file", "x");
    // A regular file where the folder should be is refused.
    EXPECT_FALSE(lock_cache_folder(root.path() / "file"));
    fs::create_directory(root.path() / "medias");
    // A symbolic link in place of the lock file is refused, and its target is never created.
    fs::create_symlink(root.path() / "elsewhere", root.path() / "medias" / ".cache.lock");
    EXPECT_FALSE(lock_cache_folder(root.path() / "medias"));
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
}

TEST(CacheLock, TwoProcessesExcludeEachOther) {
    TempFolder root;
    auto medias = root.path() / "medias";
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports L or F through one pipe, then blocks on the other so the lock stays held
    // while the parent probes it. _exit skips destructors, so only the process end releases the
    // lock.
    if (child == 0) {
        auto lock = lock_cache_folder(medias);
        char byte = lock ? 'L' : 'F';
        if (::write(to_parent[1], &byte, 1) != 1) ::_exit(2);
        if (::read(to_child[0], &byte, 1) != 1) ::_exit(2);
        ::_exit(0);  // dropping the process releases the lock
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'L');
    EXPECT_TRUE(lock_is_held(medias));
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 means both pipe transfers in the child succeeded.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Now this process holds it and a child cannot take it without waiting.
    auto lock = lock_cache_folder(medias);
    ASSERT_TRUE(lock);
    pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    // The probe child inherits the parent's locked descriptor, but lock_is_held opens its own
    // description, so exit 0 means the parent's lock excludes it.
    if (probe == 0) ::_exit(lock_is_held(medias) ? 0 : 1);
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Closes all four pipe ends only after both children were reaped.
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST(CacheRead, RegularFilesOnlyAndWithinTheLimit) {
    TempFolder folder;
    auto fifo = folder.path() / "570-cover.image";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(folder.path() / "real.image", "abc");
    fs::create_symlink(folder.path() / "real.image", folder.path() / "570-hero.image");
    fs::create_directory(folder.path() / "570-logo.image");
    // A FIFO, a link to a real file, a folder and a missing path all report NotRegular, and
    // regular_file_stat returns nothing for them; links are not followed.
    for (const char* name : {"570-cover.image", "570-hero.image", "570-logo.image", "absent.image"}) {
        SCOPED_TRACE(name);
        auto read = read_regular_file(folder.path() / name, 100);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind, CacheError::Kind::NotRegular);
        EXPECT_FALSE(regular_file_stat(folder.path() / name));
    }
    auto exact = folder.path() / "exact";
    auto over = folder.path() / "over";
    write_file(exact, "");
    fs::resize_file(exact, 8 * 1024 * 1024);
    write_file(over, "");
    fs::resize_file(over, 8 * 1024 * 1024 + 1);
    // The size limit is inclusive: 8 MiB exactly is read whole, while 8 MiB plus one byte is
    // TooLarge.
    auto read = read_regular_file(exact, 8 * 1024 * 1024);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes.size(), 8u * 1024 * 1024);
    EXPECT_EQ(read->stat.size, 8u * 1024 * 1024);
    auto too_large = read_regular_file(over, 8 * 1024 * 1024);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().kind, CacheError::Kind::TooLarge);
    // A limit equal to the file's 3 bytes still reads it.
    EXPECT_EQ(read_regular_file(folder.path() / "real.image", 3)->bytes, "abc");
}

TEST(CacheRead, RefreshSetsTheAccessTimeOnly) {
    TempFolder folder;
    auto image = folder.path() / "570-cover.image";
    write_file(image, "bytes");
    // Access time 1,000,000,000 s and write time 1,100,000,000 s, both well before the comparison
    // point used below.
    struct timespec old[2] = {{1'000'000'000, 0}, {1'100'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), old, 0), 0);
    ASSERT_TRUE(read_regular_file(image, 100, AccessTime::Refresh).ok());
    auto stat = regular_file_stat(image);
    // Refresh moves the access time to now and leaves the write time as it was.
    EXPECT_GT(stat->access_time, file_time_from(1'700'000'000, 0));
    EXPECT_EQ(stat->write_time, file_time_from(1'100'000'000, 0));
}

TEST(CacheFolderListing, TypesAndTimesWithoutOpening) {
    TempFolder folder;
    write_file(folder.path() / "570-cover.image", "12345");
    fs::create_directory(folder.path() / "570-hero.image");
    // The link and the FIFO are both reported as Other, so the listing does not follow or open
    // entries.
    fs::create_symlink("570-cover.image", folder.path() / "570-logo.image");
    ASSERT_EQ(::mkfifo((folder.path() / "570-shot.image").c_str(), 0600), 0);
    // Nanoseconds convert at 100 ns per tick: 5,000 ns gives 50 ticks and 700 ns gives 7.
    struct timespec times[2] = {{1'500'000'000, 5'000}, {1'600'000'000, 700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder.path() / "570-cover.image").c_str(), times, 0), 0);
    auto listed = list_folder(folder.path());
    ASSERT_TRUE(listed.ok());
    std::map<std::string, FolderEntry> by_name;
    for (auto& entry : *listed) by_name[entry.name] = entry;
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name["570-cover.image"].type, EntryType::Regular);
    EXPECT_EQ(by_name["570-cover.image"].stat.size, 5u);
    EXPECT_EQ(by_name["570-cover.image"].stat.access_time, file_time_from(1'500'000'000, 5'000));
    EXPECT_EQ(by_name["570-cover.image"].stat.write_time, file_time_from(1'600'000'000, 700));
    EXPECT_EQ(by_name["570-hero.image"].type, EntryType::Directory);
    EXPECT_EQ(by_name["570-logo.image"].type, EntryType::Other);
    EXPECT_EQ(by_name["570-shot.image"].type, EntryType::Other);
    // Listing a missing folder is an error, not an empty list.
    EXPECT_FALSE(list_folder(folder.path() / "absent").ok());
}

TEST(CacheRemoval, UnlinkOnlyAndTheFaultSeam) {
    TempFolder folder;
    fs::create_directory(folder.path() / "empty");
    // Removal only unlinks: an empty folder is refused and stays in place.
    EXPECT_FALSE(remove_file_at(folder.path() / "empty").ok());
    EXPECT_TRUE(fs::is_directory(folder.path() / "empty"));
    write_file(folder.path() / "a", "x");
    write_file(folder.path() / "b", "x");
    // The fault hook returns an errno for a path, or 0 to let the removal proceed; only "a" is
    // refused here.
    set_removal_fault([](const fs::path& path) { return path.filename() == "a" ? EBUSY : 0; });
    auto refused = remove_file_at(folder.path() / "a");
    EXPECT_TRUE(remove_file_at(folder.path() / "b").ok());
    // The hook is reset before any fatal assertion, so a failing test cannot leave it installed
    // for later tests.
    set_removal_fault({});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EBUSY);
    EXPECT_TRUE(fs::exists(folder.path() / "a"));
    EXPECT_FALSE(fs::exists(folder.path() / "b"));
    // With the hook gone, the same file can be removed.
    EXPECT_TRUE(remove_file_at(folder.path() / "a").ok());
}

// Contents that tell a complete write from a cut one: a length line, then that many bytes.
std::string framed(std::uint32_t round) {
    // Round 0 gives 1,000 bytes and round 1 gives 1,000 + 7,919 = 8,919. The modulo keeps every
    // body under 301,000 bytes, so the write sizes vary.
    std::size_t size = 1000 + (round * 7919u) % 300000;
    std::string body(size, static_cast<char>('a' + round % 26));
    return std::to_string(size) + "\n" + body;
}

// A missing newline or a body shorter than its header means a cut write.
bool complete(const std::string& content) {
    auto newline = content.find('\n');
    if (newline == std::string::npos) return false;
    return content.size() - newline - 1 == std::stoul(content.substr(0, newline));
}

TEST(CacheWrite, SigkillLeavesOnlyCompleteTargetsAndTemporaries) {
    TempFolder folder;
    // A fixed seed keeps the kill delays the same from run to run.
    std::mt19937 random(12345);
    for (int run = 0; run < 50; ++run) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        // The writer signals through the pipe before its first write, so the kill lands inside the
        // loop and never before it.
        if (writer == 0) {
            ::close(ready[0]);
            if (::write(ready[1], "x", 1) != 1) ::_exit(2);
            for (std::uint32_t round = 0;; ++round) {
                // Cycles through five target names, so the same file is rewritten many times in
                // each run.
                auto name = std::to_string(570 + round % 5) + "-cover.image";
                (void)write_atomic(folder.path() / name, framed(round + run));
            }
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // The kill lands at a random point of the writer's loop.
        ::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    }
    int targets = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        auto name = entry.path().filename().string();
        // Temporaries may survive a kill, so they are skipped; every other entry must be a target
        // name with complete contents.
        if (name.ends_with(".tmp")) continue;
        ASSERT_TRUE(name.ends_with("-cover.image")) << name;
        EXPECT_TRUE(complete(read_file(entry.path()))) << name;
        ++targets;
    }
    // At least one target must exist, so some write completed before a kill.
    EXPECT_GT(targets, 0);
}

}  // namespace
