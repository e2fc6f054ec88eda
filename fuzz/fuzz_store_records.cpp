// The three list files as found in the media folder: a record that reads is written back to the
// same bytes' meaning, and its view can be built.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/store_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trelm::media;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto details = read_details_record(bytes)) {
        if (read_details_record(write_details_record(*details)) != details) std::abort();
        (void)build_details_state(*details, 0, 0).dump();
    }
    if (auto shots = read_screenshots_record(bytes)) {
        if (read_screenshots_record(write_screenshots_record(*shots)) != shots) std::abort();
        (void)build_screenshots_state(*shots, 10, 0, 0).dump();
    }
    if (auto reviews = read_reviews_record(bytes)) {
        if (read_reviews_record(write_reviews_record(*reviews)) != reviews) std::abort();
        (void)build_reviews_state(*reviews, 0, 0).dump();
    }
    return 0;
}
