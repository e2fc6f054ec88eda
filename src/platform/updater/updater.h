// The Linux side of application updates: the URL parser the origin rule relies on, the machine
// name, the verified package written to a private folder, the Debian package checks and the
// installer launchers. The real launcher only runs the package's own install tool through
// pkexec, with the paths of the package and its signature and the version as plain arguments;
// no shell ever sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/result.h"

namespace trelm::platform {

// An absolute URL as libcurl's parser writes it; scheme and host in lower case, an IPv6 host in
// brackets, the port only when written.
struct ParsedUrl {
    std::string scheme;
    std::string host;  // empty when the URL has none
    std::optional<std::uint32_t> port;
};

std::optional<ParsedUrl> parse_url(std::string_view url);

// The running machine as uname names it ("x86_64", "aarch64", …).
std::string machine_name();

// A verified package on disk beside its signature: two files, mode 0600, in a new folder of mode
// 0700. Only what was written is kept: the checks read the caller's bytes, the very ones written,
// never the file back. The folder and files are removed when dropped unless kept.
class PackageFile {
public:
    // Creates the folder inside parent (made with mode 0700 when missing) and writes the package
    // and the signature text to files created O_EXCL | O_NOFOLLOW.
    static Result<PackageFile, std::string> write(const std::filesystem::path& parent,
                                                  std::span<const unsigned char> bytes, std::string_view signature);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    ~PackageFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& signature_path() const { return signature_path_; }
    // Left on disk for whoever was handed the paths.
    void keep() { keep_ = true; }

private:
    PackageFile() = default;
    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::filesystem::path signature_path_;
    bool keep_ = false;
};

// An ar archive whose first member is "debian-binary".
bool looks_like_deb(std::span<const unsigned char> bytes);
// The package's name as `dpkg-deb --field PATH Package` prints it.
Result<std::string, std::string> deb_package_name(const std::filesystem::path& path);

// Starts the installation of a verified package. `launch` returns once the installer runs on
// its own; the caller then ends the process.
class InstallLauncher {
public:
    virtual ~InstallLauncher() = default;
    virtual bool usable() const = 0;
    virtual Result<Unit, std::string> launch(const std::filesystem::path& package,
                                             const std::filesystem::path& signature, const std::string& version) = 0;
};

// Where the Debian package puts the program and its install tool.
inline constexpr std::string_view installed_program = "/usr/bin/trelm";
inline constexpr std::string_view install_tool = "/usr/lib/trelm/trelm-install-update";
inline constexpr std::string_view pkexec_program = "/usr/bin/pkexec";

// The programs the real launcher runs; tests put stand-ins in their place.
struct InstallPrograms {
    std::string program{installed_program};  // usable only when this is the running program
    std::string tool{install_tool};
    std::string pkexec{pkexec_program};
};

// pkexec and the install tool, in a detached session; the person's side then removes its copy of
// the package and starts the program again. Usable only in the packaged program.
std::shared_ptr<InstallLauncher> package_install_launcher(InstallPrograms programs = {});
// Appends {"package", "signature", "version"} to the log file and leaves both files there.
std::shared_ptr<InstallLauncher> recording_install_launcher(std::filesystem::path log);

}  // namespace trelm::platform
