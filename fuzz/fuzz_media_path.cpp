// Whatever address the page asks for: no key, or a key whose own address is exactly the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    auto key = trelm::media::parse_media_path(path);
    if (key) {
        std::string address = trelm::media::media_page_address(*key);
        if (address.substr(trelm::media::media_origin.size()) != path) std::abort();
    }
    (void)trelm::media::classify_cache_name(path);
    return 0;
}
