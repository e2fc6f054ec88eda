// Any cloud-storage-namespace-1.json: nothing, or entries that keep every rule of the reader.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collections/steam_collections.h"

namespace collections = trelm::collections;

// Accepts any bytes. Only when the reader returns entries are their rules checked, and any broken
// rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto entries = collections::read_cloud_collections(bytes);
    if (!entries) return 0;
    for (const auto& entry : *entries) {
        // Every entry, deleted or not, needs an id and a version within their length limits.
        if (entry.id.empty() || entry.id.size() > collections::cloud_id_limit) std::abort();
        if (entry.version.empty() || entry.version.size() > collections::cloud_version_limit) std::abort();
        // Comparing any accepted version with itself must give 0.
        if (collections::compare_steam_versions(entry.version, entry.version) != 0) std::abort();
        // Deleted entries are exempt from the name and list checks below.
        if (entry.deleted) continue;
        if (entry.name.empty()) std::abort();
        // is_sorted plus no equal neighbours means each list is strictly ascending, so every id in
        // it lies between 1 and 2147483647.
        for (const auto* list : {&entry.added, &entry.removed})
            if (!std::is_sorted(list->begin(), list->end()) ||
                std::adjacent_find(list->begin(), list->end()) != list->end() ||
                (!list->empty() && (list->front() == 0 || list->back() > 2147483647u)))
                std::abort();
        // An entry whose id is "hidden" must never carry a filter_spec.
        if (entry.id == "hidden" && entry.filter_spec) std::abort();
    }
    return 0;
}
