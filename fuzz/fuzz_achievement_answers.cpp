// Steam's two achievement answers and the stored lists they become: the token reader accepts
// exactly what the strict tree reader accepts, with repeated keys refused or not; any body either
// decodes to items whose stored texts read back unchanged, or to a failure (always when it does
// not read or echoes the key); a stored text that reads is written back to a text that reads the
// same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "achievements/achievements.h"
#include "achievements/answer_reader.h"
#include "app/strict_json.h"

namespace {

using namespace trelm;
using namespace trelm::achievements;

constexpr std::string_view key = "0123456789abcdef0123456789abcdef";
constexpr std::string_view steam_id = "76561197960265729";
constexpr std::string_view base = "https://cdn.akamai.steamstatic.com";

template <typename Item>
void check_round_trip(const std::vector<Item>& items,
                      Result<std::vector<Item>, UnreadableList> (*reader)(std::string_view),
                      std::string (*writer)(const std::vector<Item>&)) {
    auto again = reader(writer(items));
    if (!again.ok() || again.value() != items) std::abort();
}

void check_ids(const auto& items) {
    if (items.size() > achievement_list_limit) std::abort();  // empty when every name was refused
    for (const auto& item : items)
        if (!is_valid_api_name(item.id)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto read = read_schema_items(body); read.ok())
        check_round_trip(read.value(), read_schema_items, write_schema_items);
    if (auto read = read_progress_items(body); read.ok())
        check_round_trip(read.value(), read_progress_items, write_progress_items);

    auto check = check_answer_text(body, 129, std::string(key));
    if (check.reads != app::parse_strict_json(body, {.depth_limit = 129}).has_value()) std::abort();
    if (check_answer_text(body, 129, std::string(key), true).reads !=
        app::parse_strict_json(body, {.depth_limit = 129, .refuse_repeated_keys = true}).has_value())
        std::abort();
    const bool refused = !check.reads || check.mentions_key;

    const app::Instant now = app::Instant(std::chrono::seconds(1800000000));
    for (long status : {200L, 400L, 403L}) {
        SchemaFetch schema = decode_schema_answer(status, body, key, steam_id, 440, base);
        if (refused && status == 200 && schema.kind != SchemaFetch::Kind::Failed) std::abort();
        if (schema.kind == SchemaFetch::Kind::Listed) {
            check_ids(schema.items);
            check_round_trip(schema.items, read_schema_items, write_schema_items);
        }
        ProgressFetch progress = decode_progress_answer(status, body, key, steam_id, 440, now);
        if (refused && progress.kind != ProgressFetch::Kind::Failed) std::abort();
        if (progress.kind == ProgressFetch::Kind::Listed) {
            check_ids(progress.items);
            check_round_trip(progress.items, read_progress_items, write_progress_items);
        }
    }
    return 0;
}
