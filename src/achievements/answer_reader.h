// Inside the achievements subsystem: a pull reader over one Steam answer that applies the
// strict JSON reader's rules (no byte-order mark, no NUL, valid UTF-8, JSON white space only
// around the value, a container opened at the depth limit refused, a number too large for a
// double refused) without building a tree: the decoders take the members they know and skip
// the rest. Repeated keys are left to the caller (the last value wins, as in the tree reader),
// unless the reader is told to refuse them, in every object, skipped ones included.
// Every key and string token is searched for the lower-cased API key as it is read, skipped
// ones included. Nothing recurses on the input's nesting.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trelm::achievements {

enum class JsonKind : unsigned char { Absent, Null, Boolean, Number, String, Array, Object };

// One member or element as read: a scalar keeps its text (a string decoded, a number as
// written); a container is only named by its kind, its contents skipped.
struct JsonField {
    JsonKind kind = JsonKind::Absent;
    bool boolean = false;
    bool escaped = false;   // the string's text lives in `decoded`
    std::string_view raw;   // into the answer: a number, or a string without escapes
    std::string decoded;

    std::string_view text() const { return escaped ? std::string_view(decoded) : raw; }
    bool is_string() const { return kind == JsonKind::String; }
    bool present() const { return kind != JsonKind::Absent; }
    void clear() { kind = JsonKind::Absent; }
};

// The API key searched for in ASCII case-insensitive form (Horspool's shifts on lower-cased
// bytes); an empty key is found in every text.
class KeySearch {
public:
    explicit KeySearch(std::string_view key);
    bool found_in(std::string_view text) const;

private:
    std::string needle_;  // lower-cased
    std::array<std::size_t, 256> shift_{};
};

class AnswerReader {
public:
    // The text and the search must outlive the reader.
    AnswerReader(std::string_view text, std::size_t depth_limit, const KeySearch& key,
                 bool refuse_repeated_keys = false);

    bool ok() const { return ok_; }
    // Ends the reading as failed: the caller found a value it cannot take.
    void refuse() { (void)fail(); }
    bool mentions_key() const { return mentions_key_; }
    // The kind of the next value, or Absent once the reading failed.
    JsonKind next_kind();

    // Each reads exactly one value.
    void skip();
    void read(JsonField& out);
    // on_member(key) reads the member's value; the key's text lasts until that value is read.
    template <typename OnMember>
    void object(OnMember&& on_member);
    template <typename OnElement>
    void array(OnElement&& on_element);

    // True when the reading went well and only white space follows.
    bool finish();

private:
    bool fail();
    void white_space();
    bool at(char c);
    bool open(JsonKind kind);
    void close(JsonKind kind);
    bool note_key(std::string_view key);
    // The items of an object or array up to its closing bracket, with the commas between them.
    template <typename OnItem>
    void items(JsonKind kind, char closing, OnItem&& on_item);
    bool scan_string(std::string_view& raw, bool& escaped);
    void decode_string(std::string_view raw, std::string& out);
    bool read_string(std::string_view& raw, bool& escaped, std::string& buffer);
    bool read_key(std::string_view& key);
    bool scan_number(std::string_view& raw);
    bool scan_literal(std::string_view word);
    bool skip_scalar();
    bool skip_member_key();
    void check_key(std::string_view text);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t depth_limit_;
    const KeySearch& key_;
    std::string key_buffer_;
    std::string scratch_;
    std::string open_kinds_;  // the closing bracket of each container skip() has open
    bool ok_ = true;
    bool mentions_key_ = false;
    // With repeated keys refused: the keys of the open objects, the innermost last. An object's
    // keys are compared one by one until it has many, then kept in its own set.
    struct KeyFrame {
        std::size_t first = 0;
        std::unordered_set<std::string> many;
    };
    bool refuse_repeated_keys_;
    std::vector<std::string> keys_;
    std::vector<KeyFrame> key_frames_;
};

// Whether the text reads as one strict JSON value under the depth limit, and whether any of its
// key or string tokens holds the key (checked for the fuzz target and the tests
// against the tree reader and the token search).
struct AnswerCheck {
    bool reads = false;
    bool mentions_key = false;
};
AnswerCheck check_answer_text(std::string_view text, std::size_t depth_limit, std::string_view key,
                              bool refuse_repeated_keys = false);

template <typename OnItem>
void AnswerReader::items(JsonKind kind, char closing, OnItem&& on_item) {
    if (next_kind() != kind || !open(kind)) return (void)fail();
    ++pos_;
    white_space();
    if (at(closing)) {
        ++pos_;
        return close(kind);
    }
    while (true) {
        on_item();
        if (!ok_) return;
        white_space();
        if (at(',')) {
            ++pos_;
            white_space();
            continue;
        }
        if (!at(closing)) return (void)fail();
        ++pos_;
        return close(kind);
    }
}

template <typename OnMember>
void AnswerReader::object(OnMember&& on_member) {
    items(JsonKind::Object, '}', [&] {
        std::string_view key;
        if (!read_key(key)) return;
        white_space();
        if (!at(':')) return (void)fail();
        ++pos_;
        on_member(key);
    });
}

template <typename OnElement>
void AnswerReader::array(OnElement&& on_element) {
    items(JsonKind::Array, ']', on_element);
}

}  // namespace trelm::achievements
