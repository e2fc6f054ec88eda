// Whatever bytes sit in the cache or arrive from an image server: a refusal, or a picture whose
// type and size are within the limits and whose bytes are the input unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto image = trelm::media::validate_image(bytes, std::nullopt);
    if (image) {
        if (image->bytes != bytes) std::abort();
        if (image->width < 1 || image->width > 8192 || image->height < 1 || image->height > 8192) std::abort();
        if (std::uint64_t{image->width} * image->height > 12'000'000) std::abort();
    }
    return 0;
}
