// The two installer launchers. The real one detaches a session of its own: pkexec runs the
// package's install tool with the paths of the package and its signature and the version as
// arguments, then that session removes the person's copies and starts Trelm again, whatever the
// tool answered (a refused password is reported by that next start). Nothing of ours is
// inherited but the standard output and error; everything the child needs is prepared before
// the fork.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/call.h"
#include "platform/folders/folders.h"
#include "platform/updater/updater.h"

namespace trelm::platform {
namespace {

bool executable(std::string_view path) { return access(std::string(path).c_str(), X_OK) == 0; }

class PackageInstallLauncher final : public InstallLauncher {
public:
    explicit PackageInstallLauncher(InstallPrograms programs) : programs_(std::move(programs)) {}

    bool usable() const override {
        return running_program() == programs_.program && executable(programs_.pkexec) && executable(programs_.tool);
    }

    Result<Unit, std::string> launch(const std::filesystem::path& package, const std::filesystem::path& signature,
                                     const std::string& version) override {
        std::string pkexec = programs_.pkexec;
        std::string tool = programs_.tool;
        std::string path = package.string();
        std::string signature_path = signature.string();
        std::string version_text = version;
        std::string folder = package.parent_path().string();
        std::string program = programs_.program;
        char* install_argv[] = {pkexec.data(), tool.data(), path.data(), signature_path.data(), version_text.data(),
                                nullptr};
        char* restart_argv[] = {program.data(), nullptr};

        pid_t pid = fork();
        if (pid < 0) return fail(std::string("fork : ") + std::strerror(errno));
        if (pid > 0) return Unit{};

        // The child: async-signal-safe calls only from here on.
        setsid();
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != 0) dup2(null, 0);
        close_range(3, ~0u, 0);
        pid_t tool_pid = fork();
        if (tool_pid == 0) {
            execv(install_argv[0], install_argv);
            _exit(127);
        }
        if (tool_pid > 0) {
            int status = 0;
            while (waitpid(tool_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        unlink(path.c_str());
        unlink(signature_path.c_str());
        rmdir(folder.c_str());
        execv(restart_argv[0], restart_argv);
        _exit(127);
    }

private:
    InstallPrograms programs_;
};

class RecordingInstallLauncher final : public InstallLauncher {
public:
    explicit RecordingInstallLauncher(std::filesystem::path log) : log_(std::move(log)) {}

    bool usable() const override { return true; }

    Result<Unit, std::string> launch(const std::filesystem::path& package, const std::filesystem::path& signature,
                                     const std::string& version) override {
        app::Json line = app::Json::object();
        line["package"] = package.string();
        line["signature"] = signature.string();
        line["version"] = version;
        std::string text = app::json_text(line) + "\n";
        int fd = open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail("journal d’installation : " + std::string(std::strerror(errno)));
        ssize_t written = write(fd, text.data(), text.size());
        int saved = errno;
        close(fd);
        if (written != static_cast<ssize_t>(text.size()))
            return fail("journal d’installation : " + std::string(std::strerror(written < 0 ? saved : EIO)));
        return Unit{};
    }

private:
    std::filesystem::path log_;
};

}  // namespace

std::shared_ptr<InstallLauncher> package_install_launcher(InstallPrograms programs) {
    return std::make_shared<PackageInstallLauncher>(std::move(programs));
}

std::shared_ptr<InstallLauncher> recording_install_launcher(std::filesystem::path log) {
    return std::make_shared<RecordingInstallLauncher>(std::move(log));
}

}  // namespace trelm::platform
