// The strict reader of a backup file. One pass of nlohmann's event (SAX) parser does both
// readings the checks need: the generic one (is this one JSON value at all, what are its
// top-level "format" and "version") and the record itself, with every key required, none
// unknown or repeated, and each value of its declared type and range. The parser reports a
// negative literal (even -0) as a signed integer and one past 2^64 − 1 as a float, so neither
// can pass for an unsigned field. Nesting is counted as it opens, so a deep file is refused
// before anything is built.
#include <limits>

#include <nlohmann/json.hpp>

#include "backup/backup.h"

namespace trelm::backup {
namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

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

class Reader final : public Sax {
public:
    BackupScan scan;

    Reader() {
        frames_.reserve(8);
        scan.record.emplace();
    }

    bool finished() {
        scan.lexical_ok = true;
        if (!broken_ && !frames_.empty()) broken_ = true;  // cannot happen after a whole value
        if (broken_) scan.record.reset();
        return true;
    }

    // Values -------------------------------------------------------------------------------

    bool null() override {
        top_value_seen(TopValue::Other);
        if (!live()) return true;
        switch (take_field()) {
        case Field::Tracking: backup().tracking_enabled_since.reset(); return true;
        case Field::StartedAt:
            if (top().context == Context::Reading) return true;  // a marker; left empty
            return broke();
        case Field::Minutes: return true;
        case Field::Reason: return true;
        default: return broke();
        }
    }

    bool boolean(bool value) override {
        top_value_seen(TopValue::Other);
        if (!live()) return true;
        if (take_field() != Field::Missed) return broke();
        backup().baselines.back().missed = value;
        return true;
    }

    bool number_integer(number_integer_t) override {
        // Only negative literals arrive here: no field of the file takes one.
        top_value_seen(TopValue::Other);
        return broke();
    }

    bool number_float(number_float_t, const string_t&) override {
        top_value_seen(TopValue::Other);
        return broke();
    }

    bool number_unsigned(number_unsigned_t value) override {
        top_value_seen(value == 1 ? TopValue::One : TopValue::Other);
        if (!live()) return true;
        Frame& frame = top();
        Backup& b = backup();
        switch (frame.context) {
        case Context::FavoritesList:
            if (value > u32_max) return broke();
            b.favorites.push_back(static_cast<std::uint32_t>(value));
            return true;
        case Context::AppIdsList:
            if (value > u32_max) return broke();
            b.collections.back().app_ids.push_back(static_cast<std::uint32_t>(value));
            return true;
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
            return true;
        case Context::Baseline: {
            BackupBaseline& baseline = b.baselines.back();
            if (field == Field::AppId) baseline.app_id = narrow;
            else if (field == Field::PlaytimeMinutes) baseline.playtime_minutes = narrow;
            else if (field == Field::Reading) baseline.reading = value;
            else return broke();
            return true;
        }
        case Context::Interval: {
            BackupInterval& interval = b.intervals.back();
            if (field == Field::AppId) interval.app_id = narrow;
            else if (field == Field::Start) interval.start = value;
            else if (field == Field::End) interval.end = value;
            else if (field == Field::Minutes) interval.minutes = narrow;
            else return broke();
            return true;
        }
        case Context::Floor: {
            BackupFloor& floor = b.resume_floors.back();
            if (field == Field::AppId) floor.app_id = narrow;
            else if (field == Field::PlaytimeMinutes) floor.playtime_minutes = narrow;
            else return broke();
            return true;
        }
        default: return broke();
        }
    }

    bool string(string_t& value) override {
        top_value_seen(value == backup_format ? TopValue::Format : TopValue::Other);
        if (!live()) return true;
        Frame& frame = top();
        Field field = take_field();
        Backup& b = backup();
        switch (frame.context) {
        case Context::Top:
            if (field == Field::Format) b.format = std::move(value);
            else if (field == Field::SteamId) b.steam_id = std::move(value);
            else if (field == Field::Tracking) b.tracking_enabled_since = std::move(value);
            else return broke();
            return true;
        case Context::Collection:
            if (field != Field::Name) return broke();
            b.collections.back().name = std::move(value);
            return true;
        case Context::Reading: {
            BackupReading& reading = b.readings.back();
            if (field == Field::StartedAt) reading.started_at = std::move(value);
            else if (field == Field::ReadAt) reading.read_at = std::move(value);
            else if (field == Field::Outcome) reading.outcome = std::move(value);
            else if (field == Field::Source) reading.source = std::move(value);
            else return broke();
            return true;
        }
        case Context::Interval: {
            BackupInterval& interval = b.intervals.back();
            if (field == Field::StartedAt) interval.started_at = std::move(value);
            else if (field == Field::EndedAt) interval.ended_at = std::move(value);
            else if (field == Field::Source) interval.source = std::move(value);
            else if (field == Field::Quality) interval.quality = std::move(value);
            else if (field == Field::Reason) interval.reason = std::move(value);
            else return broke();
            return true;
        }
        default: return broke();
        }
    }

    bool binary(binary_t&) override { return broke(); }

    // Structure ----------------------------------------------------------------------------

    bool start_object(std::size_t) override {
        top_value_seen(TopValue::Other);
        if (++depth_ > max_depth) return false;
        if (depth_ == 1) {
            scan.top_is_object = true;
            frames_.push_back({Context::Top});
            return true;
        }
        if (!live()) return true;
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
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ == 1) top_key_ = name == "format" ? TopKey::Format : name == "version" ? TopKey::Version : TopKey::Other;
        if (broken_) return true;
        Frame& frame = top();
        KeySet set = keys_of(frame.context);
        for (std::size_t i = 0; i < set.count; ++i) {
            if (set.keys[i].name != name) continue;
            std::uint32_t bit = 1u << i;
            if (frame.seen & bit) return broke();
            frame.seen |= bit;
            frame.pending = set.keys[i].field;
            return true;
        }
        return broke();
    }

    bool end_object() override {
        --depth_;
        if (broken_) return true;
        Frame& frame = top();
        KeySet set = keys_of(frame.context);
        if (frame.seen != (1u << set.count) - 1) return broke();
        frames_.pop_back();
        return true;
    }

    bool start_array(std::size_t) override {
        top_value_seen(TopValue::Other);
        if (++depth_ > max_depth) return false;
        if (!live()) return true;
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
        return true;
    }

    bool end_array() override {
        --depth_;
        if (broken_) return true;
        frames_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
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
    bool broke() {
        broken_ = true;
        frames_.clear();
        return true;
    }

    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    TopKey top_key_ = TopKey::Other;
    bool broken_ = false;
};

}  // namespace

BackupScan scan_backup(std::string_view text) {
    Reader reader;
    // The parser would skip a byte-order mark; the file format has none.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return BackupScan{};
    bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                            nlohmann::json::input_format_t::json, true, false);
    if (!parsed) return BackupScan{};
    reader.finished();
    if (!reader.scan.top_is_object) reader.scan.record.reset();
    return std::move(reader.scan);
}

std::optional<Backup> read_backup(std::string_view text) { return scan_backup(text).record; }

}  // namespace trelm::backup
