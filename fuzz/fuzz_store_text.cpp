// The store text cleaner on any UTF-8 text: what it leaves, shortened, always passes the check
// that the stored-details reader makes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/text.h"
#include "media/store_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trelm;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!app::is_valid_utf8(text)) return 0;
    auto cleaned = media::clean_store_text(text);
    if (!cleaned) return 0;
    if (!app::is_valid_utf8(*cleaned)) std::abort();
    std::string shortened = media::shorten_description(*cleaned);
    if (!media::is_clean_stored_text(shortened, media::description_limit)) std::abort();
    return 0;
}
