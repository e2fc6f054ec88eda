// The one reader of text KeyValues in Trelm: bytes to tokens, tokens to an ordered tree, in two
// linear passes. It refuses, without a reason, everything it does not fully understand, and its
// cost is bounded by the caller's byte limit, 200,000 tokens and 32 nested blocks.
#include <algorithm>
#include <array>
#include <cstring>

#include "local/local.h"

namespace trelm::local {
namespace {

enum class TokenKind : std::uint8_t { Text, Open, Close, Condition };

struct Token {
    std::size_t offset;  // Text: first byte of the content (after the quote for a quoted string)
    std::size_t length;  // Open: the texts and blocks directly inside
    TokenKind kind;
    bool quoted = false;
    bool escaped = false;  // a backslash sequence to decode
    bool negated = false;  // Condition: `[!$WIN32]`
};

enum ByteClass : std::uint8_t {
    Plain = 0,
    Space = 1,             // tab, line feed, form feed, carriage return, space
    WordEnd = 2,           // `[`, `{`, `}` also end a bare word
    QuoteStop = 3,         // backslash: stops a quoted string's fast walk
    WordEndQuoteStop = 4,  // NUL and the quote do both
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned char c : std::string_view("\t\n\f\r ")) table[c] = Space;
    for (unsigned char c : std::string_view("[{}")) table[c] = WordEnd;
    table['\\'] = QuoteStop;
    table['\0'] = WordEndQuoteStop;
    table['"'] = WordEndQuoteStop;
    return table;
}
constexpr auto byte_class = make_classes();

bool valid_utf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        // Most of these files are ASCII: eight bytes at a time while no high bit is set.
        while (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            if (block & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
            if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (p[3] & 0xC0) != 0x80)
                return false;
            if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
            if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Tokens of `text` after the byte order marks, or false.
bool tokenise(std::string_view text, std::size_t start, std::vector<Token>& tokens,
              std::size_t& top_level_items) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = start;
    // The texts and blocks directly inside each open block (kept in its Open token's length)
    // and at the top level, so the tree builder can size every list once.
    std::vector<std::size_t> open_blocks;
    auto push = [&](Token token) {
        if (tokens.size() >= vdf_token_limit) return false;
        if (token.kind == TokenKind::Text || token.kind == TokenKind::Open) {
            if (open_blocks.empty()) ++top_level_items;
            else ++tokens[open_blocks.back()].length;
        }
        if (token.kind == TokenKind::Open) open_blocks.push_back(tokens.size());
        if (token.kind == TokenKind::Close && !open_blocks.empty()) open_blocks.pop_back();
        tokens.push_back(token);
        return true;
    };
    while (pos < size) {
        const unsigned char c = static_cast<unsigned char>(data[pos]);
        if (byte_class[c] == Space) {
            ++pos;
            continue;
        }
        if (c == '/' && pos + 1 < size && data[pos + 1] == '/') {
            const void* newline = std::memchr(data + pos, '\n', size - pos);
            pos = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : size;
            continue;
        }
        switch (c) {
        case '\0':
        case '#':
            return false;
        case '{':
            if (!push({pos, 0, TokenKind::Open})) return false;
            ++pos;
            continue;
        case '}':
            if (!push({pos, 1, TokenKind::Close})) return false;
            ++pos;
            continue;
        case '[': {
            // Only the two exact forms exist; any other bracket, closed or not, is refused.
            constexpr std::string_view yes = "[$WIN32]";
            constexpr std::string_view no = "[!$WIN32]";
            std::string_view rest = text.substr(pos);
            Token token{pos, 0, TokenKind::Condition};
            if (rest.starts_with(yes)) {
                token.length = yes.size();
            } else if (rest.starts_with(no)) {
                token.length = no.size();
                token.negated = true;
            } else {
                return false;
            }
            if (!push(token)) return false;
            pos += token.length;
            continue;
        }
        case '"': {
            // Long strings are the bulk of large files: jump from quote to quote, then look for
            // escapes and NULs only inside the span found.
            Token token{pos + 1, 0, TokenKind::Text, true};
            auto find_quote = [&](std::size_t from) -> std::size_t {
                const void* quote = std::memchr(data + from, '"', size - from);
                return quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - data) : size;
            };
            std::size_t i = pos + 1;
            // Most strings are short and plain: a direct walk settles them without a library call.
            {
                const std::size_t stop = std::min(size, i + 48);
                std::size_t k = i;
                while (k < stop && byte_class[static_cast<unsigned char>(data[k])] != QuoteStop &&
                       byte_class[static_cast<unsigned char>(data[k])] != WordEndQuoteStop)
                    ++k;
                if (k < stop && data[k] == '"') {
                    token.length = k - token.offset;
                    if (!push(token)) return false;
                    pos = k + 1;
                    continue;
                }
            }
            // Each byte is searched once for a quote: the search restarts only past an escaped one.
            std::size_t quote = find_quote(i);
            for (;;) {
                if (quote >= size) return false;  // no closing quote
                const void* slash = std::memchr(data + i, '\\', quote - i);
                const std::size_t clean_end =
                    slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - data) : quote;
                if (std::memchr(data + i, '\0', clean_end - i)) return false;
                if (!slash) {
                    i = quote;
                    break;
                }
                if (clean_end + 1 >= size) return false;  // a backslash as the last byte
                const char e = data[clean_end + 1];
                if (e != '"' && e != '\\' && e != 'n' && e != 'r' && e != 't') return false;
                token.escaped = true;
                i = clean_end + 2;
                if (i > quote) quote = find_quote(i);
            }
            token.length = i - token.offset;
            if (!push(token)) return false;
            pos = i + 1;
            continue;
        }
        default: {
            std::size_t i = pos + 1;
            auto ends_word = [](unsigned char b) {
                std::uint8_t kind = byte_class[b];
                return kind == Space || kind == WordEnd || kind == WordEndQuoteStop;
            };
            while (i < size && !ends_word(static_cast<unsigned char>(data[i]))) ++i;
            if (!push({pos, i - pos, TokenKind::Text})) return false;
            pos = i;
            continue;
        }
        }
    }
    return true;
}

std::string token_text(std::string_view text, const Token& token) {
    std::string_view raw = text.substr(token.offset, token.length);
    if (!token.escaped) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (;;) {
        std::size_t slash = raw.find('\\');
        out.append(raw.substr(0, slash));
        if (slash == std::string_view::npos) break;
        // The tokeniser has checked that a known letter follows.
        switch (raw[slash + 1]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += raw[slash + 1]; break;  // quote or backslash
        }
        raw.remove_prefix(slash + 2);
    }
    return out;
}

struct TreeBuilder {
    std::string_view text;
    const std::vector<Token>& tokens;
    std::size_t pos = 0;

    // One list; `nested` lists end at their `}`, the top level at the end of the tokens.
    bool build_vdf_tree(int depth, bool nested, VdfList& out) {
        if (depth > vdf_depth_limit) return false;
        while (pos < tokens.size()) {
            const Token& key = tokens[pos];
            if (key.kind == TokenKind::Close && nested) {
                ++pos;
                return true;
            }
            if (key.kind != TokenKind::Text) return false;
            if (key.quoted && key.length > 0 && text[key.offset] == '#') return false;
            ++pos;
            if (pos >= tokens.size()) return false;
            VdfPair pair;
            pair.key = token_text(text, key);
            const Token& value = tokens[pos];
            if (value.kind == TokenKind::Open) {
                ++pos;
                pair.value.kind = VdfValue::Kind::Block;
                pair.value.block.reserve(value.length / 2);
                if (!build_vdf_tree(depth + 1, true, pair.value.block)) return false;
            } else if (value.kind == TokenKind::Text) {
                ++pos;
                pair.value.text = token_text(text, value);
            } else {
                return false;
            }
            bool keep = true;
            if (pos < tokens.size() && tokens[pos].kind == TokenKind::Condition) {
                keep = tokens[pos].negated ? !vdf_platform_is_win32 : vdf_platform_is_win32;
                ++pos;
            }
            if (keep) out.push_back(std::move(pair));
        }
        return !nested;
    }
};

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

KeyLookup find_key(const VdfList& pairs, std::string_view key) {
    KeyLookup found;
    for (const VdfPair& pair : pairs) {
        if (!ascii_iequal(pair.key, key)) continue;
        if (found.state == KeyLookup::State::Found) return {KeyLookup::State::Conflict, nullptr};
        found = {KeyLookup::State::Found, &pair.value};
    }
    return found;
}

std::optional<VdfList> parse_vdf_text(std::string_view bytes, std::uint64_t limit) {
    if (bytes.size() > limit) return std::nullopt;
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!valid_utf8(begin, begin + bytes.size())) return std::nullopt;
    std::size_t start = 0;
    while (bytes.substr(start).starts_with("\xEF\xBB\xBF")) start += 3;
    std::vector<Token> tokens;
    // A rough guess that avoids most regrowth: real files average well over 8 bytes a token.
    tokens.reserve(std::min<std::size_t>(vdf_token_limit, bytes.size() / 8 + 16));
    std::size_t top_level_items = 0;
    if (!tokenise(bytes, start, tokens, top_level_items)) return std::nullopt;
    VdfList tree;
    tree.reserve(top_level_items / 2);
    TreeBuilder builder{bytes, tokens};
    if (!builder.build_vdf_tree(0, false, tree)) return std::nullopt;
    return tree;
}

}  // namespace trelm::local
