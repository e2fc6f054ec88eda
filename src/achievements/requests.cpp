// The two Steam Web API requests of an achievement refresh and the checks of their answers. The
// key travels only in its header, which is wiped after the request; an answer that echoes the
// key anywhere (a key or a string, in any letter case, repeated keys included) is refused, and
// so is one about another account or game. Display texts lose control and direction
// characters and are cut by code points.
#include <charconv>
#include <unordered_set>

#include "achievements/achievements.h"
#include "app/text.h"
#include "steam/steam.h"

namespace trelm::achievements {
namespace {

using app::JsonValue;
using steam::SteamFailure;

// Nesting up to 128 levels reads; one more is refused.
constexpr app::StrictJsonOptions steam_json{.depth_limit = 129, .refuse_repeated_keys = false};

bool forbidden(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string_view outcome_name(SteamFailure failure) {
    switch (failure) {
    case SteamFailure::KeyRejected: return "keyRejected";
    case SteamFailure::IdRejected: return "idRejected";
    case SteamFailure::AccessDenied: return "accessDenied";
    case SteamFailure::RateLimited: return "rateLimited";
    case SteamFailure::Timeout: return "timeout";
    case SteamFailure::Network: return "network";
    case SteamFailure::Unavailable: return "serviceUnavailable";
    case SteamFailure::ResponseInvalid: return "invalid";
    case SteamFailure::GamesNotVisible: return "invalid";
    case SteamFailure::ApiKeyMissing: return "keyMissing";
    case SteamFailure::SecureStorageUnavailable: return "vaultUnavailable";
    }
    return "invalid";
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive search of an already lowered needle, without copying the text.
bool contains_lowered(std::string_view text, std::string_view lowered_key) {
    if (lowered_key.empty()) return true;
    if (text.size() < lowered_key.size()) return false;
    const char first = lowered_key.front();
    for (std::size_t at = 0; at + lowered_key.size() <= text.size(); ++at) {
        if (ascii_lower(text[at]) != first) continue;
        std::size_t k = 1;
        while (k < lowered_key.size() && ascii_lower(text[at + k]) == lowered_key[k]) ++k;
        if (k == lowered_key.size()) return true;
    }
    return false;
}

std::string lowered(std::string_view key) {
    std::string out(key);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

const JsonValue* pointer(const JsonValue& root, std::string_view first, std::string_view second) {
    const JsonValue* outer = root.find(first);
    return outer ? outer->find(second) : nullptr;
}

bool app_id_matches(const JsonValue& value, std::uint32_t app_id) {
    if (value.kind == JsonValue::Kind::Number) return value.unsigned_integer() == std::uint64_t{app_id};
    if (value.is_string()) return value.text == std::to_string(app_id);
    return false;
}

bool check_response_identity(const JsonValue& root, std::string_view steam_id, std::uint32_t app_id) {
    for (std::string_view key : {"steamID", "steamid"})
        if (const JsonValue* id = pointer(root, "playerstats", key))
            if (!id->is_string() || id->text != steam_id) return false;
    if (const JsonValue* id = pointer(root, "playerstats", "appid"))
        if (!app_id_matches(*id, app_id)) return false;
    if (const JsonValue* id = pointer(root, "game", "appid"))
        if (!app_id_matches(*id, app_id)) return false;
    return true;
}

std::optional<JsonValue> parse_stats_body(std::string_view body, std::string_view key) {
    auto root = app::parse_strict_json(body, steam_json);
    if (!root || mentions_api_key(body, key)) return std::nullopt;
    return root;
}

// An integer written with digits only (an optional minus for the caller to reject).
std::optional<std::int64_t> plain_integer(const JsonValue* value) {
    if (!value || value->kind != JsonValue::Kind::Number) return std::nullopt;
    std::string_view text = value->text;
    bool negative = !text.empty() && text.front() == '-';
    auto digits = app::parse_unsigned_digits(negative ? text.substr(1) : text);
    if (!digits) return std::nullopt;
    if (negative) return *digits == 0 ? std::optional<std::int64_t>(0) : std::optional<std::int64_t>(-1);
    if (*digits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*digits);
}

const JsonValue* listed_achievements(const JsonValue* holder) {
    const JsonValue* list = holder ? holder->find("achievements") : nullptr;
    if (!list || !list->is_array() || list->items.empty() || list->items.size() > achievement_list_limit)
        return nullptr;
    return list;
}

// The API names of one answer's items: a missing, malformed or repeated name makes the answer
// incomplete; every item of a repeated name is dropped at the end.
struct ApiNames {
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> duplicated;

    // The element's name when it is valid and new; otherwise nothing, and complete goes false.
    const std::string* take(const JsonValue& element, std::string_view key, bool& complete) {
        const JsonValue* name = element.find(key);
        if (!name || !name->is_string() || !is_valid_api_name(name->text)) {
            complete = false;
            return nullptr;
        }
        if (!seen.insert(name->text).second) {
            duplicated.insert(name->text);
            complete = false;
            return nullptr;
        }
        return &name->text;
    }
};

template <typename Item>
void drop_duplicate_names(std::vector<Item>& items, const std::unordered_set<std::string>& duplicated) {
    if (duplicated.empty()) return;
    std::erase_if(items, [&](const Item& item) { return duplicated.contains(item.id); });
}

// The texts of the final items, as their stored JSON would carry them (its fixed keys and
// escapes cannot hold a key, which is 32 hexadecimal characters).
bool schema_items_mention_key(const std::vector<SchemaItem>& items, std::string_view key) {
    std::string needle = lowered(key);
    auto hit = [&](const std::optional<std::string>& text) { return text && contains_lowered(*text, needle); };
    for (const SchemaItem& item : items)
        if (contains_lowered(item.id, needle) || hit(item.name) || hit(item.description) || hit(item.icon) ||
            hit(item.icon_gray))
            return true;
    return false;
}

bool progress_items_mention_key(const std::vector<ProgressItem>& items, std::string_view key) {
    std::string needle = lowered(key);
    for (const ProgressItem& item : items)
        if (contains_lowered(item.id, needle) || (item.unlocked_at && contains_lowered(*item.unlocked_at, needle)))
            return true;
    return false;
}

struct RawAnswer {
    long status = 0;
    std::string body;
};

bool key_sendable(std::string_view key) {
    for (char c : key) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) return false;
    }
    return true;
}

steam::SteamResult<RawAnswer> steam_stats_get(AchievementService& service, const store::SharedStore& store,
                                              const account::Secret& key, std::string_view steam_id,
                                              std::uint32_t app_id, bool send_steam_id) {
    TRY(steam::retry_after_active(store, *service.clock));
    if (!key_sendable(key.view())) return fail(SteamFailure::KeyRejected);
    platform::HttpRequest request;
    request.url = send_steam_id ? service.progress_url : service.schema_url;
    request.query = {{"appid", std::to_string(app_id)}, {"l", "french"}};
    if (send_steam_id) request.query.emplace_back("steamid", std::string(steam_id));
    request.headers.push_back({"x-webapi-key", std::string(key.view())});
    request.body_limit = stats_body_limit;
    request.default_accept = false;
    auto got = service.agent->get(request);
    account::wipe_text(request.headers.front().value);
    if (!got.ok()) return fail(got.error() == platform::HttpFailure::Timeout ? SteamFailure::Timeout : SteamFailure::Network);
    platform::HttpResponse& answer = got.value();
    long status = answer.status;
    if (status == 200 || status == 400 || status == 403) {
        if (answer.body_over_limit) return fail(SteamFailure::ResponseInvalid);
        if (answer.body_failure)
            return fail(*answer.body_failure == platform::HttpFailure::Timeout ? SteamFailure::Timeout
                                                                               : SteamFailure::Network);
        return RawAnswer{status, std::move(answer.body)};
    }
    if (status == 401) return fail(SteamFailure::KeyRejected);
    if (status == 429 || status == 503) {
        const std::string* header = answer.header("retry-after");
        auto recorded = steam::record_retry_after(store, header ? std::optional<std::string>(*header) : std::nullopt,
                                                  *service.clock);
        if (!recorded.ok()) return fail(SteamFailure::Unavailable);
        return fail(status == 429 ? SteamFailure::RateLimited : SteamFailure::Unavailable);
    }
    if (status >= 500 && status <= 599) return fail(SteamFailure::Unavailable);
    return fail(SteamFailure::ResponseInvalid);  // redirects included: never followed
}

SchemaFetch schema_failed(std::string_view name) {
    SchemaFetch out;
    out.kind = SchemaFetch::Kind::Failed;
    out.failure = std::string(name);
    return out;
}

ProgressFetch progress_failed(std::string_view name) {
    ProgressFetch out;
    out.kind = ProgressFetch::Kind::Failed;
    out.failure = std::string(name);
    return out;
}

ProgressFetch progress_of(ProgressFetch::Kind kind) {
    ProgressFetch out;
    out.kind = kind;
    return out;
}

bool error_is(const JsonValue& root, std::string_view text) {
    const JsonValue* success = pointer(root, "playerstats", "success");
    const JsonValue* error = pointer(root, "playerstats", "error");
    return success && success->kind == JsonValue::Kind::Boolean && !success->boolean && error && error->is_string() &&
           error->text == text;
}

}  // namespace

bool is_valid_api_name(std::string_view text) {
    if (text.empty() || text.size() > 256 || !app::is_valid_utf8(text)) return false;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        at += app::decode_utf8(text.substr(at), code);
        if (forbidden(code)) return false;
    }
    return true;
}

std::optional<std::string> clean_achievement_text(const JsonValue* value, std::size_t limit) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view text = value->text;
    std::string kept;
    kept.reserve(std::min(text.size(), limit * 4));
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count < limit;) {
        char32_t code = 0;
        std::size_t length = app::decode_utf8(text.substr(at), code);
        if (!forbidden(code)) {
            kept.append(text.substr(at, length));
            ++count;
        }
        at += length;
    }
    std::string_view trimmed = app::trim_white_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> achievement_icon_from_url(std::string_view url, std::uint32_t app_id,
                                                     std::string_view base) {
    if (app_id == 0 || base.empty() || url.find('#') != std::string_view::npos) return std::nullopt;
    // Compared as written: no lower-casing, no dot segments resolved, no port added or dropped.
    if (!url.starts_with(base)) return std::nullopt;
    std::string expected = "/steamcommunity/public/images/apps/" + std::to_string(app_id) + "/";
    std::string_view rest = url.substr(base.size());
    if (!rest.starts_with(expected)) return std::nullopt;
    std::string_view icon = rest.substr(expected.size());
    if (icon.size() != 44) return std::nullopt;
    for (char c : icon.substr(0, 40))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    std::string_view extension = icon.substr(40);
    if (extension != ".jpg" && extension != ".png") return std::nullopt;
    return media::achievement_icon_file_name(icon.substr(0, 40), extension == ".png");
}

bool mentions_api_key(std::string_view json_text, std::string_view key) {
    std::string needle = lowered(key);
    for (std::size_t at = 0; at < json_text.size(); ++at) {
        if (json_text[at] != '"') continue;
        std::size_t end = at + 1;
        bool escaped = false;
        while (end < json_text.size() && json_text[end] != '"') {
            if (json_text[end] == '\\') {
                escaped = true;
                ++end;
            }
            ++end;
        }
        if (end >= json_text.size()) return true;  // not JSON after all: refuse rather than guess
        std::string_view token = json_text.substr(at, end - at + 1);
        if (!escaped) {
            if (contains_lowered(token.substr(1, token.size() - 2), needle)) return true;
        } else {
            auto decoded = app::parse_strict_json(token);
            if (!decoded || contains_lowered(decoded->text, needle)) return true;
        }
        at = end;
    }
    return false;
}

SchemaFetch decode_schema_answer(long status, std::string_view body, std::string_view key, std::string_view steam_id,
                                 std::uint32_t app_id, std::string_view icon_base) {
    if (status == 403) return schema_failed("accessDenied");
    if (status != 200) return schema_failed("invalid");
    auto root = parse_stats_body(body, key);
    if (!root || !check_response_identity(*root, steam_id, app_id) || !root->is_object() || root->members.empty())
        return schema_failed("invalid");
    const JsonValue* game = root->find("game");
    if (!game || !game->is_object()) return schema_failed("invalid");
    if (game->members.empty()) {
        SchemaFetch empty;
        empty.kind = SchemaFetch::Kind::Empty;
        return empty;
    }
    const JsonValue* list = listed_achievements(game->find("availableGameStats"));
    if (!list) return schema_failed("invalid");
    SchemaFetch out;
    out.kind = SchemaFetch::Kind::Listed;
    out.items.reserve(list->items.size());
    ApiNames names;
    for (const JsonValue& element : list->items) {
        const std::string* name = names.take(element, "name", out.complete);
        if (!name) continue;
        SchemaItem item;
        item.id = *name;
        const JsonValue* hidden = element.find("hidden");
        if (hidden && hidden->kind == JsonValue::Kind::Number) {
            if (hidden->text == "0") item.hidden = false;
            if (hidden->text == "1") item.hidden = true;
        }
        item.name = clean_achievement_text(element.find("displayName"), 256);
        item.description = clean_achievement_text(element.find("description"), 1024);
        const JsonValue* icon = element.find("icon");
        if (icon && icon->is_string()) item.icon = achievement_icon_from_url(icon->text, app_id, icon_base);
        const JsonValue* gray = element.find("icongray");
        if (gray && gray->is_string()) item.icon_gray = achievement_icon_from_url(gray->text, app_id, icon_base);
        item.icon_version = 1;
        out.items.push_back(std::move(item));
    }
    drop_duplicate_names(out.items, names.duplicated);
    if (schema_items_mention_key(out.items, key)) return schema_failed("invalid");
    return out;
}

ProgressFetch decode_progress_answer(long status, std::string_view body, std::string_view key,
                                     std::string_view steam_id, std::uint32_t app_id, app::Instant now) {
    auto root = parse_stats_body(body, key);
    if (!root || !check_response_identity(*root, steam_id, app_id)) return progress_failed("invalid");
    if (status == 400)
        return progress_of(error_is(*root, "Requested app has no stats") ? ProgressFetch::Kind::NoStats
                                                                         : ProgressFetch::Kind::Unavailable);
    if (status == 403)
        return progress_of(error_is(*root, "Profile is not public") ? ProgressFetch::Kind::Private
                                                                    : ProgressFetch::Kind::Unavailable);
    if (status != 200 || !root->is_object()) return progress_failed("invalid");
    const JsonValue* stats = root->find("playerstats");
    if (!stats || !stats->is_object()) return progress_failed("invalid");
    const JsonValue* success = stats->find("success");
    if (!success || success->kind != JsonValue::Kind::Boolean || !success->boolean) return progress_failed("invalid");
    if (const JsonValue* id = stats->find("steamID"))
        if (!id->is_string() || id->text != steam_id) return progress_failed("invalid");
    if (const JsonValue* id = stats->find("appid"))
        if (id->kind != JsonValue::Kind::Number || id->unsigned_integer() != std::uint64_t{app_id})
            return progress_failed("invalid");
    const JsonValue* list = listed_achievements(stats);
    if (!list) return progress_failed("invalid");
    ProgressFetch out;
    out.kind = ProgressFetch::Kind::Listed;
    out.items.reserve(list->items.size());
    ApiNames names;
    std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    for (const JsonValue& element : list->items) {
        const std::string* name = names.take(element, "apiname", out.complete);
        if (!name) continue;
        ProgressItem item;
        item.id = *name;
        auto achieved = plain_integer(element.find("achieved"));
        if (achieved == 1)
            item.achieved = true;
        else if (achieved == 0 && element.find("achieved")->text == "0")
            item.achieved = false;
        else
            out.complete = false;
        auto unlock = plain_integer(element.find("unlocktime"));
        std::int64_t unlock_time = unlock && *unlock > 0 ? *unlock : 0;
        if (item.achieved == false && unlock_time > 0) {
            item.achieved.reset();
            out.complete = false;
        } else if (item.achieved == true && unlock_time > 0 && unlock_time <= now_seconds) {
            item.unlocked_at = app::format_rfc3339_seconds_checked(unlock_time);
        }
        out.items.push_back(std::move(item));
    }
    drop_duplicate_names(out.items, names.duplicated);
    if (progress_items_mention_key(out.items, key)) return progress_failed("invalid");
    return out;
}

SchemaFetch fetch_achievement_schema(AchievementService& service, const store::SharedStore& store,
                                     const account::Secret& key, std::string_view steam_id, std::uint32_t app_id) {
    auto answer = steam_stats_get(service, store, key, steam_id, app_id, false);
    if (!answer.ok()) return schema_failed(outcome_name(answer.error()));
    return decode_schema_answer(answer->status, answer->body, key.view(), steam_id, app_id, service.community_base);
}

ProgressFetch fetch_player_achievements(AchievementService& service, const store::SharedStore& store,
                                        const account::Secret& key, std::string_view steam_id, std::uint32_t app_id,
                                        app::Instant now) {
    auto answer = steam_stats_get(service, store, key, steam_id, app_id, true);
    if (!answer.ok()) return progress_failed(outcome_name(answer.error()));
    return decode_progress_answer(answer->status, answer->body, key.view(), steam_id, app_id, now);
}

}  // namespace trelm::achievements
