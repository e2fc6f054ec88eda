// The strict reader of a backup file, over the bytes. One pass does both readings the checks
// need: the generic one (is this one JSON value at all, what are its top-level "format" and
// "version") and the record itself, with every key required, none unknown or repeated, and each
// value of its declared type and range. Only a plain unsigned integer that fits in 64 bits is a
// number a field can take: a minus sign (even on 0), a fraction, an exponent or more than
// 2^64 - 1 breaks the record. Nesting is counted as it opens, so a deep file is refused before
// anything is built; strings without escapes reach the record as views of the text.
#include <charconv>
#include <limits>

#include "app/text.h"
#include "backup/backup.h"

namespace trelm::backup {
namespace {

constexpr std::size_t max_depth = 128;

enum class Field : std::uint8_t {
    None,
    // top level
    Format, Version, SteamId, Tracking, Favorites, Collections, Readings, Baselines, Intervals, Floors,
    // records
    Name, AppIds, StartedAt, ReadAt, Outcome, Source, AppId, PlaytimeMinutes, Reading, Missed,
    Start, End, EndedAt, Minutes, Quality, Reason,
};

enum class Context : std::uint8_t {
    Top, FavoritesList, CollectionsList, Collection, AppIdsList, ReadingsList, Reading,
    BaselinesList, Baseline, IntervalsList, Interval, FloorsList, Floor,
};

struct Key {
    std::string_view name;
    Field field;
};

// The keys of each object, in file order; a key's bit is its position.
constexpr Key top_keys[] = {{"format", Field::Format},       {"version", Field::Version},
                            {"steam_id", Field::SteamId},    {"tracking_enabled_since", Field::Tracking},
                            {"favorites", Field::Favorites}, {"collections", Field::Collections},
                            {"readings", Field::Readings},   {"baselines", Field::Baselines},
                            {"intervals", Field::Intervals}, {"resume_floors", Field::Floors}};
constexpr Key collection_keys[] = {{"name", Field::Name}, {"app_ids", Field::AppIds}};
constexpr Key reading_keys[] = {{"started_at", Field::StartedAt}, {"read_at", Field::ReadAt},
                                {"outcome", Field::Outcome}, {"source", Field::Source}};
constexpr Key baseline_keys[] = {{"app_id", Field::AppId}, {"playtime_minutes", Field::PlaytimeMinutes},
                                 {"reading", Field::Reading}, {"missed", Field::Missed}};
constexpr Key interval_keys[] = {{"app_id", Field::AppId},         {"start", Field::Start},
                                 {"end", Field::End},              {"started_at", Field::StartedAt},
                                 {"ended_at", Field::EndedAt},     {"minutes", Field::Minutes},
                                 {"source", Field::Source},        {"quality", Field::Quality},
                                 {"reason", Field::Reason}};
constexpr Key floor_keys[] = {{"app_id", Field::AppId}, {"playtime_minutes", Field::PlaytimeMinutes}};

struct KeySet {
    const Key* keys;
    std::size_t count;
};

template <std::size_t N>
constexpr KeySet key_set(const Key (&keys)[N]) {
    return {keys, N};
}

KeySet keys_of(Context context) {
    switch (context) {
    case Context::Top: return key_set(top_keys);
    case Context::Collection: return key_set(collection_keys);
    case Context::Reading: return key_set(reading_keys);
    case Context::Baseline: return key_set(baseline_keys);
    case Context::Interval: return key_set(interval_keys);
    case Context::Floor: return key_set(floor_keys);
    default: return {nullptr, 0};
    }
}

struct Frame {
    Context context;
    std::uint32_t seen = 0;
    Field pending = Field::None;
};

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

class Reader {
public:
    BackupScan scan;

    Reader() {
        frames_.reserve(8);
        scan.record.emplace();
    }

    void finished() {
        scan.lexical_ok = true;
        if (!broken_ && !frames_.empty()) broken_ = true;  // cannot happen after a whole value
        if (broken_ || !scan.top_is_object) scan.record.reset();
    }

    // Values -------------------------------------------------------------------------------

    void null() {
        top_value_seen(TopValue::Other);
        if (!live()) return;
        switch (take_field()) {
        case Field::Tracking: backup().tracking_enabled_since.reset(); return;
        case Field::StartedAt:
            if (top().context == Context::Reading) return;  // a marker; left empty
            return broke();
        case Field::Minutes: return;
        case Field::Reason: return;
        default: return broke();
        }
    }

    void boolean(bool value) {
        top_value_seen(TopValue::Other);
        if (!live()) return;
        if (take_field() != Field::Missed) return broke();
        backup().baselines.back().missed = value;
    }

    // A number a field cannot take: signed, with a fraction or an exponent, or past 2^64 - 1.
    void other_number() {
        top_value_seen(TopValue::Other);
        broke();
    }

    void number(std::uint64_t value) {
        top_value_seen(value == 1 ? TopValue::One : TopValue::Other);
        if (!live()) return;
        Frame& frame = top();
        Backup& b = backup();
        switch (frame.context) {
        case Context::FavoritesList:
            if (value > u32_max) return broke();
            b.favorites.push_back(static_cast<std::uint32_t>(value));
            return;
        case Context::AppIdsList:
            if (value > u32_max) return broke();
            b.collections.back().app_ids.push_back(static_cast<std::uint32_t>(value));
            return;
        default: break;
        }
        Field field = take_field();
        // Every number of the file is 32-bit but the reading positions.
        bool wide = field == Field::Reading || field == Field::Start || field == Field::End;
        if (!wide && value > u32_max) return broke();
        auto narrow = static_cast<std::uint32_t>(value);
        switch (frame.context) {
        case Context::Top:
            if (field != Field::Version) return broke();
            b.version = narrow;
            return;
        case Context::Baseline: {
            BackupBaseline& baseline = b.baselines.back();
            if (field == Field::AppId) baseline.app_id = narrow;
            else if (field == Field::PlaytimeMinutes) baseline.playtime_minutes = narrow;
            else if (field == Field::Reading) baseline.reading = value;
            else return broke();
            return;
        }
        case Context::Interval: {
            BackupInterval& interval = b.intervals.back();
            if (field == Field::AppId) interval.app_id = narrow;
            else if (field == Field::Start) interval.start = value;
            else if (field == Field::End) interval.end = value;
            else if (field == Field::Minutes) interval.minutes = narrow;
            else return broke();
            return;
        }
        case Context::Floor: {
            BackupFloor& floor = b.resume_floors.back();
            if (field == Field::AppId) floor.app_id = narrow;
            else if (field == Field::PlaytimeMinutes) floor.playtime_minutes = narrow;
            else return broke();
            return;
        }
        default: return broke();
        }
    }

    void string(std::string_view value) {
        top_value_seen(value == backup_format ? TopValue::Format : TopValue::Other);
        if (!live()) return;
        Frame& frame = top();
        Field field = take_field();
        Backup& b = backup();
        switch (frame.context) {
        case Context::Top:
            if (field == Field::Format) b.format = std::string(value);
            else if (field == Field::SteamId) b.steam_id = std::string(value);
            else if (field == Field::Tracking) b.tracking_enabled_since = std::string(value);
            else return broke();
            return;
        case Context::Collection:
            if (field != Field::Name) return broke();
            b.collections.back().name = std::string(value);
            return;
        case Context::Reading: {
            BackupReading& reading = b.readings.back();
            if (field == Field::StartedAt) reading.started_at = std::string(value);
            else if (field == Field::ReadAt) reading.read_at = std::string(value);
            else if (field == Field::Outcome) reading.outcome = std::string(value);
            else if (field == Field::Source) reading.source = std::string(value);
            else return broke();
            return;
        }
        case Context::Interval: {
            BackupInterval& interval = b.intervals.back();
            if (field == Field::StartedAt) interval.started_at = std::string(value);
            else if (field == Field::EndedAt) interval.ended_at = std::string(value);
            else if (field == Field::Source) interval.source = std::string(value);
            else if (field == Field::Quality) interval.quality = std::string(value);
            else if (field == Field::Reason) interval.reason = std::string(value);
            else return broke();
            return;
        }
        default: return broke();
        }
    }

    // Structure ----------------------------------------------------------------------------

    void start_object() {
        top_value_seen(TopValue::Other);
        ++depth_;
        if (depth_ == 1) {
            scan.top_is_object = true;
            frames_.push_back({Context::Top});
            return;
        }
        if (!live()) return;
        Backup& b = backup();
        Context context;
        switch (top().context) {
        case Context::CollectionsList: b.collections.emplace_back(); context = Context::Collection; break;
        case Context::ReadingsList: b.readings.emplace_back(); context = Context::Reading; break;
        case Context::BaselinesList: b.baselines.emplace_back(); context = Context::Baseline; break;
        case Context::IntervalsList: b.intervals.emplace_back(); context = Context::Interval; break;
        case Context::FloorsList: b.resume_floors.emplace_back(); context = Context::Floor; break;
        default: return broke();
        }
        frames_.push_back({context});
    }

    void key(std::string_view name) {
        if (depth_ == 1) top_key_ = name == "format" ? TopKey::Format : name == "version" ? TopKey::Version : TopKey::Other;
        if (broken_) return;
        Frame& frame = top();
        KeySet set = keys_of(frame.context);
        for (std::size_t i = 0; i < set.count; ++i) {
            if (set.keys[i].name != name) continue;
            std::uint32_t bit = 1u << i;
            if (frame.seen & bit) return broke();
            frame.seen |= bit;
            frame.pending = set.keys[i].field;
            return;
        }
        return broke();
    }

    void end_object() {
        --depth_;
        if (broken_) return;
        Frame& frame = top();
        KeySet set = keys_of(frame.context);
        if (frame.seen != (1u << set.count) - 1) return broke();
        frames_.pop_back();
    }

    void start_array() {
        top_value_seen(TopValue::Other);
        ++depth_;
        if (!live()) return;
        Frame& frame = top();
        Context context;
        if (frame.context == Context::Top) {
            switch (take_field()) {
            case Field::Favorites: context = Context::FavoritesList; break;
            case Field::Collections: context = Context::CollectionsList; break;
            case Field::Readings: context = Context::ReadingsList; break;
            case Field::Baselines: context = Context::BaselinesList; break;
            case Field::Intervals: context = Context::IntervalsList; break;
            case Field::Floors: context = Context::FloorsList; break;
            default: return broke();
            }
        } else if (frame.context == Context::Collection && take_field() == Field::AppIds) {
            context = Context::AppIdsList;
        } else {
            return broke();
        }
        frames_.push_back({context});
    }

    void end_array() {
        --depth_;
        if (broken_) return;
        frames_.pop_back();
    }

private:
    enum class TopKey : std::uint8_t { Other, Format, Version };
    enum class TopValue : std::uint8_t { Other, Format, One };

    // The generic reading of the two keys parse_backup looks at first; a key given twice counts
    // by its last value, as in any JSON object.
    void top_value_seen(TopValue value) {
        if (depth_ != 1) return;
        if (top_key_ == TopKey::Format) scan.format_ok = value == TopValue::Format;
        if (top_key_ == TopKey::Version) scan.version_ok = value == TopValue::One;
        top_key_ = TopKey::Other;
    }

    // The key a value inside an object belongs to; None for an element of a list.
    Field take_field() {
        Frame& frame = frames_.back();
        Field field = frame.pending;
        frame.pending = Field::None;
        return field;
    }

    Frame& top() { return frames_.back(); }

    // False once the record is lost; a value outside any object (the whole text is not an
    // object) loses it too.
    bool live() {
        if (!broken_ && frames_.empty()) broke();
        return !broken_;
    }
    Backup& backup() { return *scan.record; }

    // The record is lost, but the text is still read to its end: whether it is JSON at all, and
    // its version, decide the message.
    void broke() {
        broken_ = true;
        frames_.clear();
    }

    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    TopKey top_key_ = TopKey::Other;
    bool broken_ = false;
};

// The JSON text itself -------------------------------------------------------------------------

// Reads one JSON text (RFC 8259, nothing more) and hands its events to the reader. Fails on
// anything else: a byte-order mark, a comment, a second value, a NUL byte, a lone surrogate
// escape, broken UTF-8, or nesting past max_depth.
class TextReader {
public:
    TextReader(std::string_view text, Reader& reader)
        : at_(text.data()), end_(text.data() + text.size()), reader_(reader) {}

    bool read() {
        bool in_object[max_depth];  // the kind of each open container, outermost first
        std::size_t depth = 0;
        for (;;) {
            // A value.
            skip_white_space();
            if (at_ == end_) return false;
            char c = *at_;
            if (c == '{' || c == '[') {
                if (depth == max_depth) return false;
                bool object = c == '{';
                in_object[depth++] = object;
                ++at_;
                object ? reader_.start_object() : reader_.start_array();
                skip_white_space();
                if (!take(object ? '}' : ']')) {
                    if (object && !member_key()) return false;
                    continue;  // to the first member's value or the first element
                }
                --depth;
                object ? reader_.end_object() : reader_.end_array();
            } else if (!scalar()) {
                return false;
            }
            // After a value: the next member or element, or closing brackets.
            for (;;) {
                skip_white_space();
                if (depth == 0) return at_ == end_;
                bool object = in_object[depth - 1];
                if (take(',')) {
                    if (object && !member_key()) return false;
                    break;
                }
                if (!take(object ? '}' : ']')) return false;
                --depth;
                object ? reader_.end_object() : reader_.end_array();
            }
        }
    }

private:
    void skip_white_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    bool take_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A key, its colon and the white space before its value.
    bool member_key() {
        skip_white_space();
        std::string_view name;
        if (!string_text(name)) return false;
        reader_.key(name);
        skip_white_space();
        return take(':');
    }

    bool scalar() {
        switch (*at_) {
        case '"': {
            std::string_view value;
            if (!string_text(value)) return false;
            reader_.string(value);
            return true;
        }
        case 't':
            if (!take_word("true")) return false;
            reader_.boolean(true);
            return true;
        case 'f':
            if (!take_word("false")) return false;
            reader_.boolean(false);
            return true;
        case 'n':
            if (!take_word("null")) return false;
            reader_.null();
            return true;
        default: return number();
        }
    }

    bool digits() {
        const char* start = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return at_ != start;
    }

    bool number() {
        bool plain = !take('-');
        const char* start = at_;
        if (take('0')) {
            // a lone zero: "01" leaves "1" for the caller to refuse
        } else if (at_ == end_ || *at_ < '1' || *at_ > '9' || !digits()) {
            return false;
        }
        const char* integer_end = at_;
        if (take('.')) {
            if (!digits()) return false;
            plain = false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
            plain = false;
        }
        std::uint64_t value = 0;
        if (plain && std::from_chars(start, integer_end, value).ec == std::errc()) reader_.number(value);
        else reader_.other_number();
        return true;
    }

    // The string at the opening quote, its escapes decoded. Without escapes the result is a view
    // of the text itself; with them, of a buffer that the next string reuses.
    bool string_text(std::string_view& out) {
        if (!take('"')) return false;
        const char* start = at_;
        bool decoded = false;
        for (;;) {
            if (at_ == end_) return false;
            auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                if (decoded) {
                    buffer_.append(start, at_);
                    out = buffer_;
                } else {
                    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
                }
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!decoded) buffer_.clear();
                decoded = true;
                buffer_.append(start, at_);
                ++at_;
                if (!escape()) return false;
                start = at_;
            } else if (c >= 0x80) {
                char32_t code;
                std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
                std::size_t length = app::decode_utf8(rest, code);
                // U+FFFD stands for a broken sequence unless it was written as itself.
                if (code == 0xFFFD && !rest.starts_with("\xEF\xBF\xBD")) return false;
                at_ += length;
            } else {
                ++at_;
            }
        }
    }

    // The escape after its reverse solidus, appended to the buffer.
    bool escape() {
        if (at_ == end_) return false;
        char c = *at_++;
        switch (c) {
        case '"': buffer_ += '"'; return true;
        case '\\': buffer_ += '\\'; return true;
        case '/': buffer_ += '/'; return true;
        case 'b': buffer_ += '\b'; return true;
        case 'f': buffer_ += '\f'; return true;
        case 'n': buffer_ += '\n'; return true;
        case 'r': buffer_ += '\r'; return true;
        case 't': buffer_ += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        char32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate first
        if (code >= 0xD800 && code <= 0xDBFF) {
            char32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        app::append_utf8(buffer_, code);
        return true;
    }

    bool hex4(char32_t& code) {
        if (end_ - at_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            char c = *at_++;
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return false;
            code = (code << 4) | static_cast<char32_t>(digit);
        }
        return true;
    }

    const char* at_;
    const char* end_;
    Reader& reader_;
    std::string buffer_;
};

}  // namespace

BackupScan scan_backup(std::string_view text) {
    Reader reader;
    if (!TextReader(text, reader).read()) return BackupScan{};
    reader.finished();
    return std::move(reader.scan);
}

std::optional<Backup> read_backup(std::string_view text) { return scan_backup(text).record; }

}  // namespace trelm::backup
