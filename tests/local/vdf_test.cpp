// The text KeyValues reader on real-shaped inputs: exact trees, or refusal.
#include <gtest/gtest.h>

#include "local/local.h"

namespace {

using trelm::local::parse_vdf_text;
using trelm::local::VdfList;

// A tree in one line: "k"="v" for a text, "k"{...} for a block, pairs separated by spaces.
std::string render(const VdfList& list) {
    // Keys and texts are written without escaping, so a value holding a quote or line break shows
    // it raw, and the expected strings below are written that way.
    std::string out;
    for (const auto& pair : list) {
        if (!out.empty()) out += ' ';
        out += '"' + pair.key + '"';
        // Whether the value is text or a block decides the form: a text gives ="v", a block
        // recurses into {...}.
        if (pair.value.is_text()) out += "=\"" + pair.value.text + '"';
        else out += '{' + render(pair.value.block) + '}';
    }
    return out;
}

// tree holds the expected render() output, and nullopt means parse_vdf_text must return nothing.
struct Case {
    std::string input;
    std::optional<std::string> tree;  // nothing: refused
    const char* why;
};

// limit is the byte limit handed to parse_vdf_text; the default 1 << 20 is 1,048,576 bytes.
void check(const std::vector<Case>& cases, std::uint64_t limit = 1 << 20) {
    for (const Case& c : cases) {
        auto tree = parse_vdf_text(c.input, limit);
        // Presence is asserted first, so the tree is dereferenced only when both sides expect one.
        ASSERT_EQ(tree.has_value(), c.tree.has_value()) << c.why;
        if (tree) { EXPECT_EQ(render(*tree), *c.tree) << c.why; }
    }
}

// A named nullopt, so the tables read as "refused".
const std::optional<std::string> refused;

TEST(VdfReader, TreesOfRealShapedFiles) {
    // Duplicate keys stay in order. The accepted escapes cover backslash, quote, n, r and t. A
    // hash or slash inside a bare word is text, and only a quote, brace or white space ends one.
    check({
        {"", "", "empty file"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF \t\r\n\f// only a comment\n", "", "marks, spaces, comment"},
        {"\"AppState\"\n{\n\t\"appid\"\t\t\"220\"\n\t\"name\"\t\t\"Half-Life 2\"\n"
         "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"french\"\n\t}\n}\n",
         "\"AppState\"{\"appid\"=\"220\" \"name\"=\"Half-Life 2\" \"UserConfig\"{\"language\"=\"french\"}}",
         "manifest shape"},
        {"\"a\" \"1\"\n\"a\" \"2\"", "\"a\"=\"1\" \"a\"=\"2\"", "duplicate keys kept in order"},
        {"key{k v}", "\"key\"{\"k\"=\"v\"}", "bare key against a brace"},
        {"\"\" \"\"", "\"\"=\"\"", "empty key and value"},
        {"\"a\" \"x\ny\"", "\"a\"=\"x\ny\"", "raw line break in a string"},
        {R"("a" "\\")", "\"a\"=\"\\\"", "two backslashes give one"},
        {R"("a" "\"q\" \n\r\t")", "\"a\"=\"\"q\" \n\r\t\"", "every escape"},
        {"a#b c", "\"a#b\"=\"c\"", "hash inside a bare word"},
        {"\"a\" \"#1\"", "\"a\"=\"#1\"", "a value may start with a hash"},
        {"a//b c", "\"a//b\"=\"c\"", "slashes inside a word are no comment"},
        {"a/b c", "\"a/b\"=\"c\"", "one slash starts a word"},
        {"\"a\" \"1\" // last line without line feed", "\"a\"=\"1\"", "comment at the end"},
        {"a\vb c", "\"a\vb\"=\"c\"", "vertical tab is no white space"},
        {"a\xEF\xBB\xBF" "b c", "\"a\xEF\xBB\xBF" "b\"=\"c\"", "byte order mark inside a word"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\"a\" \"1\"", "\"a\"=\"1\"", "two leading marks skipped"},
        {"\"caf\xC3\xA9\" \"\xF0\x9F\x8E\xAE\"", "\"caf\xC3\xA9\"=\"\xF0\x9F\x8E\xAE\"", "UTF-8 kept"},
        {"a]!b c", "\"a]!b\"=\"c\"", "closing bracket inside a word"},
        {"a\"b\" c d", "\"a\"=\"b\" \"c\"=\"d\"", "a quote ends a bare word"},
    });
}

// A trailing [$WIN32] drops the pair before it, whether text or block, and [!$WIN32] keeps it.
// Only that exact upper-case name is accepted, at most once, and only right after a value.
TEST(VdfReader, Conditions) {
    // On Linux the platform is not WIN32.
    check({
        {"\"a\" \"1\" [$WIN32]", "", "WIN32 only: dropped"},
        {"\"a\" \"1\" [!$WIN32]", "\"a\"=\"1\"", "not WIN32: kept"},
        {"\"a\" \"1\" [$WIN32] \"a\" \"2\" [!$WIN32]", "\"a\"=\"2\"", "the Linux value wins"},
        {"\"b\" { \"c\" \"d\" } [$WIN32] \"e\" \"f\"", "\"e\"=\"f\"", "a whole block dropped"},
        {"\"a\" [$WIN32] \"1\"", refused, "condition between key and value"},
        {"\"a\" \"1\" [$win32]", refused, "lower-case condition"},
        {"\"a\" \"1\" [$LINUX]", refused, "unknown condition"},
        {"\"a\" \"1\" [$WIN32", refused, "bracket never closed"},
        {"\"a\" \"1\" [!$WIN32] [!$WIN32]", refused, "two conditions"},
        {"[!$WIN32] \"a\" \"1\"", refused, "condition where a key stands"},
    });
}

// Any NUL byte, a hash where a key starts (quoted or not) and invalid UTF-8 anywhere, comments
// included, make the whole text refused.
TEST(VdfReader, Refusals) {
    check({
        {"\"a\" { \"b\" \"c\"", refused, "missing closing brace"},
        {"\"a\" { \"b\" \"c\" } }", refused, "one closing brace too many"},
        {"}", refused, "close at the top level"},
        {"\"a\"", refused, "key without value"},
        {"\"a\" }", refused, "close where a value stands"},
        {"{ }", refused, "block where a key stands"},
        {"\"a\" \"b", refused, "unterminated string"},
        {"\"a\" \"b\\", refused, "backslash as the last byte"},
        {R"("a" "\q")", refused, "unknown escape"},
        {R"("a" "\x41")", refused, "hex escape"},
        {std::string("\"a\" \"b\0c\"", 9), refused, "NUL inside a string"},
        {std::string("\"a\" \0", 5), refused, "NUL where a token starts"},
        {std::string("a\0 b", 4), refused, "NUL ends a word, then starts a token"},
        {"#include \"other.vdf\"", refused, "hash at a line start"},
        {"\"a\" \"1\" #base x", refused, "hash where a key starts"},
        {"\"#a\" \"1\"", refused, "quoted key starting with a hash"},
        {"\"a\" \"\xFF\"", refused, "invalid byte"},
        {"\"a\" \"\xC0\xAF\"", refused, "overlong form"},
        {"\"a\" \"\xED\xA0\x80\"", refused, "surrogate"},
        {"\"a\" \"\xC3\"", refused, "cut sequence"},
        {"\"a\" \"\xF4\x90\x80\x80\"", refused, "above U+10FFFF"},
        {"// \xFF\n\"a\" \"1\"", refused, "invalid UTF-8 even inside a comment"},
    });
}

TEST(VdfReader, LongStrings) {
    // Past the first few dozen bytes strings take another road; it must keep every rule.
    const std::string x(100, 'x');
    // The 100 x bytes push each escape, NUL or end of text past the first few dozen bytes. The
    // last case's only quote is escaped, so the string never closes.
    check({
        {"\"a\" \"" + x + "\\n" + x + "\\\"\"", "\"a\"=\"" + x + "\n" + x + "\"\"", "escapes far in"},
        {"\"a\" \"" + x + std::string(1, '\0') + "\"", refused, "NUL far in"},
        {"\"a\" \"" + x + "\\q\"", refused, "bad escape far in"},
        {"\"a\" \"" + x, refused, "unterminated"},
        {"\"a\" \"" + x + "\\", refused, "backslash last, far in"},
        {"\"a\" \"" + x + "\\\"" + x, refused, "only an escaped quote"},
    });
    // One string of 1 MiB made of escaped quotes: read in one linear pass.
    std::string quotes;
    // There are 524,288 backslash-quote pairs, 1 MiB in total. Limit 1 << 21 (2 MiB) leaves room,
    // and each pair decodes to one quote.
    for (int i = 0; i < 512 * 1024; ++i) quotes += "\\\"";
    auto tree = parse_vdf_text("\"a\" \"" + quotes + "\"", 1 << 21);
    ASSERT_TRUE(tree);
    EXPECT_EQ((*tree)[0].value.text, std::string(512 * 1024, '"'));
}

// depth "k{" openings around one "a b" pair, then depth closing braces. nested(32) must pass and
// nested(33) must fail.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "k{";
    text += "a b";
    text += std::string(static_cast<std::size_t>(depth), '}');
    return text;
}

// Each line "a b\n" is 4 bytes and two tokens, hence the reserve of count * 4.
std::string pairs(std::size_t count) {
    std::string text;
    text.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) text += "a b\n";
    return text;
}

TEST(VdfReader, Limits) {
    EXPECT_TRUE(parse_vdf_text(nested(32), 1 << 20)) << "32 nested blocks";
    EXPECT_FALSE(parse_vdf_text(nested(33), 1 << 20)) << "33 nested blocks";

    // 200,000 tokens pass; a condition as the 200,001st (which alone would be fine) does not.
    std::string most = pairs(100'000);
    // 100,000 pairs is 200,000 tokens in 400,000 bytes, well under the 1 << 24 (16 MiB) byte
    // limit, so only the token count is tested.
    auto tree = parse_vdf_text(most, 1 << 24);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->size(), 100'000u);
    // 99,999 pairs give 199,998 tokens, and the condition counts as one more.
    EXPECT_TRUE(parse_vdf_text(pairs(99'999) + "[!$WIN32]", 1 << 24)) << "199,999 tokens";
    EXPECT_FALSE(parse_vdf_text(most + "[!$WIN32]", 1 << 24)) << "200,001 tokens";

    const std::string file = "\"a\" \"1\"";
    // The text is 7 bytes. A limit of 7 passes and 6 fails, so the limit is inclusive.
    EXPECT_TRUE(parse_vdf_text(file, file.size())) << "exactly the limit";
    EXPECT_FALSE(parse_vdf_text(file, file.size() - 1)) << "one byte over";
    // Over the limit is refused before decoding: even bytes that are not UTF-8.
    EXPECT_FALSE(parse_vdf_text("\xFF\xFF", 1));
}

}  // namespace
