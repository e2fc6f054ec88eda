// Any body the update feed might send, read for both supported machines and another one.
#include <cstdint>
#include <string_view>

#include "app_update/app_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const trelm::app_update::SemVer current = *trelm::app_update::parse_semver("0.3.0");
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (std::string_view machine : {"x86_64", "aarch64", "riscv64"}) {
        auto answer = trelm::app_update::read_feed(body, current, machine);
        if (answer.ok() && answer->release) (void)trelm::app_update::url_origin(answer->release->url);
    }
    (void)trelm::app_update::parse_semver(body);
    return 0;
}
