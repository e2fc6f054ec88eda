// `read_achievements_summary`: the stored summary is read strictly, as one JSON value. The text
// is first read into a small tree that keeps repeated keys (the usual JSON document keeps only
// the last one), so that a repeated "kind" or a repeated highlight key is seen and refused.
#include <charconv>

#include "achievements/achievements.h"
#include "achievements/answer_reader.h"
#include "app/text.h"

namespace trelm::achievements {
namespace {

// Nesting limit for object and array: each opening bracket adds one to depth, so 128 nested
// containers are read and a 129th is refused, which bounds the recursion of value.
constexpr std::size_t max_depth = 128;

// One JSON value as a tree node, with only the fields that match type filled in: text for String,
// members for Object, items for Array, integer for negative integers that fit in 64 bits, and
// unsigned_number for non-negative ones. Bool and Float keep only their type, because number and
// literal store no value for them.
struct Node {
    enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object } type = Type::Null;
    std::int64_t integer = 0;
    std::uint64_t unsigned_number = 0;
    std::string text;
    std::vector<std::pair<std::string, Node>> members;  // repeated keys kept, in text order
    std::vector<Node> items;
    // Declared so clang does not need the whole Node while it checks the members' constructors.
    Node() {}
};

// Decodes each multibyte sequence and refuses bad continuation bytes, overlong forms, points above
// U+10FFFF and surrogates. Example: C3 A9 has length 2 and gives (0x03 << 6) | 0x29 = 0xE9, which
// is at least 0x80 and is accepted. C0 80 decodes to 0, which is below 0x80 and is refused.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // A stray continuation byte (0x80–0xBF) or 0xF8–0xFF as a lead gives length 0 and is
        // refused.
        std::size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three and 0x07 for four.
        std::uint32_t point = byte & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // The smallest point allowed for each length, indexed by length. Entries 0 and 1 are never
        // read, since length is 2 to 4 here.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Strict JSON (RFC 8259) into the tree: the input is checked as UTF-8 first, so raw bytes inside
// strings need no second look. A summary is read for every game of the library at each read,
// which is why this is not a general-purpose document reader.
class Parser {
public:
    // text_ is a view, so the caller's text must outlive the Parser.
    explicit Parser(std::string_view text) : text_(text) {}

    // Accepts exactly one value with optional white space around it. When value fails, failure_
    // already holds the first refusal with its byte offset.
    Result<Node, std::string> document() {
        if (!valid_utf8(text_)) return fail(std::string("texte qui n’est pas de l’UTF-8"));
        Node root;
        if (!value(root, 0)) return fail(failure_);
        skip_space();
        if (at_ != text_.size()) return fail(std::string("caractères après la valeur JSON"));
        return root;
    }

private:
    // Keeps only the first reason, so outer levels that refuse while unwinding do not overwrite
    // it. It always returns false, which lets callers write return refuse(...).
    bool refuse(const char* why) {
        if (failure_.empty()) failure_ = std::string(why) + " (octet " + std::to_string(at_) + ")";
        return false;
    }
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return refuse("valeur JSON illisible");
        at_ += word.size();
        return true;
    }

    // Dispatches on the first non-space byte and passes depth + 1 to containers. Every other byte,
    // including '-' and the digits, goes to number, which refuses anything that is not a number.
    bool value(Node& node, std::size_t depth) {
        skip_space();
        if (at_ >= text_.size()) return refuse("valeur JSON attendue");
        switch (text_[at_]) {
        case '{': return object(node, depth + 1);
        case '[': return array(node, depth + 1);
        case '"':
            node.type = Node::Type::String;
            return string(node.text);
        case 't':
            node.type = Node::Type::Bool;
            return literal("true");
        case 'f':
            node.type = Node::Type::Bool;
            return literal("false");
        case 'n':
            node.type = Node::Type::Null;
            return literal("null");
        default: return number(node);
        }
    }

    // Members are kept in text order, repeated keys included. A trailing comma is refused: after
    // ',' a quote is required, so {"a":1,} stops with "clé attendue".
    bool object(Node& node, std::size_t depth) {
        if (depth > max_depth) return refuse("imbrication trop profonde");
        node.type = Node::Type::Object;
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_ >= text_.size() || text_[at_] != '"') return refuse("clé attendue");
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') return refuse("« : » attendu");
            ++at_;
            // The member is added before its value is read so that value fills it in place. On
            // failure the whole parse is abandoned, so the half-filled member is never used.
            node.members.emplace_back(std::move(key), Node{});
            if (!value(node.members.back().second, depth)) return false;
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return refuse("« , » ou « } » attendu");
        }
    }

    // `[]` is accepted. `[1,]` is refused because after ',' value meets ']' and number refuses it.
    bool array(Node& node, std::size_t depth) {
        if (depth > max_depth) return refuse("imbrication trop profonde");
        node.type = Node::Type::Array;
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            node.items.emplace_back();
            if (!value(node.items.back(), depth)) return false;
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return refuse("« , » ou « ] » attendu");
        }
    }

    // Reads exactly four hex digits in either case and moves at_ past them. The length check comes
    // first, so no digit is read past the end.
    bool hex4(std::uint32_t& value) {
        if (at_ + 4 > text_.size()) return refuse("échappement \\u incomplet");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return refuse("échappement \\u illisible");
        }
        return true;
    }

    // Entered with at_ on the opening quote. Plain runs are copied in bulk until a quote, a
    // backslash or a raw control byte below 0x20. Bytes of 0x80 and above are copied as they are,
    // since document already checked the UTF-8.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            std::size_t plain = at_;
            while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\' &&
                   static_cast<unsigned char>(text_[at_]) >= 0x20)
                ++at_;
            out.append(text_.data() + plain, at_ - plain);
            if (at_ >= text_.size()) return refuse("texte non fermé");
            char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\') return refuse("caractère de contrôle dans un texte");
            if (at_ >= text_.size()) return refuse("échappement incomplet");
            char escape = text_[at_++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t point = 0;
                if (!hex4(point)) return false;
                if (point >= 0xDC00 && point <= 0xDFFF) return refuse("demi-caractère seul");
                if (point >= 0xD800 && point <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (text_.substr(at_, 2) != "\\u") return refuse("demi-caractère seul");
                    at_ += 2;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return refuse("demi-caractère seul");
                    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                }
                app::append_utf8(out, point);
                break;
            }
            default: return refuse("échappement inconnu");
            }
        }
    }

    // Consumes a run of ASCII digits and reports whether there was at least one.
    bool digits() {
        std::size_t first = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > first;
    }

    // Grammar: optional '-', then a lone 0 or a run of digits, then an optional fraction and
    // exponent, each needing at least one digit. In "01" only the 0 is consumed, so the caller
    // refuses the 1 that follows. A leading '+' is refused.
    bool number(Node& node) {
        std::size_t first = at_;
        bool negative = text_[at_] == '-';
        if (negative) ++at_;
        if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return refuse("valeur JSON illisible");
        if (text_[at_] == '0')
            ++at_;
        else
            digits();
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return refuse("nombre illisible");
            integral = false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return refuse("nombre illisible");
            integral = false;
        }
        // Float is the default type. Only integral text that std::from_chars fits becomes a count.
        // Example: 18446744073709551616 overflows uint64_t, so it stays Float.
        node.type = Node::Type::Float;
        if (!integral) return true;
        // begin includes any minus sign, which from_chars accepts for the signed type. "-0"
        // therefore becomes Integer 0.
        const char* begin = text_.data() + first;
        const char* end = text_.data() + at_;
        if (negative) {
            if (std::from_chars(begin, end, node.integer).ec == std::errc()) node.type = Node::Type::Integer;
        } else if (std::from_chars(begin, end, node.unsigned_number).ec == std::errc()) {
            node.type = Node::Type::Unsigned;
        }
        return true;  // an integer too large for 64 bits stays a number, never a count
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string failure_;
};

using Read = Result<const Node*, std::string>;

// The one entry under key: absent gives null, a repeated key is refused.
Read single(const Node& object, std::string_view key) {
    // Scans every member, not just up to the first match, so a repeat is found anywhere. An absent
    // key gives nullptr.
    const Node* found = nullptr;
    for (const auto& [name, value] : object.members) {
        if (name != key) continue;
        if (found) return fail("clé « " + std::string(key) + " » répétée");
        found = &value;
    }
    return found;
}

// Like single, but an absent key is an error instead of nullptr.
Read required(const Node& object, std::string_view key) {
    const Node* found = TRY(single(object, key));
    if (!found) return fail("clé « " + std::string(key) + " » absente");
    return found;
}

// Only Unsigned values up to 0xFFFFFFFF pass. Strings, negative integers (even -0), and numbers
// written as 3.0 or 1e2 (which are Float) are refused. Example: 4294967296 is Unsigned but over
// the limit, so it is refused.
Result<std::uint32_t, std::string> read_count(const Node& object, std::string_view key) {
    const Node* value = TRY(required(object, key));
    if (value->type != Node::Type::Unsigned || value->unsigned_number > 0xFFFFFFFFull)
        return fail("« " + std::string(key) + " » doit être un entier de 0 à 4294967295");
    return static_cast<std::uint32_t>(value->unsigned_number);
}

// An absent key and null both give an empty optional. A repeated key is still refused by single.
Result<std::optional<std::string>, std::string> read_optional_text(const Node& object, std::string_view key) {
    const Node* value = TRY(single(object, key));
    if (!value || value->type == Node::Type::Null) return std::optional<std::string>();
    if (value->type != Node::Type::String)
        return fail("« " + std::string(key) + " » doit être un texte ou null");
    return std::optional<std::string>(value->text);
}

// A highlight must be an object with a text "name". "description" and "unlockedAt" are optional
// text or null, and any other key is ignored.
Result<Achievement, std::string> read_achievement(const Node& node) {
    if (node.type != Node::Type::Object) return fail(std::string("un succès doit être un objet"));
    // Any repeated key, known or not, makes the highlight unreadable.
    for (std::size_t i = 0; i < node.members.size(); ++i)
        for (std::size_t k = i + 1; k < node.members.size(); ++k)
            if (node.members[i].first == node.members[k].first)
                return fail("clé « " + node.members[i].first + " » répétée dans un succès");
    const Node* name = TRY(required(node, "name"));
    if (name->type != Node::Type::String) return fail(std::string("« name » doit être un texte"));
    Achievement achievement;
    achievement.name = name->text;
    achievement.description = TRY(read_optional_text(node, "description"));
    achievement.unlocked_at = TRY(read_optional_text(node, "unlockedAt"));
    return achievement;
}

}  // namespace

// The root must be an object. Only the root keys read here (kind, unlocked, total, highlights) are
// checked for repeats; other root keys are ignored.
Result<Achievements, std::string> read_achievements_summary(std::string_view text) {
    // A byte-order mark is no JSON white space: the parser refuses it like any other byte.
    auto parsed = Parser(text).document();
    if (!parsed.ok()) return fail(std::move(parsed).error());
    const Node& root = parsed.value();
    if (root.type != Node::Type::Object) return fail(std::string("un objet est attendu"));

    const Node* kind = TRY(required(root, "kind"));
    if (kind->type != Node::Type::String)
        return fail(std::string("« kind » doit être \"available\" ou \"none\""));
    // "none" and "NoAchievements" end the read with NoAchievements, and the other keys are not
    // read. "available" and "Achievements" go on to read the progress.
    if (kind->text == "none" || kind->text == "NoAchievements") return Achievements(NoAchievements{});
    if (kind->text != "available" && kind->text != "Achievements")
        return fail("« kind » doit être \"available\" ou \"none\", pas \"" + kind->text + "\"");

    AchievementProgress progress;
    // Keys are read in this order and the first failure is returned. unlocked is not compared with
    // total here; legacy_view handles unlocked > total.
    progress.unlocked = TRY(read_count(root, "unlocked"));
    progress.total = TRY(read_count(root, "total"));
    const Node* highlights = TRY(required(root, "highlights"));
    if (highlights->type != Node::Type::Array) return fail(std::string("« highlights » doit être une liste"));
    progress.highlights.reserve(highlights->items.size());
    // TRY inside the loop means a single unreadable highlight fails the whole summary.
    for (const Node& item : highlights->items) progress.highlights.push_back(TRY(read_achievement(item)));
    return Achievements(std::move(progress));
}

}  // namespace trelm::achievements
