// Building the application record. The policy's script digest comes from the build, computed
// over the script exactly as served; the icon must decode or start-up stops.
#include "app/app_config.h"

#include <brotli/decode.h>
#include <png.h>

namespace trelm::app {
namespace {

#if !defined(TRELM_UPDATE_FEED) || !defined(TRELM_UPDATE_PUBKEY)
#error "TRELM_UPDATE_FEED and TRELM_UPDATE_PUBKEY come from the build settings"
#endif

// The release host's feed and the release key (Base64 of a minisign public-key file), fixed
// when the program is configured; the build refuses another shape of either.
constexpr std::string_view update_feed = TRELM_UPDATE_FEED;
constexpr std::string_view update_pubkey = TRELM_UPDATE_PUBKEY;

// Fails on an empty buffer, an unreadable PNG, or an image that is not square with a side from 1
// to 1024 pixels; on success the pixels come out as 8-bit RGBA whatever format the file stores
// them in.
Result<WindowIcon, std::string> decode_icon(std::span<const unsigned char> png) {
    if (png.empty()) return fail(std::string("icône de la fenêtre absente"));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return fail(std::string("icône de la fenêtre illisible : ") + image.message);
    // The size is checked before any buffer is allocated, so a header that claims a huge or oblong
    // image is refused before PNG_IMAGE_SIZE is computed from it.
    if (image.width == 0 || image.width != image.height || image.width > 1024) {
        png_image_free(&image);
        return fail(std::string("icône de la fenêtre inutilisable : taille inattendue"));
    }
    // Setting the format after begin_read makes libpng convert while finishing; PNG_IMAGE_SIZE
    // then gives width × height × 4 bytes, e.g. 256 × 256 × 4 = 262144, and a row stride of 0
    // means rows packed top to bottom.
    image.format = PNG_FORMAT_RGBA;
    WindowIcon icon;
    icon.width = static_cast<int>(image.width);
    icon.height = static_cast<int>(image.height);
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr))
        return fail(std::string("icône de la fenêtre illisible : ") + image.message);
    return icon;
}

// Joins the directives in their given order as "name sources" separated by "; ", and appends each
// script digest only after the sources of script-src, so {"script-src", "'self'"} with one digest
// becomes "script-src 'self' 'sha256-…'".
std::string build_csp_header(const std::vector<std::pair<std::string, std::string>>& directives,
                             std::span<const std::string_view> script_hashes) {
    std::string header;
    for (const auto& [name, sources] : directives) {
        if (!header.empty()) header += "; ";
        header += name;
        header += ' ';
        header += sources;
        if (name == "script-src")
            for (std::string_view hash : script_hashes) {
                header += ' ';
                header += hash;
            }
    }
    return header;
}

bool has_extension(std::string_view path) {
    // Only the last path segment counts: rfind gives npos when there is no slash, and npos + 1
    // wraps to 0, so the whole string is used. "/assets/app.js" has an extension, "/library/42"
    // has none, and a dot in an earlier folder such as "/a.b/c" is ignored.
    std::string_view last = path.substr(path.rfind('/') + 1);
    return last.find('.') != std::string_view::npos;
}

}  // namespace

std::optional<ServedAsset> AppContext::serve(std::string_view path) const {
    if (!frontend) return std::nullopt;
    // Empty, root and extension-less paths are page routes and all map to the document; an unknown
    // file that has an extension answers nothing rather than the document.
    if (path.empty() || path == "/" || !has_extension(path)) path = "/index.html";
    for (const EmbeddedAsset& asset : frontend->assets) {
        if (asset.path != path) continue;
        // The body is sized to the recorded length and decoding must fill it exactly, so a stream
        // that fails or yields a different length ends the process instead of serving a truncated
        // file.
        std::string body(asset.size, '\0');
        std::size_t decoded = body.size();
        auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(body.data()));
        if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
            trelm_panic("fichier intégré corrompu");
        // Only the document is flagged as carrying the security policy.
        return ServedAsset{asset.mime, std::move(body), path == "/index.html"};
    }
    return std::nullopt;
}

Result<AppContext, std::string> build_app_context(const EmbeddedFrontend& frontend) {
    AppContext context;
    context.frontend = &frontend;
    // TRY returns the icon failure from this function, which is the only way building the record
    // can fail.
    context.icon = TRY(decode_icon(frontend.icon_png));
    context.csp_directives = {
        {"base-uri", "'none'"},
        {"connect-src", "ipc: http://ipc.localhost"},
        {"default-src", "'self'"},
        {"font-src", "'self'"},
        {"form-action", "'none'"},
        {"img-src", "'self' trelm-media: http://trelm-media.localhost"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self'"},
    };
    // The policy goes only with /index.html, so its digests are the global ones plus that page's
    // own; digests listed for other paths are left out.
    std::vector<std::string_view> hashes(frontend.global_script_hashes.begin(),
                                         frontend.global_script_hashes.end());
    for (const PageHashes& page : frontend.page_script_hashes)
        if (page.path == "/index.html") hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    context.csp_header = build_csp_header(context.csp_directives, hashes);
    // The updater gets exactly one feed endpoint, the one fixed at configuration.
    context.updater.endpoints = {std::string(update_feed)};
    context.updater.pubkey = std::string(update_pubkey);
    return context;
}

}  // namespace trelm::app
