// The three store answers as Steam may send them: any body either gives a record that the list
// file reader accepts back unchanged, or an invalid answer; nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/store_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trelm::media;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto details = read_details_answer(body, 10);
    if (details.list && read_details_record(write_details_record(*details.list)) != details.list) std::abort();
    auto shots = read_screenshots_answer(body, 10, "https://shared.akamai.steamstatic.com");
    if (shots.list && read_screenshots_record(write_screenshots_record(*shots.list)) != shots.list) std::abort();
    auto reviews = read_reviews_answer(body);
    if (reviews.list && read_reviews_record(write_reviews_record(*reviews.list)) != reviews.list) std::abort();
    return 0;
}
