// Any signature text the feed might carry, and any release-key text a test shell might be given:
// the input is split at its first NUL into the key and the signature, checked over a fixed file.
#include <sodium.h>

#include <cstdint>
#include <string_view>

#include "app_update/app_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string_view pubkey = input.substr(0, split);
    std::string_view signature = split == std::string_view::npos ? input : input.substr(split + 1);
    static const unsigned char file[] = "!<arch>\ndebian-binary   ";
    (void)trelm::app_update::verify_release_signature(file, pubkey, signature, "0.4.0");
    return 0;
}
