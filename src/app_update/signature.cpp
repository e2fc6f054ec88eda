// minisign's two file formats, read by hand and checked with libsodium. The public-key file is
// "untrusted comment: …" then Base64 of "Ed" + key id (8) + key (32); the signature file is
// "untrusted comment: …", Base64 of the algorithm ("Ed": the file itself is signed, "ED": its
// BLAKE2b-512) + key id + signature (64), "trusted comment: …", then Base64 of the global
// signature over the signature and the trusted comment. The trusted comment must name the feed's
// version exactly once, so a signature made for one release cannot pass for another.
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app_update/minisign.h"

namespace trelm::app_update {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t key_id_size = 8;

std::optional<Bytes> base64(std::string_view text) {
    // Every 4 Base64 characters give at most 3 bytes; the 3 extra bytes leave room for a final
    // group of fewer than 4 characters.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored and decoding must stop at the very end of the text, so embedded
    // white space or trailing garbage makes the input unreadable.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines of a minisign file: "\n" or "\r\n" endings, a final ending optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // An ending at the very end of the text adds no empty line, so "a\nb\n" gives two lines, while
    // a blank line in the middle is kept and counts.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct PublicKey {
    unsigned char id[key_id_size];
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

std::optional<PublicKey> read_public_key(std::string_view file_base64) {
    auto file = base64(file_base64);
    if (!file) return std::nullopt;
    auto lines = lines_of(as_text(*file));
    // The file must be exactly the comment line and the key line; any extra line, even an empty
    // one in the middle, rejects the key.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
    auto raw = base64(lines[1]);
    // The decoded key line is 42 bytes: the two-byte "Ed" tag, the 8-byte key id and the 32-byte
    // key, copied out below in that order.
    if (!raw || raw->size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::nullopt;
    PublicKey key;
    std::copy_n(raw->begin() + 2, key_id_size, key.id);
    std::copy_n(raw->begin() + 2 + key_id_size, crypto_sign_PUBLICKEYBYTES, key.key);
    return key;
}

struct SignatureFile {
    bool prehashed = false;
    unsigned char id[key_id_size];
    unsigned char signature[crypto_sign_BYTES];
    std::string trusted_comment;
    unsigned char global_signature[crypto_sign_BYTES];
};

std::optional<SignatureFile> read_signature(std::string_view file_base64) {
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    auto file = base64(file_base64);
    if (!file) return std::nullopt;
    auto lines = lines_of(as_text(*file));
    // There must be exactly four lines in this fixed order; the trusted comment line needs the
    // full prefix with its space, while the untrusted one needs only the colon.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return std::nullopt;
    auto raw = base64(lines[1]);
    auto global = base64(lines[3]);
    // The signature line decodes to 74 bytes (2 tag, 8 id, 64 signature), and the global signature
    // must decode to exactly 64.
    if (!raw || raw->size() != 2 + key_id_size + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return std::nullopt;
    SignatureFile signature;
    if ((*raw)[0] != 'E') return std::nullopt;
    // "ED" marks a signature over the file's BLAKE2b hash and "Ed" one over the file itself; any
    // other second byte is refused.
    if ((*raw)[1] == 'D') signature.prehashed = true;
    else if ((*raw)[1] != 'd') return std::nullopt;
    std::copy_n(raw->begin() + 2, key_id_size, signature.id);
    std::copy_n(raw->begin() + 2 + key_id_size, crypto_sign_BYTES, signature.signature);
    // The stored comment starts after "trusted comment: ", which is the exact text the global
    // signature covers.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global->begin(), crypto_sign_BYTES, signature.global_signature);
    return signature;
}

// Exactly one "version:" token, naming the version byte for byte.
bool names_version(std::string_view comment, std::string_view version) {
    constexpr std::string_view prefix = "version:";
    int found = 0;
    bool equal = false;
    while (!comment.empty()) {
        // Tokens are runs of characters other than space and tab; for "timestamp:1 version:2.0.0"
        // only the second token starts with the prefix.
        auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        auto end = comment.find_first_of(" \t");
        std::string_view token = comment.substr(0, end);
        if (token.starts_with(prefix)) {
            ++found;
            // Each matching token overwrites equal, but a count above one fails the result anyway,
            // so "version:2.0.0 version:2.0.0" is refused even though both tokens match.
            equal = token.substr(prefix.size()) == version;
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end);
    }
    return found == 1 && equal;
}

}  // namespace

SignatureVerdict check_release_signature(std::span<const unsigned char> file, std::string_view pubkey_base64,
                                         std::string_view signature_base64, std::string_view version) {
    auto key = read_public_key(pubkey_base64);
    auto signature = read_signature(signature_base64);
    // Both inputs are parsed before any verdict, so an unreadable key or signature is reported as
    // Unreadable rather than as a wrong key.
    if (!key || !signature) return SignatureVerdict::Unreadable;
    // A key id that differs is reported without checking any signature; sodium_memcmp takes the
    // same time wherever the bytes differ.
    if (sodium_memcmp(key->id, signature->id, key_id_size) != 0) return SignatureVerdict::NotTheKey;
    bool file_ok;
    if (signature->prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // The prehashed form signs a 64-byte unkeyed BLAKE2b digest of the file, so the digest
        // size must be crypto_generichash_BYTES_MAX.
        crypto_generichash(digest, sizeof digest, file.data(), file.size(), nullptr, 0);
        file_ok = crypto_sign_verify_detached(signature->signature, digest, sizeof digest, key->key) == 0;
    } else {
        file_ok = crypto_sign_verify_detached(signature->signature, file.data(), file.size(), key->key) == 0;
    }
    if (!file_ok) return SignatureVerdict::NotTheKey;
    // The global signature covers the 64 signature bytes followed by the trusted comment text, in
    // that order, which ties the comment to this file signature.
    Bytes global(signature->signature, signature->signature + crypto_sign_BYTES);
    global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
    if (crypto_sign_verify_detached(signature->global_signature, global.data(), global.size(), key->key) != 0)
        return SignatureVerdict::NotTheKey;
    // The version is checked last, so OtherVersion is returned only for a signature that is
    // otherwise authentic.
    if (!names_version(signature->trusted_comment, version)) return SignatureVerdict::OtherVersion;
    return SignatureVerdict::Valid;
}

}  // namespace trelm::app_update
