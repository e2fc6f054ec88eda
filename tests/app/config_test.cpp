/*
 * Checks the application record built from the embedded frontend: window, icon, updater and
 * content security policy values, the pages and assets it serves, and that an unusable icon stops
 * the build. The policy test ties the script hash in the header to the exact bytes served for the
 * page's script, so changing either one without the other fails.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "app/app_config.h"

namespace {

using namespace trelm::app;

// SHA-256 of the data in standard padded base64, the form used by CSP hash sources; the 32-byte
// digest encodes to 44 characters plus the terminator, which fits in 64.
std::string sha256_base64(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char text[64];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

TEST(AppConfig, RecordAndPolicy) {
    auto context = build_app_context(embedded_frontend());
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_EQ(context->version, "0.3.0");
    EXPECT_EQ(context->identifier, "trelm");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.width, 1280);
    EXPECT_EQ(context->window.min_height, 560);
    EXPECT_EQ(context->icon.width, 256);
    EXPECT_EQ(context->icon.rgba.size(), 256u * 256u * 4u);
    EXPECT_EQ(context->csp_directives.size(), 9u);
    ASSERT_EQ(context->updater.endpoints.size(), 1u);
    EXPECT_EQ(context->updater.endpoints[0].rfind("https://", 0), 0u);
    EXPECT_EQ(context->updater.pubkey.size(), 152u);

    // The digest in the policy is the one of the script exactly as served.
    auto page = context->serve("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->is_page_document);
    EXPECT_EQ(page->mime, "text/html");
    auto src = page->body.find("src=\"/assets/");
    ASSERT_NE(src, std::string::npos);
    // src + 5 skips the `src="` prefix and the substring runs to the closing quote, so
    // src="/assets/x.js" yields "/assets/x.js".
    std::string script_path = page->body.substr(src + 5, page->body.find('"', src + 5) - src - 5);
    auto script = context->serve(script_path);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->mime, "text/javascript");
    std::string digest = "'sha256-" + sha256_base64(script->body) + "'";
    EXPECT_NE(context->csp_header.find("script-src 'self' " + digest), std::string::npos) << context->csp_header;
    EXPECT_NE(context->csp_header.find("connect-src ipc: http://ipc.localhost"), std::string::npos);
    EXPECT_NE(context->csp_header.find("img-src 'self' trelm-media: http://trelm-media.localhost"), std::string::npos);
    // The page must carry no inline style element.
    EXPECT_EQ(page->body.find("<style"), std::string::npos);
}

// Routes without a file, such as "/reglages" or "/jeux/570", fall back to the page document, while
// a missing asset or a path climbing out with ".." is not served at all.
TEST(AppConfig, ServedPaths) {
    auto context = MUST(build_app_context(embedded_frontend()));
    EXPECT_TRUE(context.serve("/reglages")->is_page_document);
    EXPECT_TRUE(context.serve("/jeux/570")->is_page_document);
    EXPECT_FALSE(context.serve("/assets/missing.js").has_value());
    EXPECT_FALSE(context.serve("/../etc/passwd.txt").has_value());
}

// Both an empty icon and bytes that do not decode as PNG must make build_app_context fail; the
// other parts of the frontend are kept as they are.
TEST(AppConfig, UnusableIconStopsTheRecord) {
    const EmbeddedFrontend& real = embedded_frontend();
    static const unsigned char not_png[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
    for (std::span<const unsigned char> icon : {std::span<const unsigned char>(), std::span<const unsigned char>(not_png)}) {
        EmbeddedFrontend broken{real.assets, real.global_script_hashes, real.page_script_hashes, icon};
        EXPECT_FALSE(build_app_context(broken).ok());
    }
}

}  // namespace
