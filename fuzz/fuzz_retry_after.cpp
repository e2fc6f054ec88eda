// A Retry-After header from the network and the stored end read back from the database: the
// end of the hold-back must never pass the cap, whatever the text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/time.h"
#include "steam/steam.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trelm;
    std::string text(reinterpret_cast<const char*>(data), size);
    const app::Instant now = app::Instant(std::chrono::seconds(1'765'000'000));
    app::Instant end = steam::hold_back_end(std::optional<std::string>(text), now);
    if (end > now + steam::hold_back_window) std::abort();
    (void)app::parse_rfc2822(text);
    (void)app::parse_rfc3339(text);
    (void)steam::hold_back_active_at(text, now);
    return 0;
}
