// Whatever the person types as a Steam account: the answer is an ID of 17 digits or a refusal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/account.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto result = trelm::account::validate_steam_id(input);
    if (result.ok()) {
        const std::string& id = result.value();
        if (id.size() != 17) std::abort();
        for (char c : id)
            if (c < '0' || c > '9') std::abort();
    }
    return 0;
}
