// minisign files made in the test from a fresh key pair (crypto_sign_keypair): no secret key is
// ever stored. Each part of a signature can be spoiled on its own, so every refusal has a case.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::testing {

inline std::string to_base64(std::span<const unsigned char> bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

inline std::string to_base64(std::string_view text) {
    return to_base64({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

inline std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct SignatureParts {
    bool prehashed = true;                 // "ED"; false signs the file itself ("Ed")
    std::string trusted_comment = "version:0.4.0 file:trelm_0.4.0_amd64.deb";
    bool other_key_id = false;             // the signature names another key
    bool spoil_file_signature = false;
    bool spoil_global_signature = false;
    std::string signed_comment_override;   // the global signature covers this text instead
};

class MinisignKey {
public:
    MinisignKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }
    ~MinisignKey() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

    // The configured form: Base64 of the whole public-key file.
    std::string pubkey() const {
        std::vector<unsigned char> raw = {'E', 'd'};
        raw.insert(raw.end(), key_id_.begin(), key_id_.end());
        raw.insert(raw.end(), public_key_.begin(), public_key_.end());
        return to_base64("untrusted comment: minisign public key 0123456789ABCDEF\n" + to_base64(raw) + "\n");
    }

    // Base64 of a signature file over file.
    std::string sign(std::span<const unsigned char> file, const SignatureParts& parts = {}) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        if (parts.prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, file.data(), file.size(), nullptr, 0);
            crypto_sign_detached(signature.data(), nullptr, digest, sizeof digest, secret_key_.data());
        } else {
            crypto_sign_detached(signature.data(), nullptr, file.data(), file.size(), secret_key_.data());
        }
        if (parts.spoil_file_signature) signature[0] ^= 1;
        std::vector<unsigned char> raw = {'E', static_cast<unsigned char>(parts.prehashed ? 'D' : 'd')};
        auto id = key_id_;
        if (parts.other_key_id) id[0] ^= 1;
        raw.insert(raw.end(), id.begin(), id.end());
        raw.insert(raw.end(), signature.begin(), signature.end());

        std::string covered = parts.signed_comment_override.empty() ? parts.trusted_comment
                                                                    : parts.signed_comment_override;
        std::vector<unsigned char> global_input(signature.begin(), signature.end());
        global_input.insert(global_input.end(), covered.begin(), covered.end());
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_key_.data());
        if (parts.spoil_global_signature) global[5] ^= 1;

        return to_base64("untrusted comment: signature from minisign secret key\n" + to_base64(raw) +
                         "\ntrusted comment: " + parts.trusted_comment + "\n" + to_base64(global) + "\n");
    }

private:
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace trelm::testing
