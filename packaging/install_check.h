// The install tool's whole work, kept apart from its `main` so the tests can run it on packages of
// their own: the person's package and signature are read once each into memory, the package
// written from there to a new folder only root can enter; the signature is checked on those bytes
// with the release key built into the tool, the control file of the copy must name Trelm and the
// signed version, and only that copy is handed to apt-get. Nothing is run before every check has passed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trelm::install_update {

// Exit statuses: each refusal class has its own, so a caller can tell them apart.
inline constexpr int status_usage = 2;
inline constexpr int status_unreadable = 1;
inline constexpr int status_signature = 3;
inline constexpr int status_not_trelm = 4;
inline constexpr int status_apt = 5;

struct Settings {
    std::string pubkey;                           // Base64 of the release's minisign public-key file
    std::filesystem::path copies_parent = "/var/tmp";
    std::vector<std::string> apt_get = {"/usr/bin/apt-get"};  // tests add "-s" (simulation)
    std::string dpkg_deb = "/usr/bin/dpkg-deb";
    bool require_root = true;
    std::function<void()> after_copy;  // tests change the person's files here
};

struct Outcome {
    int status = 0;
    std::string message;  // one French line when status is not 0
};

// args are PACKAGE SIGNATURE VERSION. The copies are removed before returning.
Outcome install_update(const std::vector<std::string>& args, const Settings& settings);

}  // namespace trelm::install_update
