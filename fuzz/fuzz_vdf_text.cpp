// Any text KeyValues file the Steam client folder may hold.
#include <cstdint>
#include <string_view>

#include "local/local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto tree = trelm::local::parse_vdf_text(bytes, trelm::local::library_list_limit);
    if (tree) (void)trelm::local::find_key(*tree, "libraryfolders");
    return 0;
}
