/*
 * Tests verify_release_signature, which checks a minisign signature of a package against a
 * configured public key, both given as Base64 of the whole file, and requires the trusted comment
 * to name the expected version. Keys and signatures come from MinisignKey, which can spoil one
 * part of a signature at a time, so each refusal has its own case. A last test checks what the
 * minisign program itself produces. Each refusal here must come out as UpdateFailure::Signature.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "../store/store_fixture.h"
#include "app_update/app_update.h"
#include "minisign_fixture.h"

namespace trelm::app_update {
namespace {

using testing::bytes_of;
using testing::MinisignKey;
using testing::SignatureParts;
using testing::to_base64;

// The bytes every signature in these tests covers.
const std::string package = "!<arch>\ndebian-binary   a tiny stand-in for a package";

// Always signs package but verifies file, so passing other bytes tests a changed file under a good
// signature.
bool accepted(const MinisignKey& key, const SignatureParts& parts, std::string_view version = "0.4.0",
              std::string_view file = package) {
    return verify_release_signature(bytes_of(file), key.pubkey(), key.sign(bytes_of(package), parts), version).ok();
}

// Both the prehashed (ED) and the plain (Ed) form are accepted, and the version token is found
// among tokens split by tabs or runs of spaces.
TEST(Signature, AcceptsBothAlgorithms) {
    MinisignKey key;
    EXPECT_TRUE(accepted(key, {.prehashed = true}));
    EXPECT_TRUE(accepted(key, {.prehashed = false}));
    EXPECT_TRUE(accepted(key, {.trusted_comment = "timestamp:1\tversion:0.4.0  file:x"})) << "tabs and spaces";
}

TEST(Signature, EachRefusal) {
    MinisignKey key;
    MinisignKey other;
    std::string good = key.sign(bytes_of(package));
    struct Case {
        std::string pubkey;
        std::string signature;
        std::string file;
        std::string version;
        const char* why;
    };
    // The version must appear as one whole token "version:<version>", exactly once: "0.4.0-rc.1"
    // is not "0.4.0", a repeated token and a token with a prefix are refused. A trusted comment
    // that differs from the text the global signature covers is refused too.
    const Case cases[] = {
        {"pas du base64", good, package, "0.4.0", "key does not decode"},
        {to_base64("untrusted comment: x\nRWQ=\n"), good, package, "0.4.0", "key too short"},
        {key.pubkey(), "pas du base64", package, "0.4.0", "signature does not decode"},
        {key.pubkey(), to_base64("untrusted comment: x\n"), package, "0.4.0", "signature file cut short"},
        {key.pubkey(), key.sign(bytes_of(package), {.other_key_id = true}), package, "0.4.0", "key ids differ"},
        {other.pubkey(), good, package, "0.4.0", "another key"},
        {key.pubkey(), good, package + "!", "0.4.0", "file changed (ED)"},
        {key.pubkey(), key.sign(bytes_of(package), {.prehashed = false}), package + "!", "0.4.0",
         "file changed (Ed)"},
        {key.pubkey(), key.sign(bytes_of(package), {.spoil_file_signature = true}), package, "0.4.0",
         "file signature spoiled"},
        {key.pubkey(), key.sign(bytes_of(package), {.spoil_global_signature = true}), package, "0.4.0",
         "global signature spoiled"},
        {key.pubkey(), key.sign(bytes_of(package), {.signed_comment_override = "version:0.4.0"}), package, "0.4.0",
         "trusted comment changed after signing"},
        {key.pubkey(), key.sign(bytes_of(package), {.trusted_comment = "file:trelm.deb"}), package, "0.4.0",
         "no version named"},
        {key.pubkey(), good, package, "0.4.1", "another version named"},
        {key.pubkey(), key.sign(bytes_of(package), {.trusted_comment = "version:0.4.0-rc.1"}), package, "0.4.0",
         "a longer version"},
        {key.pubkey(), key.sign(bytes_of(package), {.trusted_comment = "version:0.4.0 version:0.4.0"}), package,
         "0.4.0", "the version twice"},
        {key.pubkey(), key.sign(bytes_of(package), {.trusted_comment = "xversion:0.4.0"}), package, "0.4.0",
         "not a version token"},
    };
    for (const Case& c : cases) {
        auto result = verify_release_signature(bytes_of(c.file), c.pubkey, c.signature, c.version);
        ASSERT_FALSE(result.ok()) << c.why;
        EXPECT_EQ(result.error(), UpdateFailure::Signature) << c.why;
    }
}

std::string file_text(const std::filesystem::path& path) {
    // Binary mode so the key and signature files are read byte for byte.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Debian's minisign makes the key pair and the signatures, both algorithms.
TEST(Signature, AcceptsWhatMinisignSigns) {
    testing::TempFolder folder;
    auto at = [&](const char* name) { return (folder.path() / name).string(); };
    { std::ofstream(at("trelm.deb"), std::ios::binary) << package; }
    std::string minisign = TRELM_MINISIGN;
    // -G makes a key pair and -W leaves the secret key without a password, so no prompt blocks the
    // test.
    std::string keygen = minisign + " -G -W -p '" + at("key.pub") + "' -s '" + at("key.sec") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(keygen.c_str()), 0);
    // The empty option signs in minisign's default prehashed form and " -l" in the legacy plain
    // form, so both algorithms are tested against real output.
    for (std::string algorithm : {"", " -l"}) {
        std::string sign = minisign + " -S" + algorithm + " -s '" + at("key.sec") + "' -m '" + at("trelm.deb") +
                           "' -t 'version:0.4.0 file:trelm.deb' >/dev/null 2>&1";
        ASSERT_EQ(std::system(sign.c_str()), 0) << algorithm;
        std::string pubkey = to_base64(file_text(at("key.pub")));
        std::string signature = to_base64(file_text(at("trelm.deb.minisig")));
        // 152 characters, fewer when the key id has leading zeros (minisign drops them).
        EXPECT_LE(pubkey.size(), 152u);
        // Base64 padding keeps the length a multiple of 4.
        EXPECT_EQ(pubkey.size() % 4, 0u);
        EXPECT_TRUE(verify_release_signature(bytes_of(package), pubkey, signature, "0.4.0").ok()) << algorithm;
        // The same real signature is refused when another version is expected.
        EXPECT_FALSE(verify_release_signature(bytes_of(package), pubkey, signature, "0.4.1").ok()) << algorithm;
    }
}

}  // namespace
}  // namespace trelm::app_update
