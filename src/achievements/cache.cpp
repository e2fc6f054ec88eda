// The achievement cache rows: the stored list texts (read strictly without a tree, repeated keys
// refused in every object, written in one fixed compact form), the outcome names, the account
// and game guard, the two stamps and the row read that marks the row as used.
#include "achievements/achievements.h"
#include "achievements/answer_reader.h"
#include "app/json_text.h"
#include "app/strict_json.h"

namespace trelm::achievements {
namespace {

using store::or_storage;

// User-facing error returned by game_in_active_account when the game has no row for the active
// account, or when the app id is 0.
constexpr std::string_view game_gone = "Ce jeu n’est plus dans la bibliothèque du compte. Actualisez la bibliothèque.";
constexpr std::string_view game_unconfirmed =
    "Ce jeu n’est pas confirmé dans votre compte Steam : Trelm ne demande pas ses succès.";

// A text or null member; anything else refuses the list.
bool read_optional_text(AnswerReader& reader, std::optional<std::string>& out) {
    // Reads exactly one value, so an array or object here is consumed whole and then refused by
    // the string check. A null leaves `out` untouched; repeated keys are refused, so `out` is set
    // at most once per item.
    JsonField value;
    reader.read(value);
    if (value.kind == JsonKind::Null) return true;
    if (!value.is_string()) return false;
    out = std::string(value.text());
    return true;
}

// Only a JSON boolean is accepted, so a number such as 1 or a string "true" refuses the whole
// list.
bool read_optional_bool(AnswerReader& reader, std::optional<bool>& out) {
    JsonField value;
    reader.read(value);
    if (value.kind == JsonKind::Null) return true;
    if (value.kind != JsonKind::Boolean) return false;
    out = value.boolean;
    return true;
}

// A missing value is written as null, so read_optional_bool reads the written text back to the
// same optional.
void append_bool(std::string& out, const std::optional<bool>& value) {
    out += !value ? "null" : *value ? "true" : "false";
}

}  // namespace

namespace {

// One stored list: an array of objects with a text "id", each member read by read_member (false
// refuses it, and with it the whole text); a member it does not know is skipped.
template <typename Item, typename ReadMember>
Result<std::vector<Item>, UnreadableList> read_items(std::string_view text, ReadMember read_member) {
    // The reader needs a search, and an empty key matches every text, so mentions_key is
    // meaningless here and goes unused. The search is static so it outlives every reader that
    // refers to it.
    static const KeySearch no_key("");
    // Depth limit 128, with repeated keys refused: an item holding "id" twice fails the whole text
    // instead of letting the last value win.
    AnswerReader reader(text, 128, no_key, true);
    std::vector<Item> items;
    // Only a top-level array is accepted; an object, a scalar or an empty text fails before any
    // element is read.
    if (reader.next_kind() != JsonKind::Array) return fail(UnreadableList{});
    // array() handles the brackets and commas; each call of this lambda must read exactly one
    // element.
    reader.array([&] {
        // A non-object element refuses the whole list, e.g. [1] or [null].
        if (reader.next_kind() != JsonKind::Object) return reader.refuse();
        Item item;
        bool has_id = false;
        // The key's text is valid only until its value is read, so it is compared before any read.
        reader.object([&](std::string_view key) {
            if (key == "id") {
                JsonField id;
                reader.read(id);
                // The string id is read before the object's closing bracket, so a numeric id such
                // as {"id":5} refuses the text.
                if (!id.is_string()) return reader.refuse();
                item.id = std::string(id.text());
                has_id = true;
                return;
            }
            // read_member must consume the value on every path, including when it returns false,
            // or the reader's position falls out of step.
            if (!read_member(reader, key, item)) reader.refuse();
        });
        // A refused object ends the array; the partly filled item is dropped.
        if (!reader.ok()) return;
        // An object without "id", such as {"name":"x"}, refuses the whole list even when its other
        // members read well.
        if (!has_id) return reader.refuse();
        items.push_back(std::move(item));
    });
    // finish() fails on any earlier refusal or on trailing text, so "[] x" reads as unreadable.
    if (!reader.finish()) return fail(UnreadableList{});
    return items;
}

}  // namespace

Result<std::vector<SchemaItem>, UnreadableList> read_schema_items(std::string_view text) {
    return read_items<SchemaItem>(text, [](AnswerReader& reader, std::string_view key, SchemaItem& item) {
        if (key == "name") return read_optional_text(reader, item.name);
        if (key == "description") return read_optional_text(reader, item.description);
        if (key == "hidden") return read_optional_bool(reader, item.hidden);
        if (key == "icon") return read_optional_text(reader, item.icon);
        if (key == "icon_gray") return read_optional_text(reader, item.icon_gray);
        if (key == "icon_version") {
            JsonField version;
            reader.read(version);
            // Only a Number token is parsed, so the string "3" refuses. A value above 255 is
            // refused rather than truncated into the uint8_t, so 256 fails.
            auto number = version.kind == JsonKind::Number ? app::parse_unsigned_digits(version.text()) : std::nullopt;
            if (!number || *number > 255) return false;
            item.icon_version = static_cast<std::uint8_t>(*number);
            return true;
        }
        // Unknown members are skipped whole, so extra keys in a stored text do not refuse it.
        reader.skip();
        return true;
    });
}

Result<std::vector<ProgressItem>, UnreadableList> read_progress_items(std::string_view text) {
    return read_items<ProgressItem>(text, [](AnswerReader& reader, std::string_view key, ProgressItem& item) {
        if (key == "achieved") return read_optional_bool(reader, item.achieved);
        // Any other key, "id" excepted, is skipped, so a progress item holding only an id reads
        // with both members left empty.
        if (key == "unlocked_at") return read_optional_text(reader, item.unlocked_at);
        reader.skip();
        return true;
    });
}

// Writes every known key in one fixed order, each exactly once, so read_schema_items accepts the
// text under its repeated-key refusal. Only id is never null; icon_version is always written as a
// number.
void append_schema_item(std::string& out, const SchemaItem& item) {
    out += "{\"id\":";
    app::append_json_string(out, item.id);
    out += ",\"name\":";
    app::append_json_optional_string(out, item.name);
    out += ",\"description\":";
    app::append_json_optional_string(out, item.description);
    out += ",\"hidden\":";
    append_bool(out, item.hidden);
    out += ",\"icon_version\":";
    app::append_json_number(out, item.icon_version);
    out += ",\"icon\":";
    app::append_json_optional_string(out, item.icon);
    out += ",\"icon_gray\":";
    app::append_json_optional_string(out, item.icon_gray);
    out += '}';
}

// Same fixed shape as append_schema_item: id, then achieved and unlocked_at, each null when
// absent.
void append_progress_item(std::string& out, const ProgressItem& item) {
    out += "{\"id\":";
    app::append_json_string(out, item.id);
    out += ",\"achieved\":";
    append_bool(out, item.achieved);
    out += ",\"unlocked_at\":";
    app::append_json_optional_string(out, item.unlocked_at);
    out += '}';
}

namespace {
// The keys, quotes and literals of one item take under `fixed` bytes; texts rarely need escapes,
// so the reserve is close and a 5,000-item list is not copied at every doubling.
template <typename Item, typename Append, typename Texts>
std::string write_list(const std::vector<Item>& items, Append append, std::size_t fixed, Texts texts) {
    // 2 counts the brackets; the commas are covered by `fixed`. Two schema items with 40 and 60
    // text bytes give 2 + 168 + 188 = 358.
    std::size_t expected = 2;
    for (const Item& item : items) expected += fixed + texts(item);
    std::string out;
    // The estimate ignores escape bytes, so a text needing many escapes lets the string grow past
    // the reserve.
    out.reserve(expected);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Comma before each item but the first, so an empty list writes "[]".
        if (i) out += ',';
        append(out, items[i]);
    }
    out += ']';
    return out;
}
}  // namespace

std::string write_schema_items(const std::vector<SchemaItem>& items) {
    // An absent optional counts as zero bytes.
    auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    // 128 covers the seven keys, quotes, null or boolean literals and an icon_version of up to
    // three digits.
    return write_list(items, append_schema_item, 128, [&](const SchemaItem& item) {
        return item.id.size() + size(item.name) + size(item.description) + size(item.icon) + size(item.icon_gray);
    });
}

std::string write_progress_items(const std::vector<ProgressItem>& items) {
    // 64 covers the three keys and a null or boolean literal.
    return write_list(items, append_progress_item, 64, [](const ProgressItem& item) {
        return item.id.size() + (item.unlocked_at ? item.unlocked_at->size() : 0);
    });
}

// Returns a view of a static name, never of `stored`, so the result outlives the argument. The
// match is exact and case-sensitive: "OK" or an empty text gives "invalid", and the older name
// "uncached" maps to "partial".
std::string_view normalize_outcome(std::string_view stored) {
    static constexpr std::string_view same[] = {
        "ok",      "empty",       "private",     "partial",      "timeout",      "network",          "idRejected",
        "keyMissing", "keyRejected", "rateLimited", "unavailable", "accessDenied", "vaultUnavailable",
        "serviceUnavailable"};
    for (std::string_view name : same)
        if (stored == name) return name;
    if (stored == "uncached") return "partial";
    return "invalid";
}

CommandResult<std::int64_t> game_in_active_account(store::Connection& connection, std::string_view steam_id,
                                                   std::uint32_t app_id) {
    // Resolves the account id of the active account for this Steam id; TRY returns its error
    // unchanged.
    std::int64_t account_id = TRY(store::active_steam_account(connection, std::string(steam_id)));
    // The comparison yields 1 or 0, or NULL when in_account is NULL, which optional_integer below
    // tells apart.
    auto query = TRY(or_storage(connection.cached("SELECT in_account = 1 FROM game WHERE account_id=?1 AND app_id=?2")));
    TRY(or_storage(query.bind(1, account_id)));
    TRY(or_storage(query.bind(2, static_cast<std::int64_t>(app_id))));
    bool found = TRY(or_storage(query.step()));
    // App id 0 is treated like a missing game even when a row happens to exist for it.
    if (!found || app_id == 0)
        return fail(app::CommandError{app::ErrorKind::SteamResponseInvalid, std::string(game_gone)});
    auto confirmed = TRY(or_storage(query.optional_integer(0)));
    // A row with in_account NULL, 0 or any other value gets the unconfirmed message, not the
    // missing one.
    if (!confirmed || *confirmed != 1)
        return fail(app::CommandError{app::ErrorKind::SteamResponseInvalid, std::string(game_unconfirmed)});
    return account_id;
}

CommandResult<std::optional<IconStamp>> read_icon_stamp(store::Connection& connection, std::string_view steam_id,
                                                        std::uint32_t app_id) {
    // The guard runs first, so a missing or unconfirmed game fails with its message instead of
    // yielding an empty stamp.
    std::int64_t account_id = TRY(game_in_active_account(connection, steam_id, app_id));
    // The cross join needs the steam_request_state row with id 1; without it no row comes back,
    // the same as having no cache row.
    auto query = TRY(or_storage(connection.cached(
        "SELECT c.request_seq,c.icon_revision,s.account_generation FROM achievement_cache c CROSS JOIN "
        "steam_request_state s WHERE c.account_id=?1 AND c.app_id=?2 AND s.id=1")));
    TRY(or_storage(query.bind(1, account_id)));
    TRY(or_storage(query.bind(2, static_cast<std::int64_t>(app_id))));
    // No cache row is not an error: the result is an empty optional.
    if (!TRY(or_storage(query.step()))) return std::optional<IconStamp>();
    IconStamp stamp;
    stamp.account_id = account_id;
    stamp.app_id = app_id;
    stamp.request_claim = TRY(or_storage(query.integer(0)));
    stamp.icon_revision = TRY(or_storage(query.integer(1)));
    stamp.account_generation = TRY(or_storage(query.integer(2)));
    return std::optional<IconStamp>(stamp);
}

CommandResult<bool> read_achievement_stamp(store::Connection& connection, const AchievementClaim& claim) {
    // The join keeps only rows whose account is active, so a switched account reads as a stale
    // stamp (false), not as a failure.
    auto query = TRY(or_storage(connection.cached(
        "SELECT c.request_seq,s.account_generation FROM achievement_cache c JOIN account a ON a.id=c.account_id AND "
        "a.active=1 CROSS JOIN steam_request_state s WHERE c.account_id=?1 AND c.app_id=?2 AND s.id=1")));
    TRY(or_storage(query.bind(1, claim.account_id)));
    TRY(or_storage(query.bind(2, static_cast<std::int64_t>(claim.app_id))));
    if (!TRY(or_storage(query.step()))) return false;
    std::int64_t seq = TRY(or_storage(query.integer(0)));
    std::int64_t generation = TRY(or_storage(query.integer(1)));
    // Both must match. For a claim with seq 7 and generation 3, a row rewritten to seq 8 or a
    // generation bumped to 4 gives false.
    return seq == claim.request_seq && generation == claim.account_generation;
}

CommandResult<AchievementCacheRow> map_cache_row(const store::Statement& row) {
    AchievementCacheRow out;
    // The array order must follow the first 13 columns of load_achievement_cache's SELECT;
    // reordering either one shifts every value into the wrong field.
    std::optional<std::string>* texts[] = {
        &out.schema_json,   &out.schema_at,      &out.progress_json,       &out.progress_at,
        &out.partial_schema_json, &out.partial_progress_json, &out.legacy_json, &out.attempted_at,
        &out.outcome,       &out.schema_outcome, &out.progress_outcome,    &out.schema_attempted_at,
        &out.progress_attempted_at};
    for (int column = 0; column < 13; ++column) *texts[column] = TRY(or_storage(row.optional_text(column)));
    // Any nonzero value counts as true.
    out.has_positive = TRY(or_storage(row.integer(13))) != 0;
    return out;
}

CommandResult<AchievementCacheRow> load_achievement_cache(store::Connection& connection, std::string_view steam_id,
                                                          std::uint32_t app_id, const std::string& now) {
    // The immediate transaction takes the write lock up front, since the guard and read are paired
    // with an UPDATE. The touch and the read then see one state.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    // A failed guard returns before commit, so the touch never runs for a game that is gone.
    std::int64_t account_id = TRY(game_in_active_account(connection, steam_id, app_id));
    {
        // Marks the row as used; when no cache row exists, the update matches nothing and is not
        // an error.
        auto touch = TRY(or_storage(
            connection.cached("UPDATE achievement_cache SET accessed_at=?3 WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(touch.bind(1, account_id)));
        TRY(or_storage(touch.bind(2, static_cast<std::int64_t>(app_id))));
        TRY(or_storage(touch.bind(3, std::string_view(now))));
        TRY(or_storage(touch.run()));
    }
    AchievementCacheRow row;
    {
        auto query = TRY(or_storage(connection.cached(
            "SELECT schema_json,schema_at,progress_json,progress_at,partial_schema_json,partial_progress_json,"
            "legacy_json,attempted_at,outcome,schema_outcome,progress_outcome,schema_attempted_at,"
            "progress_attempted_at,has_positive,request_seq,icon_revision,(SELECT account_generation FROM "
            "steam_request_state WHERE id=1) FROM achievement_cache WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(query.bind(1, account_id)));
        TRY(or_storage(query.bind(2, static_cast<std::int64_t>(app_id))));
        // With no cache row, the default row is returned with no stamp.
        if (TRY(or_storage(query.step()))) {
            row = TRY(map_cache_row(query));
            IconStamp stamp;
            stamp.account_id = account_id;
            stamp.app_id = app_id;
            // Columns 14 to 16 lie past map_cache_row's range and build the stamp from the same
            // row read.
            stamp.request_claim = TRY(or_storage(query.integer(14)));
            stamp.icon_revision = TRY(or_storage(query.integer(15)));
            stamp.account_generation = TRY(or_storage(query.integer(16)));
            row.stamp = stamp;
        }
    }
    // A failed commit returns the error, not the row already read.
    TRY(or_storage(transaction.commit()));
    return row;
}

}  // namespace trelm::achievements
