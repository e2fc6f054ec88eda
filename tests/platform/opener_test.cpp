// The link opener: the three link forms only, the desktop's handler through GIO with "no
// handler" told from "the handler failed", and the log file of the headless shell. Each GIO case
// runs in a child process, because GIO reads the XDG folders once per process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opener/opener.h"
#include "../local/test_folders.h"

namespace {

using namespace trelm::platform;
using trelm::testing::read_file;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;

TEST(LinkForms, BuiltAndAccepted) {
    EXPECT_EQ(steam_link(LinkTarget::Run, 440), "steam://run/440");
    EXPECT_EQ(steam_link(LinkTarget::Details, 440), "steam://nav/games/details/440");
    EXPECT_EQ(steam_link(LinkTarget::Store, 440), "https://store.steampowered.com/app/440/");
    EXPECT_EQ(steam_link(LinkTarget::Run, 4294967295u), "steam://run/4294967295");
    for (auto target : {LinkTarget::Run, LinkTarget::Details, LinkTarget::Store})
        EXPECT_TRUE(is_program_link(steam_link(target, 220)));
    for (std::string refused : {
             "", "steam://run/", "steam://run/0", "steam://run/010", "steam://run/4294967296",
             "steam://run/+1", "steam://run/1/", "steam://run/1 --silent", "steam://run/1\n",
             "steam://rungameid/1", "steam://install/1", "steam://nav/games/details/",
             "STEAM://run/1", "https://store.steampowered.com/app/1", "https://store.steampowered.com/app//",
             "https://store.steampowered.com/app/1/x", "https://store.steampowered.com.evil/app/1/",
             "http://store.steampowered.com/app/1/", "https://evil.example/app/1/",
             "file:///etc/passwd", "steam://run/1;rm -rf ~"}) {
        EXPECT_FALSE(is_program_link(refused)) << refused;
    }
    EXPECT_EQ(open_error_name(OpenError::HandlerMissing), "HandlerMissing");
    EXPECT_EQ(open_error_name(OpenError::Failed), "Failed");
}

TEST(LogOpener, AppendsEachAcceptedLink) {
    TempFolder temp;
    const fs::path log = temp.path() / "liens.txt";
    LinkOpener opener = log_link_opener(log);
    EXPECT_TRUE(opener("steam://run/440").ok());
    EXPECT_TRUE(opener("https://store.steampowered.com/app/440/").ok());
    auto refused = opener("steam://install/440");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), OpenError::Failed);
    EXPECT_EQ(read_file(log), "steam://run/440\nhttps://store.steampowered.com/app/440/\n");
    auto unwritable = log_link_opener(temp.path() / "missing" / "liens.txt")("steam://run/440");
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), OpenError::Failed);
}

enum class Outcome { Opened, HandlerMissing, Failed, ChildBroken };

// A desktop with its own XDG folders and nothing else: no system handler can answer.
struct FakeDesktop {
    TempFolder root;

    fs::path data() const { return root.path() / "data"; }
    fs::path config() const { return root.path() / "config"; }
    fs::path received(std::string_view handler) const { return root.path() / ("received-" + std::string(handler)); }

    FakeDesktop() {
        fs::create_directories(data() / "applications");
        fs::create_directories(config());
        fs::create_directories(root.path() / "empty");
        // The handler writes the one argument it got, so the test sees exactly what arrived.
        const fs::path script = root.path() / "handler.sh";
        write_file(script, "#!/bin/sh\nprintf '%s' \"$2\" > \"" + root.path().string() +
                               "/received-$1.tmp\" && /bin/mv \"" + root.path().string() +
                               "/received-$1.tmp\" \"" + root.path().string() + "/received-$1\"\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    void add_handler(std::string_view name, std::string_view scheme, std::string_view extra = "") {
        write_file(data() / "applications" / ("trelm-test-" + std::string(name) + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" +
                       (root.path() / "handler.sh").string() + " " + std::string(name) +
                       " %u\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\nNoDisplay=true\n" +
                       std::string(extra));
        std::string list = read_file(config() / "mimeapps.list");
        if (list.empty()) list = "[Default Applications]\n";
        list += "x-scheme-handler/" + std::string(scheme) + "=trelm-test-" + std::string(name) + ".desktop\n";
        write_file(config() / "mimeapps.list", list);
    }

    // Opens the link in a child process living in this desktop; the child's exit code carries
    // the answer. A child that does not end is killed and reported, never waited on for ever.
    Outcome open(std::string_view link) const {
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("HOME", root.path().c_str(), 1);
            ::setenv("XDG_DATA_HOME", data().c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
            ::setenv("XDG_DATA_DIRS", (root.path() / "empty").c_str(), 1);
            ::setenv("XDG_CONFIG_DIRS", (root.path() / "empty").c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            ::setenv("PATH", (root.path() / "empty").c_str(), 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            auto result = gio_link_opener()(link);
            ::_exit(result.ok() ? 0 : result.error() == OpenError::HandlerMissing ? 10 : 11);
        }
        if (child < 0) return Outcome::ChildBroken;
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                if (!WIFEXITED(status)) return Outcome::ChildBroken;
                switch (WEXITSTATUS(status)) {
                case 0: return Outcome::Opened;
                case 10: return Outcome::HandlerMissing;
                case 11: return Outcome::Failed;
                default: return Outcome::ChildBroken;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return Outcome::ChildBroken;
    }

    // What the handler received; empty when it has not run (after a bounded wait).
    std::string wait_received(std::string_view handler) const {
        for (int i = 0; i < 1000 && !fs::exists(received(handler)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return read_file(received(handler));
    }
};

TEST(GioOpener, RegisteredHandlerReceivesExactlyTheLink) {
    FakeDesktop desktop;
    desktop.add_handler("steam", "steam");
    desktop.add_handler("browser", "https");
    for (const std::string link : {"steam://run/440", "steam://nav/games/details/440"}) {
        fs::remove(desktop.received("steam"));
        ASSERT_EQ(desktop.open(link), Outcome::Opened) << link;
        EXPECT_EQ(desktop.wait_received("steam"), link);
    }
    ASSERT_EQ(desktop.open("https://store.steampowered.com/app/440/"), Outcome::Opened);
    EXPECT_EQ(desktop.wait_received("browser"), "https://store.steampowered.com/app/440/");
}

TEST(GioOpener, NoHandlerIsHandlerMissing) {
    FakeDesktop desktop;
    desktop.add_handler("browser", "https");
    EXPECT_EQ(desktop.open("steam://run/440"), Outcome::HandlerMissing);
    EXPECT_EQ(desktop.open("steam://nav/games/details/440"), Outcome::HandlerMissing);
    FakeDesktop bare;
    EXPECT_EQ(bare.open("https://store.steampowered.com/app/440/"), Outcome::HandlerMissing);
}

TEST(GioOpener, HandlerThatCannotStartIsFailed) {
    // The handler wants a terminal and this desktop has none: GIO finds it but cannot start it.
    FakeDesktop desktop;
    desktop.add_handler("steam", "steam", "Terminal=true\n");
    EXPECT_EQ(desktop.open("steam://run/440"), Outcome::Failed);
    EXPECT_FALSE(fs::exists(desktop.received("steam")));
}

TEST(GioOpener, UnexpectedFormNeverReachesTheHandler) {
    FakeDesktop desktop;
    desktop.add_handler("steam", "steam");
    for (const std::string link : {"steam://install/440", "steam://run/440 -console", "steam://run/0"}) {
        EXPECT_EQ(desktop.open(link), Outcome::Failed) << link;
    }
    // The handler would have run by now for an accepted link; see that it still can.
    ASSERT_EQ(desktop.open("steam://run/10"), Outcome::Opened);
    EXPECT_EQ(desktop.wait_received("steam"), "steam://run/10");
}

}  // namespace
