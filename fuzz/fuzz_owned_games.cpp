// Any body the Steam Web API might send for the owned-games request.
#include <cstdint>
#include <string_view>

#include "steam/steam.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)trelm::steam::decode_owned_games(body);
    return 0;
}
