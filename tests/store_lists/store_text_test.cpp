// The store text cleaner, the description shortener, the genre collector and the stored-text
// check: the examples of the cleaning rules, as tables.
#include <gtest/gtest.h>

#include "app/text.h"
#include "media/store_lists.h"

namespace trelm::media {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct CleanCase {
    std::string input;
    std::optional<std::string> expected;
    const char* why;
};

TEST(CleanStoreText, Examples) {
    const CleanCase cases[] = {
        {"<p>Un <b>jeu</b> de rôle</p>", "Un jeu de rôle", "tags become spaces"},
        {"<br/>ligne", "ligne", "leading tag"},
        {"a < b", "a < b", "lone <"},
        {"x<3", "x<3", "< before a digit"},
        {"<>", "<>", "empty tag"},
        {"fin <", "fin <", "< at the very end"},
        {"texte <span", "texte", "tag never closed"},
        {"&lt;b&gt;gras&lt;/b&gt;", "<b>gras</b>", "entities after tags"},
        {"&amp;lt;", "&lt;", "single pass"},
        {"&#233;", "é", "decimal"},
        {"&#xE9;", "é", "hex"},
        {"&#XE9;", "é", "hex, capital X"},
        {"a&#xD800;b", "ab", "surrogate dropped"},
        {"a&#1114112;b", "ab", "past U+10FFFF dropped"},
        {"&#;", "&#;", "no digits"},
        {"&#x;", "&#x;", "no hex digits"},
        {"&#12a;", "&#12a;", "not a digit"},
        {"&eacute;", "&eacute;", "unknown name"},
        {"&AMP;", "&AMP;", "names are case-sensitive"},
        {"&averyverylongname;", "&averyverylongname;", "name too long"},
        {"&#0000000065;", "&#0000000065;", "numeric name of 11 characters"},
        {"&#000000065;", "A", "numeric name of 10 characters"},
        {"a&#0;b", "ab", "U+0000 dropped by the next pass"},
        {"a&nbsp;b", "a\u00A0b", "nbsp inside stays"},
        {"&nbsp;a&nbsp;", "a", "nbsp at the ends is trimmed"},
        {"A\r\n\tB", "A B", "spacing becomes one space"},
        {"A\u200BB", "AB", "zero-width space dropped"},
        {"A\vB\fC", "ABC", "VT and FF dropped, not spaces"},
        {"a \u200B b", "a b", "an invisible char does not break a run"},
        {"a\u2028b\u2029c", "a b c", "line and paragraph separators are spacing"},
        {"a\u202Eb\u2066c\uFEFFd\u061Ce\u0085f", "abcdef", "bidi, BOM, ALM, NEL"},
        {"<p> </p>", std::nullopt, "only tags and spaces"},
        {"", std::nullopt, "empty"},
        {"&&&;", "&&&;", "ampersands stay one by one"},
        {"&lt;script&gt;", "<script>", "markup written as entities is plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_store_text(c.input), c.expected) << c.why;
}

TEST(CleanStoreText, OutputAlwaysPassesTheStoredCheck) {
    const std::string inputs[] = {"  <b>x</b>  y\t\tz ", "&nbsp; a &nbsp; b &nbsp;", "\u3000a\u2003 b\u3000",
                                  "<i>a</i>\u2028\u2028<br>b"};
    for (const auto& input : inputs) {
        auto cleaned = clean_store_text(input);
        ASSERT_TRUE(cleaned) << input;
        EXPECT_TRUE(is_clean_stored_text(*cleaned, 1000)) << input;
    }
}

TEST(ShortenDescription, Table) {
    const std::string exactly_1000 = repeat("a", 1000);
    EXPECT_EQ(shorten_description(exactly_1000), exactly_1000);
    // 1001 characters whose 1000th is a space: the first 999, right-trimmed, plus the ellipsis.
    std::string spaced = repeat("a", 998) + "b c" ;
    ASSERT_EQ(app::count_scalar_values(spaced), 1001u);
    EXPECT_EQ(shorten_description(spaced), repeat("a", 998) + "b…");
    // No space: the cut falls inside the word.
    EXPECT_EQ(shorten_description(repeat("é", 1500)), repeat("é", 999) + "…");
    // The last space among the first 999 has 798 characters before it: kept whole.
    std::string near = repeat("a", 798) + " " + repeat("b", 400);
    EXPECT_EQ(shorten_description(near), repeat("a", 798) + " " + repeat("b", 200) + "…");
    // With 799 characters before it: cut just before that space.
    std::string far = repeat("a", 799) + " " + repeat("b", 400);
    EXPECT_EQ(shorten_description(far), repeat("a", 799) + "…");
    // Only U+0020 counts as the cut point; a no-break space does not.
    std::string nbsp = repeat("a", 900) + "\u00A0" + repeat("b", 400);
    EXPECT_EQ(shorten_description(nbsp), repeat("a", 900) + "\u00A0" + repeat("b", 98) + "…");
    for (const auto& text : {spaced, near, far, nbsp})
        EXPECT_LE(app::count_scalar_values(shorten_description(text)), 1000u);
}

TEST(CollectGenres, FiltersAndDeduplicates) {
    auto genre = [](const std::string& name) { return nlohmann::json{{"id", "1"}, {"description", name}}; };
    nlohmann::json ten = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(genre("G" + std::to_string(i)));
    EXPECT_EQ(collect_genres(ten), (std::vector<std::string>{"G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7"}));

    nlohmann::json mixed = nlohmann::json::array({genre("Action"), genre("<i>Action</i>"), genre(repeat("x", 41)),
                                                  nlohmann::json{{"id", "2"}}, 5, genre("<p></p>"), genre(repeat("y", 40)),
                                                  genre("Aventure")});
    EXPECT_EQ(collect_genres(mixed), (std::vector<std::string>{"Action", repeat("y", 40), "Aventure"}));
}

TEST(IsCleanStoredText, Table) {
    struct Case {
        std::string text;
        std::size_t largest;
        bool expected;
    } cases[] = {
        {"Action", 40, true},
        {"", 40, false},
        {" Action", 40, false},
        {"Action ", 40, false},
        {"Action\u00A0", 40, false},
        {"a  b", 40, false},
        {"a\tb", 40, false},
        {"a\nb", 40, false},
        {"a\u2028b", 40, false},
        {"a\u200Bb", 40, false},
        {"a\u00A0b", 40, true},
        {repeat("é", 40), 40, true},
        {repeat("é", 41), 40, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_clean_stored_text(c.text, c.largest), c.expected) << c.text;
}

}  // namespace
}  // namespace trelm::media
