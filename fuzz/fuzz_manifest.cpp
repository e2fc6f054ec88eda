// Any appmanifest_<id>.acf; the first four bytes choose the id the file name would carry.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "local/local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t file_id = 0;
    if (size >= sizeof file_id) {
        std::memcpy(&file_id, data, sizeof file_id);
        data += sizeof file_id;
        size -= sizeof file_id;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)trelm::local::read_app_manifest(bytes, file_id);
    (void)trelm::local::read_app_manifest(bytes, 10);
    return 0;
}
