// The token reader under the two Steam answer decoders. Its rules are those of the strict JSON
// reader of src/app (nlohmann's strict lexer under a depth limit), checked against it by the
// fuzz target: a surrogate escape must pair, a number that overflows a double is refused, and
// nothing but space, tab, line feed and carriage return may surround the value.
#include "achievements/answer_reader.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "app/json_text.h"
#include "app/text.h"

namespace trelm::achievements {
namespace {

// Only ASCII letters change; bytes of UTF-8 sequences pass untouched, so matching ignores case for
// ASCII alone.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The four hexadecimal digits of a \u escape starting at `at`.
std::optional<char32_t> hex_unit(std::string_view text, std::size_t at) {
    // Bounds are checked before the loop, so an escape cut off by the end of the text fails
    // instead of reading past it.
    if (at + 4 > text.size()) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        auto digit = hex_digit(text[at + k]);
        if (!digit) return std::nullopt;
        unit = unit << 4 | *digit;
    }
    return unit;
}

// A byte of the form 10xxxxxx; a position past the end counts as none, which makes a truncated
// sequence fail.
bool continuation(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `at`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    unsigned char lead = byte(0);
    // Leads C0 and C1 could only encode ASCII again, and 80 to BF or F5 and above are never leads,
    // so all of them fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(text, at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(text, at + 1) || !continuation(text, at + 2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(text, at + 1) || !continuation(text, at + 2) || !continuation(text, at + 3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

// Whether a number written in JSON grammar is too large for a double, as the strict reader
// refuses it: the decimal exponent of its first significant digit decides, and only at 308
// does the value itself need reading.
bool overflows_double(std::string_view written) {
    // The text has passed scan_number, so it is non-empty and any exponent after the e holds at
    // least one digit.
    std::size_t at = written.front() == '-' ? 1 : 0;
    std::int64_t exponent = 0;
    bool significant = false;
    std::int64_t integer_digits = 0;
    for (; at < written.size() && is_digit(written[at]); ++at) {
        if (significant || written[at] != '0') {
            significant = true;
            ++integer_digits;
        }
    }
    std::int64_t leading_zeros = 0;
    if (at < written.size() && written[at] == '.') {
        for (++at; at < written.size() && is_digit(written[at]); ++at) {
            if (significant) continue;
            if (written[at] == '0')
                ++leading_zeros;
            else
                significant = true;
        }
    }
    if (!significant) return false;  // zero, whatever its exponent
    if (at < written.size()) {
        bool negative = written[++at] == '-';
        if (written[at] == '-' || written[at] == '+') ++at;
        std::int64_t value = 0;
        // The exponent is capped so a long run of exponent digits cannot overflow the 64-bit
        // accumulator.
        for (; at < written.size(); ++at) value = std::min<std::int64_t>(value * 10 + (written[at] - '0'), 1000000);
        exponent = negative ? -value : value;
    }
    // Position of the first significant digit plus the exponent: '123e306' gives 2 + 306 and
    // '0.001e311' gives -3 + 311, both 308, while '1e309' gives 309 and is refused at once.
    std::int64_t first = (integer_digits > 0 ? integer_digits - 1 : -(leading_zeros + 1)) + exponent;
    if (first != 308) return first > 308;
    double value = 0;
    // At exactly 308 only from_chars can tell: '1e308' fits a double, while '2e308' is out of
    // range and is refused.
    auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), value);
    return error != std::errc() || end != written.data() + written.size();
}

}  // namespace

// A Horspool table on the lowered needle: each byte jumps by its distance from the needle's end,
// the last position excluded, and every other byte by the whole length; for 'abc', a moves 2, b
// moves 1 and any other byte 3.
KeySearch::KeySearch(std::string_view key) : needle_(key) {
    for (char& c : needle_) c = ascii_lower(c);
    shift_.fill(needle_.size());
    for (std::size_t i = 0; i + 1 < needle_.size(); ++i)
        shift_[static_cast<unsigned char>(needle_[i])] = needle_.size() - 1 - i;
}

bool KeySearch::found_in(std::string_view text) const {
    const std::size_t length = needle_.size();
    if (length == 0) return true;
    // The window's last byte is compared first; on a match the rest is compared from the start,
    // and either way the window slides by that byte's shift. An empty needle matches any text.
    for (std::size_t at = 0; at + length <= text.size();) {
        char last = ascii_lower(text[at + length - 1]);
        if (last == needle_.back()) {
            std::size_t k = 0;
            while (k + 1 < length && ascii_lower(text[at + k]) == needle_[k]) ++k;
            if (k + 1 == length) return true;
        }
        at += shift_[static_cast<unsigned char>(last)];
    }
    return false;
}

AnswerReader::AnswerReader(std::string_view text, std::size_t depth_limit, const KeySearch& key,
                           bool refuse_repeated_keys)
    : text_(text), depth_limit_(depth_limit), key_(key), refuse_repeated_keys_(refuse_repeated_keys) {}

// Failure is sticky: pos_ jumps to the end so every later read sees no text, and returning false
// lets callers write return fail().
bool AnswerReader::fail() {
    ok_ = false;
    pos_ = text_.size();
    return false;
}

void AnswerReader::white_space() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

bool AnswerReader::at(char c) { return pos_ < text_.size() && text_[pos_] == c; }

bool AnswerReader::open(JsonKind kind) {
    // A container may open only while the depth stays below the limit, so a limit of 3 admits two
    // nested levels and refuses the third.
    if (depth_ + 1 >= depth_limit_) return fail();
    ++depth_;
    // Each object gets a frame marking where its keys start in keys_, so nested objects stack
    // their keys above their parent's.
    if (refuse_repeated_keys_ && kind == JsonKind::Object) key_frames_.push_back({keys_.size(), {}});
    return true;
}

void AnswerReader::close(JsonKind kind) {
    --depth_;
    if (!refuse_repeated_keys_ || kind != JsonKind::Object) return;
    // Dropping the object's keys lets a sibling object reuse the same names.
    keys_.resize(key_frames_.back().first);
    key_frames_.pop_back();
}

// Past this many keys an object's keys go into a set, so a huge object costs no square time.
constexpr std::size_t keys_compared_one_by_one = 32;

bool AnswerReader::note_key(std::string_view key) {
    if (!refuse_repeated_keys_) return true;
    KeyFrame& frame = key_frames_.back();
    // Once an object has switched to a set, each key is checked there; a failed insertion marks a
    // repeat and fails the read.
    if (!frame.many.empty()) return frame.many.emplace(key).second || fail();
    for (std::size_t i = frame.first; i < keys_.size(); ++i)
        if (keys_[i] == key) return fail();
    // Up to 32 keys are kept in keys_ and compared one by one; the key that would make 33 moves
    // them all into the frame's set and empties the object's slice.
    if (keys_.size() - frame.first < keys_compared_one_by_one) {
        keys_.emplace_back(key);
        return true;
    }
    for (std::size_t i = frame.first; i < keys_.size(); ++i) frame.many.insert(std::move(keys_[i]));
    keys_.resize(frame.first);
    frame.many.emplace(key);
    return true;
}

JsonKind AnswerReader::next_kind() {
    if (!ok_) return JsonKind::Absent;
    white_space();
    // Running out of text where a value is expected fails the read.
    if (pos_ >= text_.size()) return fail(), JsonKind::Absent;
    char c = text_[pos_];
    switch (c) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Boolean;
    case 'n': return JsonKind::Null;
    default: break;
    }
    // Only the first byte is classified here; the literal or number itself is checked when it is
    // scanned.
    if (c == '-' || is_digit(c)) return JsonKind::Number;
    return fail(), JsonKind::Absent;
}

void AnswerReader::check_key(std::string_view text) {
    // Keys and string values are both searched, in decoded form when escaped, so an escaped
    // spelling of the key still counts.
    if (!mentions_key_ && key_.found_in(text)) mentions_key_ = true;
}

bool AnswerReader::scan_string(std::string_view& raw, bool& escaped) {
    const std::size_t start = pos_ + 1;
    std::size_t at = start;
    escaped = false;
    while (true) {
        // The byte where the plain run stops is handled below in this order: a quote ends the
        // string, a control byte fails, a non-ASCII byte must start well-formed UTF-8, and
        // anything else is taken as the backslash of an escape.
        at = app::json_plain_run_end(text_, at, true);
        if (at >= text_.size()) return fail();
        auto byte = static_cast<unsigned char>(text_[at]);
        if (byte == '"') {
            raw = text_.substr(start, at - start);
            pos_ = at + 1;
            return true;
        }
        if (byte < 0x20) return fail();
        if (byte >= 0x80) {
            std::size_t length = utf8_sequence(text_, at);
            if (length == 0) return fail();
            at += length;
            continue;
        }
        escaped = true;
        if (at + 1 >= text_.size()) return fail();
        char kind = text_[at + 1];
        if (kind != 'u') {
            if (kind != '"' && kind != '\\' && kind != '/' && kind != 'b' && kind != 'f' && kind != 'n' &&
                kind != 'r' && kind != 't')
                return fail();
            at += 2;
            continue;
        }
        auto unit = hex_unit(text_, at + 2);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return fail();
        at += 6;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (at + 1 >= text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return fail();
            auto low = hex_unit(text_, at + 2);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail();
            at += 6;
        }
    }
}

// The raw text has been checked by scan_string: every escape is whole and every pair matches.
void AnswerReader::decode_string(std::string_view raw, std::string& out) {
    out.clear();
    std::size_t plain = 0;
    for (std::size_t at = 0; at < raw.size();) {
        if (raw[at] != '\\') {
            ++at;
            continue;
        }
        // Plain bytes between escapes are appended in one piece rather than byte by byte.
        out.append(raw.substr(plain, at - plain));
        char kind = raw[at + 1];
        at += 2;
        switch (kind) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            char32_t code = *hex_unit(raw, at);
            at += 4;
            if (code >= 0xD800 && code <= 0xDBFF) {
                // A surrogate pair becomes one code point: D83D and DE00 give 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600; at + 2 skips the backslash and u of the low half.
                code = 0x10000 + ((code - 0xD800) << 10) + (*hex_unit(raw, at + 2) - 0xDC00);
                at += 6;
            }
            app::append_utf8(out, code);
            break;
        }
        default: out += kind; break;  // '"', '\\' or '/'
        }
        plain = at;
    }
    out.append(raw.substr(plain));
}

bool AnswerReader::read_string(std::string_view& raw, bool& escaped, std::string& buffer) {
    if (!scan_string(raw, escaped)) return false;
    // The decoded copy is made only when an escape was seen; otherwise callers use the raw view
    // into the text.
    if (escaped) decode_string(raw, buffer);
    check_key(escaped ? std::string_view(buffer) : raw);
    return true;
}

bool AnswerReader::read_key(std::string_view& key) {
    if (!at('"')) return fail();
    std::string_view raw;
    bool escaped = false;
    if (!read_string(raw, escaped, key_buffer_)) return false;
    key = escaped ? std::string_view(key_buffer_) : raw;
    return note_key(key);
}

bool AnswerReader::scan_number(std::string_view& raw) {
    const std::size_t start = pos_;
    auto digits = [&] {
        std::size_t first = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return pos_ - first;
    };
    if (at('-')) ++pos_;
    // A leading zero ends the integer part, so in '01' the 1 is left over and fails the enclosing
    // read.
    if (at('0')) {
        ++pos_;
    } else if (digits() == 0) {
        return fail();
    }
    bool integer = true;
    if (at('.')) {
        ++pos_;
        if (digits() == 0) return fail();
        integer = false;
    }
    if (at('e') || at('E')) {
        ++pos_;
        if (at('+') || at('-')) ++pos_;
        if (digits() == 0) return fail();
        integer = false;
    }
    raw = text_.substr(start, pos_ - start);
    // An integer past 64 bits is read as a double; only one of 309 digits or more overflows.
    if ((!integer || raw.size() > 19) && overflows_double(raw)) return fail();
    return true;
}

bool AnswerReader::scan_literal(std::string_view word) {
    // The whole word must match, so a truncated 'tru' at the end of the text fails.
    if (text_.substr(pos_, word.size()) != word) return fail();
    pos_ += word.size();
    return true;
}

bool AnswerReader::skip_scalar() {
    switch (next_kind()) {
    case JsonKind::String: {
        std::string_view raw;
        bool escaped = false;
        // Skipped strings still go through read_string so the key search sees them; scratch_ holds
        // their decoding.
        return read_string(raw, escaped, scratch_);
    }
    case JsonKind::Number: {
        std::string_view raw;
        return scan_number(raw);
    }
    case JsonKind::Boolean: return scan_literal(at('t') ? "true" : "false");
    case JsonKind::Null: return scan_literal("null");
    default: return fail();
    }
}

bool AnswerReader::skip_member_key() {
    // Leaves pos_ just past the colon, at the member's value.
    white_space();
    std::string_view key;
    if (!read_key(key)) return false;
    white_space();
    if (!at(':')) return fail();
    ++pos_;
    return true;
}

void AnswerReader::skip() {
    // Iterative rather than recursive: open_kinds_ stacks the closing byte of each open container,
    // and base marks where this call started, so only one value and all it contains is consumed.
    const std::size_t base = open_kinds_.size();
    while (ok_) {
        JsonKind kind = next_kind();
        if (kind == JsonKind::Object || kind == JsonKind::Array) {
            const char closing = kind == JsonKind::Object ? '}' : ']';
            if (!open(kind)) return;
            open_kinds_ += closing;
            ++pos_;
            white_space();
            // A non-empty container loops back to read its first value, after the first member's
            // key for an object; an empty one closes at once and falls through as a finished
            // value.
            if (!at(closing)) {
                if (kind == JsonKind::Object && !skip_member_key()) return;
                continue;  // to the first value inside
            }
            ++pos_;
            close(kind);
            open_kinds_.pop_back();
        } else if (!skip_scalar()) {
            return;
        }
        // A value has ended: close the containers that end with it, then go to the next value.
        while (true) {
            if (open_kinds_.size() == base) return;
            white_space();
            const char closing = open_kinds_.back();
            // After a comma the next pass must find a value, so a trailing comma as in '[1,]'
            // meets the closing byte and fails.
            if (at(',')) {
                ++pos_;
                if (closing == '}' && !skip_member_key()) return;
                break;
            }
            // Neither a comma nor this container's closing byte: mismatched or missing punctuation
            // fails the read.
            if (!at(closing)) return (void)fail();
            ++pos_;
            close(closing == '}' ? JsonKind::Object : JsonKind::Array);
            open_kinds_.pop_back();
        }
    }
}

void AnswerReader::read(JsonField& out) {
    // Scalars are read into out; a container is skipped whole and leaves only its kind. Scan
    // results are dropped because any failure is kept in ok_.
    out.kind = next_kind();
    out.escaped = false;
    switch (out.kind) {
    case JsonKind::Absent: return;
    case JsonKind::Object:
    case JsonKind::Array: return skip();
    case JsonKind::String: (void)read_string(out.raw, out.escaped, out.decoded); return;
    case JsonKind::Number: (void)scan_number(out.raw); return;
    case JsonKind::Boolean:
        out.boolean = at('t');
        (void)scan_literal(out.boolean ? "true" : "false");
        return;
    case JsonKind::Null: (void)scan_literal("null"); return;
    }
}

bool AnswerReader::finish() {
    if (!ok_) return false;
    white_space();
    // Only the four white-space bytes may follow the value.
    return pos_ == text_.size() || fail();
}

AnswerCheck check_answer_text(std::string_view text, std::size_t depth_limit, std::string_view key,
                              bool refuse_repeated_keys) {
    KeySearch search(key);
    AnswerReader reader(text, depth_limit, search, refuse_repeated_keys);
    reader.skip();
    AnswerCheck check;
    check.reads = reader.finish();
    // A mention counts only when the whole text reads.
    check.mentions_key = check.reads && reader.mentions_key();
    return check;
}

}  // namespace trelm::achievements
