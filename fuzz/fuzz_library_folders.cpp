// Any steamapps/libraryfolders.vdf: nothing, or 1 to 64 libraries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/local.h"

// A refusal is fine; an accepted file must yield between 1 and library_count_limit libraries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto folders = trelm::local::parse_library_folders(bytes);
    if (folders && (folders->empty() || folders->size() > trelm::local::library_count_limit)) std::abort();
    return 0;
}
