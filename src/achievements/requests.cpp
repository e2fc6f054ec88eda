// The two Steam Web API requests of an achievement refresh and the checks of their answers. The
// key travels only in its header, which is wiped after the request; an answer that echoes the
// key anywhere (a key or a string, in any letter case, repeated keys included) is refused, and
// so is one about another account or game. Display texts lose control and direction
// characters and are cut by code points.
#include <unordered_map>

#include "achievements/achievements.h"
#include "achievements/answer_reader.h"
#include "app/text.h"
#include "steam/steam.h"

namespace trelm::achievements {
namespace {

using steam::SteamFailure;

// Nesting up to 128 levels reads; one more is refused.
constexpr std::size_t steam_depth_limit = 129;

// Code points kept out of names and display texts: the C0 controls including tab, DEL and the C1
// controls, and the Unicode bidirectional marks, embeddings, overrides and isolates.
bool forbidden(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Printable ASCII holds no forbidden character: the common case skips decoding.
std::size_t printable_ascii_prefix(std::string_view text) {
    // The run ends at the first byte outside 0x20 to 0x7E. A UTF-8 lead byte ends it whether char
    // is signed or not, so "Ok é" gives 3.
    std::size_t at = 0;
    while (at < text.size() && text[at] >= 0x20 && text[at] < 0x7F) ++at;
    return at;
}

// The outcome names stored for a transport or status failure. Games not visible and values outside
// the enumeration share invalid with a malformed answer.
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

// ---------------------------------------------------------------------------------------------
// The members of an answer that the checks use. For each, the last value written wins, as the
// tree reader keeps it: a repeated "game" replaces everything read from the first one.
// ---------------------------------------------------------------------------------------------

template <typename Item>
struct ListedItems {
    bool listed = false;  // an array of 1 to 10,000 elements
    std::vector<Item> items;
    // Starts true; any element that is skipped, refused or doubtful, and any repeated name, turns
    // it false.
    bool complete = true;
};

// The "game" member of a schema answer. empty stays true only for an object with no members, which
// decode_schema_answer reads as a game without achievements.
struct GameMembers {
    JsonKind kind = JsonKind::Absent;
    bool empty = true;
    JsonField app_id;
    ListedItems<SchemaItem> achievements;  // availableGameStats.achievements of a schema answer
};

// The "playerstats" member; steamID and steamid are kept apart so each spelling is compared when
// present.
struct StatsMembers {
    JsonKind kind = JsonKind::Absent;
    JsonField steam_id;
    JsonField steam_id_lower;
    JsonField app_id;
    JsonField success;
    JsonField error;
    ListedItems<ProgressItem> achievements;  // of a progress answer
};

// The top-level object; empty turns false at its first member, of any name.
struct AnswerMembers {
    JsonKind kind = JsonKind::Absent;
    bool empty = true;
    GameMembers game;
    StatsMembers stats;
};

// What turns one element of a list into an item.
struct ItemRules {
    std::optional<std::string> icon_prefix;  // base + the game's image folder; none: no icon
    // Unlock times after this second are not formatted.
    std::int64_t now_seconds = 0;
};

// One schema element's members. The same instance serves every element of a list, emptied by clear
// before each, and members with other names are skipped unread.
struct SchemaElement {
    JsonField name, display_name, description, hidden, icon, icon_gray;

    void read_member(AnswerReader& reader, std::string_view key) {
        JsonField* field = key == "name"          ? &name
                           : key == "displayName" ? &display_name
                           : key == "description" ? &description
                           : key == "hidden"      ? &hidden
                           : key == "icon"        ? &icon
                           : key == "icongray"    ? &icon_gray
                                                  : nullptr;
        field ? reader.read(*field) : reader.skip();
    }
    void clear() {
        for (JsonField* field : {&name, &display_name, &description, &hidden, &icon, &icon_gray}) field->clear();
    }
};

// The same for a progress element, where apiname is the name.
struct ProgressElement {
    JsonField name, achieved, unlock_time;

    void read_member(AnswerReader& reader, std::string_view key) {
        JsonField* field = key == "apiname"      ? &name
                           : key == "achieved"   ? &achieved
                           : key == "unlocktime" ? &unlock_time
                                                 : nullptr;
        field ? reader.read(*field) : reader.skip();
    }
    void clear() {
        for (JsonField* field : {&name, &achieved, &unlock_time}) field->clear();
    }
};

// Accepts only a string URL without '#' that starts with the game's prefix and continues with
// exactly 40 lowercase hexadecimal characters and .jpg or .png, 44 in all. Example: the prefix, 40
// hex digits and ".png" yield media's file name for a PNG. Uppercase hex, a query string or
// another prefix give nothing.
std::optional<std::string> icon_file(const JsonField& url, const ItemRules& rules) {
    if (!url.is_string() || !rules.icon_prefix) return std::nullopt;
    std::string_view text = url.text();
    // Compared as written: no lower-casing, no dot segments resolved, no port added or dropped.
    if (text.find('#') != std::string_view::npos || !text.starts_with(*rules.icon_prefix)) return std::nullopt;
    std::string_view icon = text.substr(rules.icon_prefix->size());
    if (icon.size() != 44) return std::nullopt;
    for (char c : icon.substr(0, 40))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    std::string_view extension = icon.substr(40);
    if (extension != ".jpg" && extension != ".png") return std::nullopt;
    return media::achievement_icon_file_name(icon.substr(0, 40), extension == ".png");
}

// Non-strings give nothing. Strings are cleaned and cut to the limit in code points, and may still
// give nothing when only blanks remain.
std::optional<std::string> cleaned(const JsonField& field, std::size_t limit) {
    if (!field.is_string()) return std::nullopt;
    return clean_achievement_text(field.text(), limit);
}

// An integer written with digits only (an optional minus for the caller to reject).
std::optional<std::int64_t> plain_integer(const JsonField& value) {
    if (value.kind != JsonKind::Number) return std::nullopt;
    std::string_view text = value.raw;
    bool negative = !text.empty() && text.front() == '-';
    auto digits = app::parse_unsigned_digits(negative ? text.substr(1) : text);
    if (!digits) return std::nullopt;
    // Any negative value other than -0 becomes -1, one value for the caller to refuse. -0 becomes
    // 0, and digits past INT64_MAX give nothing.
    if (negative) return *digits == 0 ? std::optional<std::int64_t>(0) : std::optional<std::int64_t>(-1);
    if (*digits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*digits);
}

// A missing, malformed or repeated name makes the list incomplete; the element is dropped.
const JsonField* valid_name(const JsonField& name, bool& complete) {
    if (name.is_string() && is_valid_api_name(name.text())) return &name;
    complete = false;
    return nullptr;
}

// A schema element becomes an item once its name is valid. hidden is set only from the numbers 0
// and 1, texts are cleaned to 256 and 1024 code points, and icons must match the prefix rules.
// icon_version 1 marks the item, which ask_schema looks for in a stored list.
void take_element(const SchemaElement& element, const ItemRules& rules, ListedItems<SchemaItem>& list) {
    const JsonField* name = valid_name(element.name, list.complete);
    if (!name) return;
    SchemaItem item;
    item.id = name->text();
    if (element.hidden.kind == JsonKind::Number) {
        if (element.hidden.raw == "0") item.hidden = false;
        if (element.hidden.raw == "1") item.hidden = true;
    }
    item.name = cleaned(element.display_name, 256);
    item.description = cleaned(element.description, 1024);
    item.icon = icon_file(element.icon, rules);
    item.icon_gray = icon_file(element.icon_gray, rules);
    item.icon_version = 1;
    list.items.push_back(std::move(item));
}

// achieved is true for 1 and false only for a number written exactly 0. Anything else, -0
// included, leaves it unset and the list incomplete; the item is still kept.
void take_element(const ProgressElement& element, const ItemRules& rules, ListedItems<ProgressItem>& list) {
    const JsonField* name = valid_name(element.name, list.complete);
    if (!name) return;
    ProgressItem item;
    item.id = name->text();
    auto achieved = plain_integer(element.achieved);
    if (achieved == 1)
        item.achieved = true;
    else if (achieved == 0 && element.achieved.raw == "0")
        item.achieved = false;
    else
        list.complete = false;
    // A missing, invalid or non-positive unlock time counts as 0. An item not achieved yet that
    // carries a time is contradictory and loses its state. An achieved one gets unlocked_at only
    // for a time up to now, so a future time leaves it unset without marking the list.
    auto unlock = plain_integer(element.unlock_time);
    std::int64_t unlock_time = unlock && *unlock > 0 ? *unlock : 0;
    if (item.achieved == false && unlock_time > 0) {
        item.achieved.reset();
        list.complete = false;
    } else if (item.achieved == true && unlock_time > 0 && unlock_time <= rules.now_seconds) {
        item.unlocked_at = app::format_rfc3339_seconds_checked(unlock_time);
    }
    list.items.push_back(std::move(item));
}

// Every item of a name given twice goes, and the list is incomplete.
template <typename Item>
void drop_repeated_names(ListedItems<Item>& list) {
    std::unordered_map<std::string_view, unsigned> seen;
    seen.reserve(list.items.size());
    bool repeated = false;
    for (const Item& item : list.items) repeated |= ++seen[item.id] > 1;
    if (!repeated) return;
    list.complete = false;
    std::vector<bool> doomed(list.items.size());
    for (std::size_t i = 0; i < list.items.size(); ++i) doomed[i] = seen[list.items[i].id] > 1;
    std::size_t kept = 0;  // the map's keys look into the items: decided before any moves
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        if (doomed[i]) continue;
        // Survivors slide forward in their original order before the tail is erased.
        if (kept != i) list.items[kept] = std::move(list.items[i]);
        ++kept;
    }
    list.items.erase(list.items.begin() + static_cast<std::ptrdiff_t>(kept), list.items.end());
}

// Reads one list member into list, replacing whatever an earlier member of the same name left. A
// non-array is skipped and leaves the list unlisted. Each element past achievement_list_limit or
// not an object is skipped and marks it incomplete, and an element whose object did not read
// leaves no item.
template <typename Element, typename Item>
void read_list(AnswerReader& reader, const ItemRules& rules, ListedItems<Item>& list) {
    list = {};
    if (reader.next_kind() != JsonKind::Array) return reader.skip();
    Element element;  // its buffers serve every element
    std::size_t count = 0;
    reader.array([&] {
        if (++count > achievement_list_limit || reader.next_kind() != JsonKind::Object) {
            list.complete = false;
            return reader.skip();
        }
        element.clear();
        reader.object([&](std::string_view key) { element.read_member(reader, key); });
        if (reader.ok()) take_element(element, rules, list);
    });
    // Skipped elements are counted too, so an empty array or one over the limit is not listed, and
    // the decoders then refuse the answer as invalid.
    list.listed = count >= 1 && count <= achievement_list_limit;
    drop_repeated_names(list);
}

enum class Wanted { Schema, Progress };

// Any member, appid included, makes the game non-empty. availableGameStats is read only for a
// schema answer, and its achievements only when it is an object.
void read_game(AnswerReader& reader, Wanted wanted, const ItemRules& rules, GameMembers& game) {
    game = {};
    game.kind = reader.next_kind();
    if (game.kind != JsonKind::Object) return reader.skip();
    reader.object([&](std::string_view key) {
        game.empty = false;
        if (key == "appid") return reader.read(game.app_id);
        if (wanted != Wanted::Schema || key != "availableGameStats") return reader.skip();
        game.achievements = {};
        if (reader.next_kind() != JsonKind::Object) return reader.skip();
        reader.object([&](std::string_view inner) {
            if (inner != "achievements") return reader.skip();
            read_list<SchemaElement>(reader, rules, game.achievements);
        });
    });
}

// Scalars are kept for the identity and error checks; achievements is read only for a progress
// answer.
void read_stats(AnswerReader& reader, Wanted wanted, const ItemRules& rules, StatsMembers& stats) {
    stats = {};
    stats.kind = reader.next_kind();
    if (stats.kind != JsonKind::Object) return reader.skip();
    reader.object([&](std::string_view key) {
        JsonField* field = key == "steamID"   ? &stats.steam_id
                           : key == "steamid" ? &stats.steam_id_lower
                           : key == "appid"   ? &stats.app_id
                           : key == "success" ? &stats.success
                           : key == "error"   ? &stats.error
                                              : nullptr;
        if (field) return reader.read(*field);
        if (wanted == Wanted::Progress && key == "achievements")
            return read_list<ProgressElement>(reader, rules, stats.achievements);
        reader.skip();
    });
}

// The whole answer read; nothing when it does not read or echoes the key in any token.
std::optional<AnswerMembers> read_answer(std::string_view body, const KeySearch& key, Wanted wanted,
                                         const ItemRules& rules) {
    // The key goes into the reader so that mentions_key can report it once the body has been
    // passed.
    AnswerReader reader(body, steam_depth_limit, key);
    AnswerMembers answer;
    answer.kind = reader.next_kind();
    if (answer.kind != JsonKind::Object) {
        reader.skip();
    } else {
        reader.object([&](std::string_view name) {
            answer.empty = false;
            if (name == "game") return read_game(reader, wanted, rules, answer.game);
            if (name == "playerstats") return read_stats(reader, wanted, rules, answer.stats);
            reader.skip();
        });
    }
    // A body that finish refuses, or that mentioned the key, gives nothing, whatever was gathered.
    if (!reader.finish() || reader.mentions_key()) return std::nullopt;
    return answer;
}

// A number is compared by its digits, a string only as the exact decimal text: "440" matches 440,
// " 440" does not.
bool app_id_matches(const JsonField& value, std::uint32_t app_id) {
    if (value.kind == JsonKind::Number) return app::parse_unsigned_digits(value.raw) == std::uint64_t{app_id};
    if (value.is_string()) return value.text() == std::to_string(app_id);
    return false;
}

// Only members present are compared. An answer without ids passes, while a steam id given as a
// number, or an appid of another game, fails.
bool check_response_identity(const AnswerMembers& answer, std::string_view steam_id, std::uint32_t app_id) {
    const StatsMembers& stats = answer.stats;
    if (stats.kind == JsonKind::Object) {
        for (const JsonField* id : {&stats.steam_id, &stats.steam_id_lower})
            if (id->present() && (!id->is_string() || id->text() != steam_id)) return false;
        if (stats.app_id.present() && !app_id_matches(stats.app_id, app_id)) return false;
    }
    const GameMembers& game = answer.game;
    return game.kind != JsonKind::Object || !game.app_id.present() || app_id_matches(game.app_id, app_id);
}

// The icon prefix needs a nonzero app and a base: base B and app 440 give B +
// "/steamcommunity/public/images/apps/440/". now is floored to whole seconds since the epoch.
ItemRules item_rules(std::uint32_t app_id, std::string_view icon_base, app::Instant now) {
    ItemRules rules;
    if (app_id != 0 && !icon_base.empty())
        rules.icon_prefix = std::string(icon_base) + "/steamcommunity/public/images/apps/" + std::to_string(app_id) + "/";
    rules.now_seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    return rules;
}

// The texts of the final items, as their stored JSON would carry them (its fixed keys and
// escapes cannot hold a key, which is 32 hexadecimal characters): dropping characters may
// have joined the key's pieces.
bool schema_items_mention_key(const std::vector<SchemaItem>& items, const KeySearch& key) {
    auto hit = [&](const std::optional<std::string>& text) { return text && key.found_in(*text); };
    for (const SchemaItem& item : items)
        if (key.found_in(item.id) || hit(item.name) || hit(item.description) || hit(item.icon) || hit(item.icon_gray))
            return true;
    return false;
}

bool progress_items_mention_key(const std::vector<ProgressItem>& items, const KeySearch& key) {
    for (const ProgressItem& item : items)
        if (key.found_in(item.id) || (item.unlocked_at && key.found_in(*item.unlocked_at))) return true;
    return false;
}

// Only 200, 400 and 403 answers reach decoding, with their whole body.
struct RawAnswer {
    long status = 0;
    std::string body;
};

// The key must hold no control byte other than tab, nor DEL, since a CR or LF would end the header
// line. A refused key is reported as rejected without any request.
bool key_sendable(std::string_view key) {
    for (char c : key) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) return false;
    }
    return true;
}

// Sends one GET, to the progress URL with steamid when send_steam_id is set and to the schema URL
// otherwise. steam::retry_after_active is checked first, and its failure returns before anything
// is sent.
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
    request.total_limit = service.answer_limit;
    auto got = service.agent->get(request);
    // The header copy of the key is wiped whatever the request returned.
    account::wipe_text(request.headers.front().value);
    if (!got.ok()) return fail(got.error() == platform::HttpFailure::Timeout ? SteamFailure::Timeout : SteamFailure::Network);
    platform::HttpResponse& answer = got.value();
    long status = answer.status;
    // 400 and 403 bodies are kept since their error text decides between no stats, private and
    // unavailable. A body over the limit or cut off is never decoded.
    if (status == 200 || status == 400 || status == 403) {
        if (answer.body_over_limit) return fail(SteamFailure::ResponseInvalid);
        if (answer.body_failure)
            return fail(*answer.body_failure == platform::HttpFailure::Timeout ? SteamFailure::Timeout
                                                                               : SteamFailure::Network);
        return RawAnswer{status, std::move(answer.body)};
    }
    if (status == 401) return fail(SteamFailure::KeyRejected);
    // A retry-after header, or its absence, is recorded before failing. When recording fails, even
    // a 429 is reported as unavailable.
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

// Small constructors for fetch results carrying only a kind or a failure name.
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

// True only when playerstats says success false and error is exactly this text.
bool error_is(const StatsMembers& stats, std::string_view text) {
    return stats.kind == JsonKind::Object && stats.success.kind == JsonKind::Boolean && !stats.success.boolean &&
           stats.error.is_string() && stats.error.text() == text;
}

}  // namespace

// 1 to 256 bytes, not code points. After the printable ASCII prefix, the rest must be valid UTF-8
// and hold no forbidden code point.
bool is_valid_api_name(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    std::size_t plain = printable_ascii_prefix(text);
    text.remove_prefix(plain);
    if (!app::is_valid_utf8(text)) return false;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        at += app::decode_utf8(text.substr(at), code);
        if (forbidden(code)) return false;
    }
    return true;
}

// Cuts to limit code points while dropping forbidden ones, which do not count, then trims white
// space; a blank result gives nothing. Example: limit 3 and "ab", a left-to-right mark, "cd" give
// "abc".
std::optional<std::string> clean_achievement_text(std::string_view text, std::size_t limit) {
    std::size_t count = std::min(printable_ascii_prefix(text), limit);
    std::string kept(text.substr(0, count));
    for (std::size_t at = count; at < text.size() && count < limit;) {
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
    // An untrimmed result is returned as is, avoiding a second copy.
    if (trimmed.size() == kept.size()) return kept;
    return std::string(trimmed);
}

// Checks a single URL with the same rules as answer icons; the instant plays no part in icons.
std::optional<std::string> achievement_icon_from_url(std::string_view url, std::uint32_t app_id,
                                                     std::string_view base) {
    JsonField field;
    field.kind = JsonKind::String;
    field.raw = url;
    return icon_file(field, item_rules(app_id, base, app::Instant{}));
}

// Status first: 403 is accessDenied and anything but 200 is invalid. The body must read, match the
// account and game, and be a non-empty object whose game is an object. An empty game means no
// achievements, while a game with members but no listed achievements, such as one with only appid,
// is invalid. The final items are searched for the key once more.
SchemaFetch decode_schema_answer(long status, std::string_view body, std::string_view key, std::string_view steam_id,
                                 std::uint32_t app_id, std::string_view icon_base) {
    if (status == 403) return schema_failed("accessDenied");
    if (status != 200) return schema_failed("invalid");
    const KeySearch search(key);
    auto answer = read_answer(body, search, Wanted::Schema, item_rules(app_id, icon_base, app::Instant{}));
    if (!answer || !check_response_identity(*answer, steam_id, app_id) || answer->kind != JsonKind::Object ||
        answer->empty)
        return schema_failed("invalid");
    GameMembers& game = answer->game;
    if (game.kind != JsonKind::Object) return schema_failed("invalid");
    if (game.empty) {
        SchemaFetch empty;
        empty.kind = SchemaFetch::Kind::Empty;
        return empty;
    }
    if (!game.achievements.listed) return schema_failed("invalid");
    SchemaFetch out;
    out.kind = SchemaFetch::Kind::Listed;
    out.items = std::move(game.achievements.items);
    out.complete = game.achievements.complete;
    if (schema_items_mention_key(out.items, search)) return schema_failed("invalid");
    return out;
}

ProgressFetch decode_progress_answer(long status, std::string_view body, std::string_view key,
                                     std::string_view steam_id, std::uint32_t app_id, app::Instant now) {
    const KeySearch search(key);
    // The body is read and its identity checked before the status, so even a 400 or 403 answer
    // that echoes the key or names another account or game is invalid.
    auto answer = read_answer(body, search, Wanted::Progress, item_rules(app_id, {}, now));
    if (!answer || !check_response_identity(*answer, steam_id, app_id)) return progress_failed("invalid");
    StatsMembers& stats = answer->stats;
    // An error answer is classified only by its exact error text; any other 400 or 403 is
    // unavailable.
    if (status == 400)
        return progress_of(error_is(stats, "Requested app has no stats") ? ProgressFetch::Kind::NoStats
                                                                         : ProgressFetch::Kind::Unavailable);
    if (status == 403)
        return progress_of(error_is(stats, "Profile is not public") ? ProgressFetch::Kind::Private
                                                                    : ProgressFetch::Kind::Unavailable);
    // The identity check has compared steamID already; appid must be a number here.
    if (status != 200 || stats.kind != JsonKind::Object) return progress_failed("invalid");
    if (stats.success.kind != JsonKind::Boolean || !stats.success.boolean) return progress_failed("invalid");
    // Example: appid "440" as a string passes check_response_identity but fails here, while 440 as
    // a number passes.
    if (stats.app_id.present() && (stats.app_id.kind != JsonKind::Number ||
                                   app::parse_unsigned_digits(stats.app_id.raw) != std::uint64_t{app_id}))
        return progress_failed("invalid");
    if (!stats.achievements.listed) return progress_failed("invalid");
    ProgressFetch out;
    out.kind = ProgressFetch::Kind::Listed;
    out.items = std::move(stats.achievements.items);
    out.complete = stats.achievements.complete;
    if (progress_items_mention_key(out.items, search)) return progress_failed("invalid");
    return out;
}

// Transport and status failures become the outcome names above. An answer is decoded with the
// community base for icon URLs.
SchemaFetch fetch_achievement_schema(AchievementService& service, const store::SharedStore& store,
                                     const account::Secret& key, std::string_view steam_id, std::uint32_t app_id) {
    auto answer = steam_stats_get(service, store, key, steam_id, app_id, false);
    if (!answer.ok()) return schema_failed(outcome_name(answer.error()));
    return decode_schema_answer(answer->status, answer->body, key.view(), steam_id, app_id, service.community_base);
}

// Progress items carry no icons, so the decoder gets no icon base, only now for unlock times.
ProgressFetch fetch_player_achievements(AchievementService& service, const store::SharedStore& store,
                                        const account::Secret& key, std::string_view steam_id, std::uint32_t app_id,
                                        app::Instant now) {
    auto answer = steam_stats_get(service, store, key, steam_id, app_id, true);
    if (!answer.ok()) return progress_failed(outcome_name(answer.error()));
    return decode_progress_answer(answer->status, answer->body, key.view(), steam_id, app_id, now);
}

}  // namespace trelm::achievements
