// The owned-games request and its strict reading. The body is decoded through nlohmann's SAX
// interface so that what the DOM would hide is seen: a repeated key, a fraction or exponent, a
// sign. A decoding never returns part of a list: the whole answer is taken or refused.
#include <charconv>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "steam/steam.h"

namespace trelm::steam {
namespace {

using nlohmann::json;

// Frames are pushed for every object and array, skipped ones included, so a body nested 128 levels
// deep or more is refused before the parser goes further.
constexpr std::size_t max_depth = 128;

// What a number or null at a listed key may be.
struct OptionalUnsigned {
    // Tells a key given as null apart from a key left out; both leave value empty.
    bool present = false;  // the key was seen (null included)
    std::optional<std::uint64_t> value;
};

// One game as read, before any range check; appid and name stay empty until their keys are seen,
// and complete() refuses the answer if either is still empty.
struct RawGame {
    std::optional<std::uint64_t> appid;
    std::optional<std::string> name;
    OptionalUnsigned playtime_forever, playtime_2weeks, rtime_last_played;
};

// The reader keeps one frame per open object or array. Values under keys that the answer does
// not define are skipped whatever they hold; depth is capped everywhere.
class OwnedGamesReader : public nlohmann::json_sax<json> {
public:
    // Root is the top object, Response the object under "response", Games the array under "games",
    // Game each object in that array, and Skip anything under a key not listed for its frame.
    enum class Where { Root, Response, Games, Game, Skip };

    // Set by every refusal; the parser stops at the first false a callback returns, and complete()
    // checks this flag as well.
    bool failed = false;
    // Set when the top object names "response"; that value must then be an object, since a scalar
    // or an array there is refused.
    bool response_seen = false;
    OptionalUnsigned game_count;
    bool games_listed = false;  // an array, as opposed to absent or null
    std::vector<RawGame> games;

    // nlohmann reports non-negative integers through number_unsigned, so number_integer sees only
    // negatives; those, booleans and floats all count as Other, which every listed numeric key
    // refuses.
    bool null() override { return scalar(Value::Null, 0, nullptr); }
    bool boolean(bool) override { return scalar(Value::Other, 0, nullptr); }
    bool number_integer(number_integer_t) override { return scalar(Value::Other, 0, nullptr); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Value::Unsigned, value, nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other, 0, nullptr); }
    bool string(string_t& value) override { return scalar(Value::String, 0, &value); }
    // Any binary value refuses the answer.
    bool binary(binary_t&) override { return refuse(); }

    bool start_object(std::size_t) override {
        if (stack_.size() >= max_depth) return refuse();
        // The answer must be an object at the top: a top-level scalar or array is refused in
        // scalar() and start_array().
        if (stack_.empty()) return push(Where::Root);
        Frame& top = stack_.back();
        if (top.where == Where::Skip) return push(Where::Skip);
        // An object inside the games array opens a new game; the Games frame carries no key, so
        // none is taken here.
        if (top.where == Where::Games) {
            games.emplace_back();
            return push(Where::Game);
        }
        std::string key = take_key();
        if (top.where == Where::Root && key == "response") return push(Where::Response);
        // For example, "response":{"games":{}} is refused, while an object under an unknown key is
        // skipped.
        if (is_listed(top.where, key)) return refuse();  // an object where a scalar or array belongs
        return push(Where::Skip);
    }
    bool end_object() override { return pop(); }

    bool start_array(std::size_t) override {
        if (stack_.size() >= max_depth) return refuse();
        // An array as the whole answer is refused.
        if (stack_.empty()) return refuse();
        Frame& top = stack_.back();
        if (top.where == Where::Skip) return push(Where::Skip);
        // A game must be an object, so an array directly inside the games array is refused.
        if (top.where == Where::Games) return refuse();
        std::string key = take_key();
        // Only this path sets games_listed; games given as null leaves it false and the list
        // empty.
        if (top.where == Where::Response && key == "games") {
            games_listed = true;
            return push(Where::Games);
        }
        if (is_listed(top.where, key)) return refuse();
        return push(Where::Skip);
    }
    bool end_array() override { return pop(); }

    bool key(string_t& value) override {
        Frame& top = stack_.back();
        // Only listed keys are tracked per frame: {"appid":1,"appid":2} is refused, while an
        // unknown key given twice is accepted and its values skipped.
        if (top.where != Where::Skip && is_listed(top.where, value)) {
            if (!top.seen.insert(value).second) return refuse();  // a listed key twice
            if (top.where == Where::Root) response_seen = true;
        }
        top.key = std::move(value);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return refuse();
    }

    // The answer counts only when no callback refused, the top object held "response", and every
    // game gave both an appid and a name.
    bool complete() const {
        if (failed || !response_seen) return false;
        for (const RawGame& game : games)
            if (!game.appid || !game.name) return false;
        return true;
    }

private:
    enum class Value { Null, Unsigned, String, Other };

    struct Frame {
        Where where;
        std::string key;
        std::unordered_set<std::string> seen;
    };

    // The keys this reader interprets in each frame; only these are checked for repeats and for
    // their value's type, and all others are skipped.
    static bool is_listed(Where where, std::string_view key) {
        switch (where) {
        case Where::Root: return key == "response";
        case Where::Response: return key == "game_count" || key == "games";
        case Where::Game:
            return key == "appid" || key == "name" || key == "playtime_forever" || key == "playtime_2weeks" ||
                   key == "rtime_last_played";
        default: return false;
        }
    }

    bool refuse() {
        failed = true;
        return false;
    }
    bool push(Where where) {
        stack_.push_back(Frame{where, {}, {}});
        return true;
    }
    bool pop() {
        stack_.pop_back();
        return true;
    }
    std::string take_key() { return std::move(stack_.back().key); }

    // Null marks the key present with no value; an unsigned integer is kept; anything else returns
    // false, which each caller turns into a refusal.
    static bool optional_unsigned(OptionalUnsigned& slot, Value kind, std::uint64_t number) {
        slot.present = true;
        if (kind == Value::Null) return true;
        if (kind != Value::Unsigned) return false;
        slot.value = number;
        return true;
    }

    // number means something only for Unsigned, and text only for String.
    bool scalar(Value kind, std::uint64_t number, string_t* text) {
        if (stack_.empty()) return refuse();  // the answer must be an object
        Frame& top = stack_.back();
        // Values under unknown keys are accepted whatever they hold.
        if (top.where == Where::Skip) return true;
        if (top.where == Where::Games) return refuse();  // a game must be an object
        std::string key = take_key();
        // At the top, "response" must not be a scalar; other top-level keys are ignored.
        if (top.where == Where::Root) return key == "response" ? refuse() : true;
        if (top.where == Where::Response) {
            if (key == "game_count") return optional_unsigned(game_count, kind, number) || refuse();
            // games as null is allowed and means no list; a string, boolean or number there is
            // refused.
            if (key == "games") return kind == Value::Null ? true : refuse();
            return true;
        }
        // Only a Game frame reaches here, and each was pushed right after games.emplace_back(), so
        // back() is the game being read.
        RawGame& game = games.back();
        if (key == "appid") {
            if (kind != Value::Unsigned) return refuse();
            game.appid = number;
        } else if (key == "name") {
            if (kind != Value::String) return refuse();
            game.name = std::move(*text);
        } else if (key == "playtime_forever") {
            return optional_unsigned(game.playtime_forever, kind, number) || refuse();
        } else if (key == "playtime_2weeks") {
            return optional_unsigned(game.playtime_2weeks, kind, number) || refuse();
        } else if (key == "rtime_last_played") {
            return optional_unsigned(game.rtime_last_played, kind, number) || refuse();
        }
        return true;
    }

    std::vector<Frame> stack_;
};

SteamResult<SyncedGame> check_game(RawGame& raw) {
    // The appid must be a nonzero 32-bit id: 0 or 4294967296 makes the whole answer invalid, not
    // just this game. A name made only of white space is refused the same way.
    if (*raw.appid < 1 || *raw.appid > 4294967295u) return fail(SteamFailure::ResponseInvalid);
    if (account::trim_white_space(*raw.name).empty()) return fail(SteamFailure::ResponseInvalid);
    SyncedGame game;
    game.app_id = static_cast<std::uint32_t>(*raw.appid);
    game.name = std::move(*raw.name);
    const auto& last = raw.rtime_last_played.value;
    // Zero means no last-played time, and values from 2^63 up are left out because they do not fit
    // the signed seconds the formatter takes.
    if (last && *last != 0 && *last < (std::uint64_t(1) << 63))
        game.last_played = app::format_rfc3339_seconds_checked(static_cast<std::int64_t>(*last));
    // A total of 0 is kept only when rtime_last_played is also 0; a 0 beside a nonzero or absent
    // rtime_last_played, a null, or a value above the 32-bit range leaves no counter, and
    // recording skips that game.
    if (auto forever = raw.playtime_forever.value) {
        if (*forever > 0 && *forever <= 4294967295u) game.playtime_forever = static_cast<std::uint32_t>(*forever);
        // A 0 is "never played" only when Steam also says it was never launched.
        else if (*forever == 0 && last && *last == 0) game.playtime_forever = 0;
    }
    // Unlike the total, a recent count of 0 is kept as 0; only null, absent or out-of-range values
    // are dropped.
    if (auto recent = raw.playtime_2weeks.value; recent && *recent <= 4294967295u)
        game.playtime_2weeks = static_cast<std::uint32_t>(*recent);
    return game;
}

bool starts_with_bom(std::string_view body) { return body.starts_with("\xEF\xBB\xBF"); }

}  // namespace

SteamResult<std::vector<SyncedGame>> decode_owned_games(std::string_view body) {
    // nlohmann skips a byte-order mark silently; the answer must not carry one.
    if (starts_with_bom(body)) return fail(SteamFailure::ResponseInvalid);
    OwnedGamesReader reader;
    bool parsed = false;
    try {
        // The final true makes the parse strict, so bytes after the top value fail it; an
        // exception from the parser is treated like a refusal.
        parsed = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !reader.complete()) return fail(SteamFailure::ResponseInvalid);

    std::size_t listed = reader.games.size();
    const auto& count = reader.game_count.value;
    // No games with game_count absent or 0 is reported as GamesNotVisible; any other mismatch,
    // such as game_count 3 with 2 games listed, or games listed without a count, is
    // ResponseInvalid.
    if (listed == 0 && (!count || *count == 0)) return fail(SteamFailure::GamesNotVisible);
    if (!count || *count != listed) return fail(SteamFailure::ResponseInvalid);

    std::vector<SyncedGame> games;
    games.reserve(listed);
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(listed);
    // A game failing check_game ends the decoding, so nothing is returned from an answer with one
    // bad entry.
    for (RawGame& raw : reader.games) {
        SyncedGame game = TRY(check_game(raw));
        // A repeated appid refuses the whole answer rather than keeping either copy.
        if (!seen.insert(game.app_id).second) return fail(SteamFailure::ResponseInvalid);
        games.push_back(std::move(game));
    }
    return games;
}

namespace {

// Refuses control bytes other than tab, and DEL, but unlike visible_header lets bytes from 128 up
// through.
bool key_fits_header(std::string_view key) {
    for (unsigned char c : key)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

bool visible_header(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// Matches the largest whole-second wait accepted below, 3 seconds.
constexpr auto longest_retry_wait = std::chrono::milliseconds(3000);

// The wait before the one retry, or nothing when the answer is not to be retried.
std::optional<std::chrono::milliseconds> retry_wait(const platform::HttpResponse& answer, app::Instant now) {
    const std::string* header = answer.header("retry-after");
    // A 429 or 503 without Retry-After is retried after one second.
    if (!header) return std::chrono::milliseconds(1000);
    if (!visible_header(*header)) return std::nullopt;
    std::string_view digits = *header;
    // A leading plus is allowed before the seconds: "+2" waits 2000 ms.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t seconds = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // Digits too many for 64 bits fail here and fall through to the date parse.
        if (error == std::errc() && end == digits.data() + digits.size()) {
            // "3" waits 3000 ms; 4 or more means no retry, and the caller then stores the
            // hold-back for the status.
            if (seconds > 3) return std::nullopt;
            return std::chrono::milliseconds(seconds * 1000);
        }
    }
    auto date = app::parse_rfc2822(*header);
    if (!date) return std::nullopt;
    // Rounded down to whole milliseconds; a date already past waits 0, and one more than 3 seconds
    // ahead means no retry.
    auto wait = std::chrono::floor<std::chrono::milliseconds>(*date - now);
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    if (wait > longest_retry_wait) return std::nullopt;
    return wait;
}

std::optional<std::string> retry_after_header(const platform::HttpResponse& answer) {
    const std::string* header = answer.header("retry-after");
    return header ? std::optional<std::string>(*header) : std::nullopt;
}

}  // namespace

SteamResult<std::vector<SyncedGame>> fetch_owned_games(const std::string& url, platform::HttpClient& agent,
                                                       std::string_view steam_id, const account::Secret& key,
                                                       const store::SharedStore& store, const app::Clock& clock) {
    // A hold-back still in force from an earlier 429 or 503 fails here with RateLimited before any
    // request is sent.
    TRY(retry_after_active(store, clock));
    // A key with control bytes is rejected before the request and its copy of the key are built.
    if (!key_fits_header(key.view())) return fail(SteamFailure::KeyRejected);

    platform::HttpRequest request;
    request.url = url;
    request.query = {{"steamid", std::string(steam_id)}, {"include_appinfo", "1"}, {"include_played_free_games", "1"}};
    request.headers.push_back({"x-webapi-key", std::string(key.view())});
    request.body_limit = owned_games_body_limit;
    // The header's copy of the key is wiped on every path that leaves after the request is built.
    auto wipe_key = [&] { account::wipe_text(request.headers.front().value); };

    std::optional<platform::HttpResponse> answer;
    // At most two requests: the second only when the first answered 429 or 503 and retry_wait gave
    // a wait.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto got = agent.get(request);
        if (!got.ok()) {
            wipe_key();
            return fail(got.error() == platform::HttpFailure::Timeout ? SteamFailure::Timeout : SteamFailure::Network);
        }
        answer = std::move(got).value();
        if (attempt == 1 || (answer->status != 429 && answer->status != 503)) break;
        auto wait = retry_wait(*answer, clock.now());
        if (!wait) break;
        clock.sleep_for(*wait);
    }
    wipe_key();

    // Only 200 goes on to the body; every other status becomes a failure without the body being
    // read.
    switch (answer->status) {
    case 200: break;
    case 400: return fail(SteamFailure::IdRejected);
    case 401: return fail(SteamFailure::KeyRejected);
    case 403: return fail(SteamFailure::AccessDenied);
    // The Retry-After is stored as the shared hold-back; if it cannot be stored the answer is
    // Unavailable rather than RateLimited.
    case 429: {
        auto recorded = record_retry_after(store, retry_after_header(*answer), clock);
        return fail(recorded.ok() ? SteamFailure::RateLimited : SteamFailure::Unavailable);
    }
    case 503:
        (void)record_retry_after(store, retry_after_header(*answer), clock);
        return fail(SteamFailure::Unavailable);
    default:
        // Other 5xx statuses give Unavailable without a hold-back; any other status, 3xx and other
        // 4xx included, is ResponseInvalid.
        if (answer->status >= 500 && answer->status <= 599) return fail(SteamFailure::Unavailable);
        return fail(SteamFailure::ResponseInvalid);
    }
    // A body cut at owned_games_body_limit is refused rather than decoded in part.
    if (answer->body_over_limit) return fail(SteamFailure::ResponseInvalid);
    if (answer->body_failure)
        return fail(*answer->body_failure == platform::HttpFailure::Timeout ? SteamFailure::Timeout
                                                                            : SteamFailure::Network);
    return decode_owned_games(answer->body);
}

}  // namespace trelm::steam
