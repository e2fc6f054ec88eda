// The cleaner of store texts and the check of stored ones: one contract, so that every record the
// fetcher makes passes the reader. Each pass is one linear scan into a new buffer; the entity
// search looks at most 11 bytes ahead, so no input costs more than its length. The output is
// plain text: entities are decoded after tags are removed, and nothing is escaped again.
#include <cstring>
#include <unordered_set>

#include "app/text.h"
#include "media/store_lists.h"

namespace trelm::media {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Pass 1: a "<" followed by a letter, "!", "/" or "?" opens a tag that ends at the next ">" and
// becomes one space; a tag never closed drops the rest.
std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t open = text.find('<', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, open - at));
        char next = open + 1 < text.size() ? text[open + 1] : '\0';
        if (open + 1 < text.size() && (ascii_letter(next) || next == '!' || next == '/' || next == '?')) {
            std::size_t close = text.find('>', open + 1);
            if (close == std::string_view::npos) break;
            out += ' ';
            at = close + 1;
        } else {
            out += '<';
            at = open + 1;
        }
    }
    return out;
}

// The value of the digits of a numeric entity, or none when one is not a digit of the base.
std::optional<std::uint32_t> entity_number(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // At most ten characters of name: the value always fits.
    return static_cast<std::uint32_t>(value);
}

struct NamedEntity {
    std::string_view name;
    char32_t code;
};
constexpr NamedEntity named_entities[] = {{"lt", U'<'},    {"gt", U'>'},     {"amp", U'&'},
                                          {"quot", U'"'},  {"apos", U'\''},  {"nbsp", U'\u00A0'}};

// Pass 2: a single pass, so "&amp;lt;" gives "&lt;".
std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, amp - at));
        // The name is at most 10 characters: look for ";" within the next 11 bytes only. A name
        // holding a non-ASCII character matches no rule, so bytes and characters agree here.
        std::string_view ahead = text.substr(amp + 1, 11);
        std::size_t semi = ahead.find(';');
        std::optional<char32_t> code;
        bool dropped = false;
        if (semi != std::string_view::npos && semi > 0) {
            std::string_view name = ahead.substr(0, semi);
            if (name[0] == '#') {
                std::optional<std::uint32_t> number;
                if (name.size() > 1 && (name[1] == 'x' || name[1] == 'X'))
                    number = entity_number(name.substr(2), 16);
                else
                    number = entity_number(name.substr(1), 10);
                if (number) {
                    if ((*number >= 0xD800 && *number <= 0xDFFF) || *number > 0x10FFFF)
                        dropped = true;
                    else
                        code = static_cast<char32_t>(*number);
                }
            } else {
                for (const auto& entity : named_entities)
                    if (entity.name == name) code = entity.code;
            }
        }
        if (code || dropped) {
            if (code) app::append_utf8(out, *code);
            at = amp + 1 + semi + 1;
        } else {
            out += '&';
            at = amp + 1;
        }
    }
    return out;
}

bool is_spacing(char32_t code) {
    return code == U'\t' || code == U'\n' || code == U'\r' || code == U' ' || code == U'\u2028' ||
           code == U'\u2029';
}

// Pass 3: runs of spacing become one space, leading spacing goes, invisible characters vanish
// without breaking a run.
std::string collapse_spacing(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t code;
        std::size_t length = app::decode_utf8(text.substr(at), code);
        if (is_spacing(code)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (!is_invisible_char(code)) {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace

bool is_invisible_char(char32_t code) {
    return code <= 0x1F || (code >= 0x7F && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x061C ||
           code == 0xFEFF;
}

std::optional<std::string> clean_store_text(std::string_view text) {
    std::string spaced = collapse_spacing(decode_entities(strip_tags(text)));
    std::string_view trimmed = app::trim_white_space(spaced);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string shorten_description(std::string_view cleaned) {
    // Walk the first 999 characters, remembering the last plain space and how many characters
    // stand before it.
    std::size_t at = 0;
    std::size_t count = 0;
    std::optional<std::size_t> last_space;  // byte offset
    std::size_t before_last_space = 0;
    while (at < cleaned.size() && count < description_limit - 1) {
        char32_t code;
        std::size_t length = app::decode_utf8(cleaned.substr(at), code);
        if (code == U' ') {
            last_space = at;
            before_last_space = count;
        }
        at += length;
        ++count;
    }
    if (at >= cleaned.size()) return std::string(cleaned);
    // Exactly 1000 characters is unchanged too.
    char32_t next;
    std::size_t next_length = app::decode_utf8(cleaned.substr(at), next);
    if (at + next_length >= cleaned.size()) return std::string(cleaned);
    std::string_view kept = cleaned.substr(0, at);
    if (!app::is_white_space(next) && last_space && before_last_space >= 799) kept = kept.substr(0, *last_space);
    kept = app::trim_white_space(kept);
    // Leading white space cannot be there: the text is cleaned.
    std::string out(kept);
    out += "…";
    return out;
}

std::vector<std::string> collect_genres(const app::JsonValue& genres) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& element : genres.items) {
        if (kept.size() >= genres_kept) break;
        if (!element.is_object()) continue;
        auto description = element.find("description");
        if (!description || !description->is_string()) continue;
        auto cleaned = clean_store_text(description->text);
        if (!cleaned || app::count_scalar_values(*cleaned) > genre_limit) continue;
        if (!seen.insert(*cleaned).second) continue;
        kept.push_back(std::move(*cleaned));
    }
    return kept;
}

bool is_clean_stored_text(std::string_view text, std::size_t largest) {
    if (text.empty() || app::trim_white_space(text).size() != text.size()) return false;
    if (text.find("  ") != std::string_view::npos) return false;
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t code;
        at += app::decode_utf8(text.substr(at), code);
        if (++count > largest) return false;
        if (is_invisible_char(code) || code == U'\u2028' || code == U'\u2029') return false;
    }
    return true;
}

}  // namespace trelm::media
