// The install tool on packages of the test's own making: each refusal happens before apt-get, or
// is apt-get's own (a package that would remove another), and no copy is left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../app_update/minisign_fixture.h"
#include "../store/store_fixture.h"
#include "install_check.h"

namespace trelm::install_update {
namespace {

using trelm::testing::bytes_of;
using trelm::testing::MinisignKey;
using trelm::testing::SignatureParts;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A tiny Debian package: its control file, no other file.
std::string make_deb(const std::filesystem::path& folder, const std::string& control_extra,
                     const std::string& package = "trelm", const std::string& version = "0.4.0") {
    // The folder name joins package, version and the length of control_extra, so the fixtures
    // built in one test, each differing in one of these, get separate build trees.
    auto root = folder / ("deb-" + package + "-" + version + std::to_string(control_extra.size()));
    std::filesystem::create_directories(root / "DEBIAN");
    std::ofstream(root / "DEBIAN" / "control") << "Package: " << package << "\nVersion: " << version
                                               << "\nArchitecture: all\nMaintainer: Trelm <trelm@example.org>\n"
                                               << control_extra << "Description: test\n test package\n";
    auto out = root.string() + ".deb";
    // Builds with root ownership and gzip, with paths single-quoted for the shell; a failed build
    // aborts the test binary, as every case depends on real packages.
    std::string build = "dpkg-deb --root-owner-group -Zgzip --build '" + root.string() + "' '" + out + "' >/dev/null";
    if (std::system(build.c_str()) != 0) std::abort();
    // Returns the package bytes rather than its path, so cases can append to them or sign them
    // directly.
    return file_text(out);
}

// Each case is one install attempt: the package bytes, the signature text, the version argument
// and the expected status, with why labelling any failure.
struct Case {
    const char* why;
    std::string package;
    std::string signature;
    std::string version = "0.4.0";
    int status;
};

class InstallCheck : public ::testing::Test {
protected:
    // Each test gets a fresh copies folder, a public key from its own fixture key, apt-get in
    // simulate mode (-s) so nothing is installed, and no root check so tests run unprivileged.
    void SetUp() override {
        std::filesystem::create_directory(copies());
        settings.pubkey = key.pubkey();
        settings.copies_parent = copies();
        settings.apt_get = {"/usr/bin/apt-get", "-s", "-qq"};
        settings.require_root = false;
    }

    std::filesystem::path copies() const { return folder.path() / "root"; }
    std::string at(const char* name) const { return (folder.path() / name).string(); }

    // Truncates both input files before writing, so no bytes from the previous case remain. It
    // then passes package path, signature path and version in that order.
    Outcome run(const std::string& package, const std::string& signature, const std::string& version) {
        std::ofstream(at("trelm.deb"), std::ios::binary | std::ios::trunc) << package;
        std::ofstream(at("trelm.deb.minisig"), std::ios::binary | std::ios::trunc) << signature;
        return install_update({at("trelm.deb"), at("trelm.deb.minisig"), version}, settings);
    }

    testing::TempFolder folder;
    MinisignKey key;
    Settings settings;
};

TEST_F(InstallCheck, EachOutcome) {
    MinisignKey other;
    std::string good = make_deb(folder.path(), "");
    auto signed_by = [](const MinisignKey& k, const std::string& deb, std::string comment = "version:0.4.0") {
        return k.sign(bytes_of(deb), SignatureParts{.trusted_comment = comment});
    };
    std::string renamed = make_deb(folder.path(), "", "autre");
    std::string newer = make_deb(folder.path(), "", "trelm", "0.4.1");
    std::string remover = make_deb(folder.path(), "Conflicts: minisign\n");
    // The signature must come from the configured key and cover these exact bytes. Its trusted
    // comment must hold exactly one version: entry equal to the version argument. The package must
    // have the expected name and that same version, otherwise the status is status_not_trelm. A
    // package apt-get's simulation rejects gives status_apt.
    const Case cases[] = {
        {"good package", good, signed_by(key, good), "0.4.0", 0},
        {"good package, signature ending a line", good, signed_by(key, good) + "\n", "0.4.0", 0},
        {"another key", good, signed_by(other, good), "0.4.0", status_signature},
        {"not over this file", good + "x", signed_by(key, good), "0.4.0", status_signature},
        {"comment without a version", good, signed_by(key, good, "file:trelm.deb"), "0.4.0", status_signature},
        {"comment with two versions", good, signed_by(key, good, "version:0.4.0 version:0.4.1"), "0.4.0",
         status_signature},
        {"signed for another version", good, signed_by(key, good), "0.4.1", status_signature},
        {"another version inside", newer, signed_by(key, newer), "0.4.0", status_not_trelm},
        {"another package", renamed, signed_by(key, renamed), "0.4.0", status_not_trelm},
        {"removes another package", remover, signed_by(key, remover), "0.4.0", status_apt},
        {"not a package", "texte", signed_by(key, "texte"), "0.4.0", status_not_trelm},
        {"unreadable signature", good, "pas une signature", "0.4.0", status_signature},
        {"version with a space", good, signed_by(key, good), "0.4.0 x", status_usage},
    };
    for (const Case& c : cases) {
        Outcome outcome = run(c.package, c.signature, c.version);
        EXPECT_EQ(outcome.status, c.status) << c.why << " : " << outcome.message;
        // Success carries an empty message and every failure a non-empty single-line one.
        EXPECT_EQ(outcome.message.empty(), c.status == 0) << c.why;
        EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << c.why;
        // Checked after every case, failures included.
        EXPECT_TRUE(std::filesystem::is_empty(copies())) << c.why << " : the root copies are removed";
    }
}

TEST_F(InstallCheck, RefusesWhatItCannotCopySafely) {
    std::string good = make_deb(folder.path(), "");
    std::ofstream(at("trelm.deb"), std::ios::binary) << good;
    std::ofstream(at("trelm.deb.minisig"), std::ios::binary) << key.sign(bytes_of(good));
    std::filesystem::create_symlink(at("trelm.deb"), at("link.deb"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    std::ofstream(at("long.minisig"), std::ios::binary) << std::string(5000, 'A');
    // install_update needs exactly three arguments, with both paths absolute. A symlink, a FIFO, a
    // missing file or a 5000-byte signature file are all refused as unreadable.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, status_usage},
        {{at("trelm.deb"), at("trelm.deb.minisig")}, status_usage},
        {{"trelm.deb", at("trelm.deb.minisig"), "0.4.0"}, status_usage},
        {{at("trelm.deb"), "trelm.deb.minisig", "0.4.0"}, status_usage},
        {{at("link.deb"), at("trelm.deb.minisig"), "0.4.0"}, status_unreadable},
        {{at("fifo"), at("trelm.deb.minisig"), "0.4.0"}, status_unreadable},
        {{at("trelm.deb"), at("long.minisig"), "0.4.0"}, status_unreadable},
        {{at("absent.deb"), at("trelm.deb.minisig"), "0.4.0"}, status_unreadable},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) shown += arg + " ";
        EXPECT_EQ(install_update(c.args, settings).status, c.status) << shown;
    }
    // After all the refusals, a valid call still succeeds and leaves the copies folder empty.
    EXPECT_EQ(install_update({at("trelm.deb"), at("trelm.deb.minisig"), "0.4.0"}, settings).status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(copies()));
}

// The person's file swapped for another, validly signed one once the copy is made: the checked
// copy is what is installed, so the outcome is the first file's.
TEST_F(InstallCheck, TheFileChangedAfterTheCopy) {
    std::string good = make_deb(folder.path(), "");
    std::string renamed = make_deb(folder.path(), "", "autre");
    std::string seen;
    // install_update calls this hook once its copies exist. It swaps both user files for another
    // validly signed package and records the package bytes found in each copy subfolder.
    settings.after_copy = [&] {
        std::ofstream(at("trelm.deb"), std::ios::binary | std::ios::trunc) << renamed;
        std::ofstream(at("trelm.deb.minisig"), std::ios::binary | std::ios::trunc) << key.sign(bytes_of(renamed));
        for (const auto& entry : std::filesystem::directory_iterator(copies()))
            seen = file_text(entry.path() / "trelm.deb");
    };
    Outcome outcome = run(good, key.sign(bytes_of(good)), "0.4.0");
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    // The copy still holds the first package and the run succeeded, while the user's path now
    // holds the replacement; the check and the install used the copy.
    EXPECT_EQ(seen, good);
    EXPECT_EQ(file_text(at("trelm.deb")), renamed);

    // The other way round: a signed package of Trelm taking the place of a foreign one is not
    // installed either, as the copy is the foreign one.
    settings.after_copy = [&] {
        std::ofstream(at("trelm.deb"), std::ios::binary | std::ios::trunc) << good;
        std::ofstream(at("trelm.deb.minisig"), std::ios::binary | std::ios::trunc) << key.sign(bytes_of(good));
    };
    // The signature passed in covers good, not renamed, so the copied files fail the signature
    // check even though the swapped-in pair would pass.
    EXPECT_EQ(run(renamed, key.sign(bytes_of(good)), "0.4.0").status, status_signature);
}

}  // namespace
}  // namespace trelm::install_update
