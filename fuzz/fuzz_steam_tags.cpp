// Any GetItems or GetTagList answer body: refused whole, or results that keep every rule of the
// readers (the requested ids only, at most 20 ascending tags per game; 1 to 10,000 named tags).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/text.h"
#include "steam_tags/steam_tags.h"

namespace tags = trelm::steam_tags;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::vector<std::uint32_t> asked = {570, 730, 10};
    if (auto answers = tags::read_store_items_answer(body, asked); answers.ok()) {
        if (answers->size() != asked.size()) std::abort();
        for (const auto& [app_id, game_tags] : *answers) {
            if (std::find(asked.begin(), asked.end(), app_id) == asked.end()) std::abort();
            if (!game_tags) continue;
            if (game_tags->size() > tags::tags_per_game || !std::is_sorted(game_tags->begin(), game_tags->end()) ||
                std::adjacent_find(game_tags->begin(), game_tags->end()) != game_tags->end() ||
                (!game_tags->empty() && game_tags->front() == 0))
                std::abort();
        }
    }
    if (auto catalog = tags::read_tag_catalog_answer(body); catalog.ok()) {
        if (catalog->empty() || catalog->size() > tags::catalog_limit || catalog->contains(0)) std::abort();
        for (const auto& [id, name] : *catalog)
            if (name.empty() || trelm::app::trim_white_space(name) != name || trelm::app::has_control_character(name))
                std::abort();
    }
    return 0;
}
