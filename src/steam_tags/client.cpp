// The two keyless tag requests and their strict readings. An answer is taken whole or refused
// whole, except that one unusable item only leaves its own game without answer.
#include <set>

#include "app/text.h"
#include "steam_tags/steam_tags.h"

namespace trelm::steam_tags {
namespace {

using steam::SteamFailure;

// One level above the usual 128: a depth beyond 128 is refused, 128 itself is read.
constexpr std::size_t answer_depth_limit = 129;

// Pairs a SteamFailure with whether the request may have reached the server. Callers use `sent` to
// decide what to do: a failure with sent=false is never stored against claimed games, while one
// with sent=true is stored as an attempt.
Failure<TagRequestFailure> failed(SteamFailure failure, bool sent) { return fail(TagRequestFailure{failure, sent}); }
// An answer that arrived but cannot be read counts as sent, so it is recorded against the claim
// like any other answered failure.
Failure<TagRequestFailure> invalid_answer() { return failed(SteamFailure::ResponseInvalid, true); }

// Only a timeout keeps its own kind. Every other failure of the HTTP layer becomes Network.
SteamFailure transport_failure(platform::HttpFailure failure) {
    return failure == platform::HttpFailure::Timeout ? SteamFailure::Timeout : SteamFailure::Network;
}

// A JSON number written as digits only, in 1..4294967295.
std::optional<std::uint32_t> positive_u32(const app::JsonValue* value) {
    if (!value || value->kind != app::JsonValue::Kind::Number) return std::nullopt;
    auto number = value->unsigned_integer();
    // Zero is refused, and so is 4294967296, which fails the upper test. Refusing zero matters
    // elsewhere: 0 marks an empty slot in the membership table and is refused as a requested id.
    if (!number || *number == 0 || *number > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

bool is_integer_one(const app::JsonValue* value) {
    // Success must be the JSON number 1 itself. Values such as true, "1" or 2 all read as not
    // succeeded.
    return value && value->kind == app::JsonValue::Kind::Number && value->unsigned_integer() == 1u;
}

// Controls, and the marks that turn text around without showing.
bool forbidden_in_name(char32_t code) {
    // For example, a tab (0x09) or a right-to-left override (0x202E) anywhere in the name refuses
    // the whole name. Ordinary spaces inside it are kept.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x061C;
}

std::optional<std::string> read_tag_name(const app::JsonValue* value) {
    if (!value || !value->is_string()) return std::nullopt;
    // The text is trimmed first, so surrounding white space is neither counted nor stored. For
    // example, "  Rogue-lite " is stored as "Rogue-lite".
    std::string_view name = app::trim_white_space(value->text);
    std::size_t count = 0;
    for (std::size_t at = 0; at < name.size();) {
        char32_t code = 0;
        at += app::decode_utf8(name.substr(at), code);
        if (forbidden_in_name(code)) return std::nullopt;
        ++count;
    }
    // The count is in decoded code points, not bytes, so "é" counts once. A name that is empty
    // after trimming, or longer than tag_name_limit, is refused.
    if (count == 0 || count > tag_name_limit) return std::nullopt;
    return std::string(name);
}

// Walks root → "response" → key. A missing or non-object level gives nullptr, which both readers
// turn into an invalid answer.
const app::JsonValue* response_member(const app::JsonValue& root, std::string_view key) {
    if (!root.is_object()) return nullptr;
    const app::JsonValue* response = root.find("response");
    if (!response || !response->is_object()) return nullptr;
    return response->find(key);
}

}  // namespace

// The path is appended to the base as plain text. Each client gets its own new HttpClient.
// answer_limit is not set here.
TagClient TagClient::for_base(std::string_view base, std::shared_ptr<const app::Clock> clock) {
    TagClient client;
    client.items_url = std::string(base) + std::string(items_path);
    client.tag_list_url = std::string(base) + std::string(tag_list_path);
    client.agent = std::make_shared<platform::HttpClient>();
    client.clock = std::move(clock);
    return client;
}

// A Retry-After window already recorded in the store stops the call before anything is sent
// (sent=false), so nothing is recorded for the games or catalog being asked for.
TagResult<std::string> steam_tags_get(platform::HttpClient& agent, const store::SharedStore& store,
                                      const app::Clock& clock, const std::string& url,
                                      std::vector<std::pair<std::string, std::string>> query,
                                      std::chrono::milliseconds answer_limit) {
    auto held = steam::retry_after_active(store, clock);
    if (!held.ok()) return failed(held.error(), false);

    platform::HttpRequest request;
    request.url = url;
    request.query = std::move(query);
    request.user_agent.reset();
    request.default_accept = false;
    // A 200 whose body passed this limit becomes an invalid answer below, not a transport failure.
    request.body_limit = tag_body_limit;
    // With the layer's own limits (30 s to connect, under 1 byte/s for 60 s), no answer holds
    // the evaluation and tag locks for longer than this.
    request.total_limit = answer_limit;
    auto got = agent.get(request);
    // A transport failure counts as sent, since the request may already have reached the server.
    if (!got.ok()) return failed(transport_failure(got.error()), true);
    platform::HttpResponse& answer = got.value();

    if (answer.status == 200) {
        // An oversized body is checked before a body read failure, so it is refused as invalid
        // even if the read also failed.
        if (answer.body_over_limit) return invalid_answer();
        if (answer.body_failure) return failed(transport_failure(*answer.body_failure), true);
        return std::move(answer.body);
    }
    if (answer.status == 429 || answer.status == 503) {
        std::optional<std::string> retry_after;
        // The header, or its absence, is recorded in the shared store so later calls wait in
        // retry_after_active. A failure to record it is returned instead of the status failure.
        if (const std::string* header = answer.header("retry-after")) retry_after = *header;
        auto recorded = steam::record_retry_after(store, retry_after, clock);
        if (!recorded.ok()) return failed(recorded.error(), true);
        return failed(answer.status == 429 ? SteamFailure::RateLimited : SteamFailure::Unavailable, true);
    }
    // Other 5xx answers are Unavailable without recording a wait. Any remaining status is an
    // invalid answer: 404 gives ResponseInvalid, for example.
    if (answer.status >= 500 && answer.status <= 599) return failed(SteamFailure::Unavailable, true);
    return invalid_answer();
}

// The JSON is built by hand. The ids are integers, so nothing needs escaping. For example, ids
// {10, 20} end in "ids":[{"appid":10},{"appid":20}]}, in the order given. The request context is
// fixed to country FR, the French language and a 20-tag count.
std::string store_items_input_json(std::span<const std::uint32_t> app_ids) {
    std::string text =
        R"({"context":{"country_code":"FR","language":"french"},"data_request":{"include_tag_count":20},"ids":[)";
    for (std::size_t n = 0; n < app_ids.size(); ++n) {
        if (n > 0) text += ',';
        text += R"({"appid":)" + std::to_string(app_ids[n]) + "}";
    }
    return text + "]}";
}

// One non-object element, one missing or zero tagid, or one repeated id makes the whole game's
// list nullopt. The set returns the ids ascending: [{"tagid":7},{"tagid":3}] gives {3,7}, while
// two 7s give nullopt. An empty array gives an empty list, a game with no tags, which is distinct
// from nullopt.
std::optional<std::vector<std::uint32_t>> read_store_item_tags(const app::JsonValue& tags) {
    if (!tags.is_array()) return std::nullopt;
    std::set<std::uint32_t> ids;
    for (const app::JsonValue& element : tags.items) {
        if (!element.is_object()) return std::nullopt;
        auto id = positive_u32(element.find("tagid"));
        if (!id || !ids.insert(*id).second) return std::nullopt;
    }
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

TagResult<StoreTagAnswers> read_store_items_answer(std::string_view body, std::span<const std::uint32_t> app_ids) {
    auto root = app::parse_strict_json(body, {.depth_limit = answer_depth_limit});
    if (!root) return invalid_answer();
    const app::JsonValue* items = response_member(*root, "store_items");
    // Fewer items than requested are accepted and the missing games stay nullopt. More items than
    // requested refuse the whole answer.
    if (!items || !items->is_array() || items->items.size() > app_ids.size()) return invalid_answer();

    StoreTagAnswers answers;
    // Every requested id starts unanswered, so the result always has one entry per requested id.
    for (std::uint32_t id : app_ids) answers.emplace(id, std::nullopt);
    std::set<std::uint32_t> seen;
    for (const app::JsonValue& item : items->items) {
        if (!item.is_object()) return invalid_answer();
        auto by_appid = positive_u32(item.find("appid"));
        auto by_id = positive_u32(item.find("id"));
        if (!by_appid && !by_id) return invalid_answer();
        // An item may name its game by "appid", by "id", or by both. When both are present they
        // must agree.
        if (by_appid && by_id && *by_appid != *by_id) return invalid_answer();
        std::uint32_t id = by_appid ? *by_appid : *by_id;
        auto slot = answers.find(id);
        // An id that was not asked for, or that appears twice, refuses the whole answer.
        if (slot == answers.end() || !seen.insert(id).second) return invalid_answer();
        const app::JsonValue* success = item.find("success");
        bool succeeded = is_integer_one(success);
        // An item named only by "id" may not report success; if it does, the whole answer is
        // refused. An unsuccessful one only leaves its game unanswered.
        if (!by_appid && succeeded) return invalid_answer();
        const app::JsonValue* tags = item.find("tags");
        // For example, success 1 with 25 tags while tags_per_game is 20 leaves that game nullopt,
        // and the rest of the answer is still taken.
        if (!succeeded || !tags || !tags->is_array() || tags->items.size() > tags_per_game) continue;
        slot->second = read_store_item_tags(*tags);
    }
    return answers;
}

TagResult<TagCatalog> read_tag_catalog_answer(std::string_view body) {
    auto root = app::parse_strict_json(body, {.depth_limit = answer_depth_limit});
    if (!root) return invalid_answer();
    const app::JsonValue* tags = response_member(*root, "tags");
    // An empty list refuses the answer, as does any bad id or name. A tag id that repeats fails
    // the emplace and refuses the answer too.
    if (!tags || !tags->is_array() || tags->items.empty() || tags->items.size() > catalog_limit)
        return invalid_answer();
    TagCatalog catalog;
    for (const app::JsonValue& element : tags->items) {
        if (!element.is_object()) return invalid_answer();
        auto id = positive_u32(element.find("tagid"));
        auto name = read_tag_name(element.find("name"));
        if (!id || !name || !catalog.emplace(*id, std::move(*name)).second) return invalid_answer();
    }
    return catalog;
}

TagResult<StoreTagAnswers> fetch_store_tags(const TagClient& client, const store::SharedStore& store,
                                            std::span<const std::uint32_t> app_ids) {
    // The ids are checked locally before any request. Examples that are refused: [5,5] gives a
    // distinct size of 1 instead of 2, an empty list, more than items_per_request ids, and an id
    // of 0. Each fails with sent=false, so the caller treats it as never sent.
    std::set<std::uint32_t> distinct(app_ids.begin(), app_ids.end());
    if (app_ids.empty() || app_ids.size() > items_per_request || distinct.size() != app_ids.size() ||
        distinct.contains(0))
        return failed(SteamFailure::ResponseInvalid, false);
    // TRY returns a request failure unchanged, keeping its `sent` flag.
    std::string body = TRY(steam_tags_get(*client.agent, store, *client.clock, client.items_url,
                                          {{"input_json", store_items_input_json(app_ids)}}, client.answer_limit));
    return read_store_items_answer(body, app_ids);
}

TagResult<TagCatalog> fetch_tag_catalog(const TagClient& client, const store::SharedStore& store) {
    std::string body =
        TRY(steam_tags_get(*client.agent, store, *client.clock, client.tag_list_url, {{"language", "french"}},
                                        client.answer_limit));
    return read_tag_catalog_answer(body);
}

}  // namespace trelm::steam_tags
