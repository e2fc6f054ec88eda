// The fixed application record the shells are built from: identity, the one window, the
// content-security policy (with the digest of the served script), the embedded front end,
// the window icon and the updater settings. Read-only for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"

namespace trelm::app {

// One file of the built page, stored Brotli-compressed (generated at build time).
struct EmbeddedAsset {
    std::string_view path;  // begins with a slash
    std::string_view mime;
    std::span<const unsigned char> brotli;
    std::size_t size;  // decompressed
};

struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

struct EmbeddedFrontend {
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> global_script_hashes;  // quoted 'sha256-…' sources
    std::span<const PageHashes> page_script_hashes;
    std::span<const unsigned char> icon_png;
};

// The table compiled into the program.
const EmbeddedFrontend& embedded_frontend();

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Trelm";
    int width = 1280;
    int height = 800;
    int min_width = 760;
    int min_height = 560;
    bool general_autofill = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
    bool require_signed_version = true;
    std::string install_mode = "passive";
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows top to bottom
};

struct ServedAsset {
    std::string_view mime;
    std::string body;
    bool is_page_document;  // carries the security policy
};

class AppContext {
public:
    std::string name = "Trelm";
    std::string version = "0.3.0";
    std::string identifier = "trelm";
    std::string description = "Bibliothèque personnelle pour parcourir et lancer ses jeux Steam";
    std::string package_name = "trelm";

    WindowConfig window;
    std::vector<std::pair<std::string, std::string>> csp_directives;
    std::string csp_header;  // the policy as sent with the page document
    UpdaterConfig updater;
    WindowIcon icon;

    // The embedded file at path, decompressed; "/" is the page document. Unknown paths
    // without an extension are routes of the page and get the document too.
    std::optional<ServedAsset> serve(std::string_view path) const;

    const EmbeddedFrontend* frontend = nullptr;
};

// Fails (with a diagnostic detail) only when the window icon is missing or unusable.
Result<AppContext, std::string> build_app_context(const EmbeddedFrontend& frontend);

}  // namespace trelm::app
