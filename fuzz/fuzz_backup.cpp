// A backup file as the page hands it over: the answer is a record that passes every rule, or a
// refusal; an accepted record written again reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto now = *trelm::app::parse_rfc3339("2030-01-01T00:00:00Z");
    auto parsed = trelm::backup::parse_backup(text, "76561197960265729", now);
    if (parsed.ok()) {
        std::string written = trelm::backup::write_backup_text(parsed.value());
        auto again = trelm::backup::read_backup(written);
        if (!again || trelm::backup::write_backup_text(*again) != written) std::abort();
        if (!trelm::backup::validate_backup(*again, "76561197960265729").ok()) std::abort();
    }
    return 0;
}
