// The file's text, written by hand in the one form the format fixes (the form
// ordered_json::dump(2) gives, at a fraction of its cost): two spaces per level, one member or
// element per line, "[]" for an empty list, no newline after the last brace.
#include "app/json_text.h"
#include "backup/backup.h"

namespace trelm::backup {
namespace {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // Opens an object or list as a value: the bracket ends the current line.
    void open(char bracket) {
        out_ += bracket;
        ++level_;
        first_ = true;
    }
    void close(char bracket) {
        --level_;
        if (!first_) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
        first_ = false;
    }
    // Starts a member line: the comma of the line before, the indent, the key (one of the
    // format's own, which need no escaping).
    void key(std::string_view name) {
        next_line();
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }
    // Starts an element line of a list.
    void element() { next_line(); }

    void text(std::string_view value) { app::append_json_string(out_, value); }
    void optional_text(const std::optional<std::string>& value) {
        if (value) text(*value);
        else out_ += "null";
    }
    void number(std::uint64_t value) { app::append_json_number(out_, value); }
    void optional_number(const std::optional<std::uint32_t>& value) {
        if (value) number(*value);
        else out_ += "null";
    }
    void flag(bool value) { out_ += value ? "true" : "false"; }

    void member(std::string_view name, std::string_view value) {
        key(name);
        text(value);
    }
    void member(std::string_view name, std::uint64_t value) {
        key(name);
        number(value);
    }

    template <typename List, typename Each>
    void list(std::string_view name, const List& items, Each each) {
        key(name);
        open('[');
        for (const auto& item : items) {
            element();
            each(item);
        }
        close(']');
    }

private:
    void next_line() {
        if (!first_) out_ += ',';
        out_ += '\n';
        indent();
        first_ = false;
    }
    void indent() { out_.append(2 * level_, ' '); }

    std::string& out_;
    std::size_t level_ = 0;
    bool first_ = true;
};

// About what each entry takes in the file, so that the text grows once or twice at most.
std::size_t estimated_size(const Backup& b) {
    std::size_t members = 0;
    for (const auto& collection : b.collections) members += collection.app_ids.size();
    return 512 + 16 * (b.favorites.size() + members) + 100 * b.collections.size() +
           150 * b.readings.size() + 130 * b.baselines.size() + 320 * b.intervals.size() +
           80 * b.resume_floors.size();
}

}  // namespace

std::string write_backup_text(const Backup& b) {
    std::string out;
    out.reserve(estimated_size(b));
    Writer w(out);
    w.open('{');
    w.member("format", b.format);
    w.member("version", b.version);
    w.member("steam_id", b.steam_id);
    w.key("tracking_enabled_since");
    w.optional_text(b.tracking_enabled_since);
    w.list("favorites", b.favorites, [&](std::uint32_t app_id) { w.number(app_id); });
    w.list("collections", b.collections, [&](const BackupCollection& c) {
        w.open('{');
        w.member("name", c.name);
        w.list("app_ids", c.app_ids, [&](std::uint32_t app_id) { w.number(app_id); });
        w.close('}');
    });
    w.list("readings", b.readings, [&](const BackupReading& r) {
        w.open('{');
        w.key("started_at");
        w.optional_text(r.started_at);
        w.member("read_at", r.read_at);
        w.member("outcome", r.outcome);
        w.member("source", r.source);
        w.close('}');
    });
    w.list("baselines", b.baselines, [&](const BackupBaseline& baseline) {
        w.open('{');
        w.member("app_id", baseline.app_id);
        w.member("playtime_minutes", baseline.playtime_minutes);
        w.member("reading", baseline.reading);
        w.key("missed");
        w.flag(baseline.missed);
        w.close('}');
    });
    w.list("intervals", b.intervals, [&](const BackupInterval& i) {
        w.open('{');
        w.member("app_id", i.app_id);
        w.member("start", i.start);
        w.member("end", i.end);
        w.member("started_at", i.started_at);
        w.member("ended_at", i.ended_at);
        w.key("minutes");
        w.optional_number(i.minutes);
        w.member("source", i.source);
        w.member("quality", i.quality);
        w.key("reason");
        w.optional_text(i.reason);
        w.close('}');
    });
    w.list("resume_floors", b.resume_floors, [&](const BackupFloor& floor) {
        w.open('{');
        w.member("app_id", floor.app_id);
        w.member("playtime_minutes", floor.playtime_minutes);
        w.close('}');
    });
    w.close('}');
    return out;
}

}  // namespace trelm::backup
