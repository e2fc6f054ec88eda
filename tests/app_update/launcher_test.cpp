// The real installer launcher with stand-ins for pkexec and the program it starts again: what
// pkexec is given, that the session inherits none of our descriptors, and that the person's copies
// of the package and its signature are gone before the program starts again. The stand-in program reports through a
// FIFO, so the test waits on a read, not on time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "../store/store_fixture.h"
#include "platform/folders/folders.h"
#include "platform/updater/updater.h"

namespace trelm::platform {
namespace {

void write_script(const std::filesystem::path& path, const std::string& body) {
    { std::ofstream(path) << "#!/bin/sh\n" << body; }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PackageInstallLauncher, UsableOnlyAsThePackagedProgram) {
    testing::TempFolder folder;
    write_script(folder.path() / "pkexec", "exit 0\n");
    write_script(folder.path() / "tool", "exit 0\n");
    InstallPrograms stand_ins{*running_program(), (folder.path() / "tool").string(), (folder.path() / "pkexec").string()};
    EXPECT_TRUE(package_install_launcher(stand_ins)->usable());
    InstallPrograms other_program = stand_ins;
    other_program.program = "/usr/bin/trelm";
    EXPECT_FALSE(package_install_launcher(other_program)->usable()) << "not the packaged program";
    InstallPrograms no_tool = stand_ins;
    no_tool.tool = (folder.path() / "absent").string();
    EXPECT_FALSE(package_install_launcher(no_tool)->usable()) << "no install tool";
}

TEST(PackageInstallLauncher, RunsTheToolThenStartsTheProgramAgain) {
    testing::TempFolder folder;
    auto dir = folder.path().string();
    ASSERT_EQ(mkfifo((folder.path() / "started").c_str(), 0600), 0);
    write_script(folder.path() / "pkexec",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir + "/pkexec.args'\n"
                 "ls -l /proc/$$/fd > '" + dir + "/fds'\n");
    write_script(folder.path() / "trelm",
                 "test -e '" + dir + "/update/trelm.deb' && echo kept > '" + dir + "/started' || echo gone > '" +
                     dir + "/started'\n");
    std::filesystem::create_directory(folder.path() / "update");
    { std::ofstream(folder.path() / "update" / "trelm.deb") << "package"; }
    { std::ofstream(folder.path() / "update" / "trelm.deb.minisig") << "signature"; }
    // A descriptor of ours, not marked close-on-exec, that the session must not inherit.
    { std::ofstream(folder.path() / "ours") << "x"; }
    int ours = open((folder.path() / "ours").c_str(), O_RDONLY);
    ASSERT_GE(ours, 3);

    InstallPrograms stand_ins{(folder.path() / "trelm").string(), "/usr/lib/trelm/trelm-install-update",
                              (folder.path() / "pkexec").string()};
    auto package = folder.path() / "update" / "trelm.deb";
    auto signature = folder.path() / "update" / "trelm.deb.minisig";
    auto launched = package_install_launcher(stand_ins)->launch(package, signature, "0.4.0");
    ASSERT_TRUE(launched.ok()) << launched.error();
    std::string started = file_text(folder.path() / "started");  // blocks until the program runs again
    close(ours);

    EXPECT_EQ(started, "gone\n") << "the person's copy is removed before the program starts";
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "update"));
    EXPECT_EQ(file_text(folder.path() / "pkexec.args"),
              "/usr/lib/trelm/trelm-install-update\n" + package.string() + "\n" + signature.string() + "\n0.4.0\n");
    std::string fds = file_text(folder.path() / "fds");
    EXPECT_EQ(fds.find(dir + "/ours"), std::string::npos) << fds;
}

}  // namespace
}  // namespace trelm::platform
