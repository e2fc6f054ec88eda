// The minisign check of a release, shared by the program and its root install tool, so the two
// accept exactly the same files. It needs libsodium and the standard library only.
#pragma once

#include <span>
#include <string_view>

namespace trelm::app_update {

enum class SignatureVerdict {
    Valid,
    Unreadable,    // the key or the signature file does not decode
    NotTheKey,     // made by another key, or not over these bytes and this trusted comment
    OtherVersion,  // the trusted comment names no version, another one, or more than one
};

// The release key and the signature are the Base64 of minisign's public-key and signature
// files; the trusted comment must name `version` in exactly one "version:" token.
SignatureVerdict check_release_signature(std::span<const unsigned char> file, std::string_view pubkey_base64,
                                         std::string_view signature_base64, std::string_view version);

}  // namespace trelm::app_update
