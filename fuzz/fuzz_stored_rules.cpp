// Any text the collections read from the store or a Steam client file: the strict JSON reader,
// then the rule, app id list and tag catalog readers on it; a catalog that reads writes back to
// a text that reads to the same catalog.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collections/collections.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = trelm::app::parse_strict_json(text)) (void)trelm::collections::parse_filter_spec(*value);
    (void)trelm::app::parse_strict_json(text, {.depth_limit = 8, .refuse_repeated_keys = true});
    (void)trelm::collections::parse_app_id_list(text);
    if (auto catalog = trelm::collections::parse_tag_catalog_json(text)) {
        auto again = trelm::collections::parse_tag_catalog_json(trelm::collections::write_tag_catalog_json(*catalog));
        if (!again || *again != *catalog) std::abort();
    }
    (void)trelm::collections::rule_fingerprint(text, text, text);
    return 0;
}
