#include "platform/shell/gtk/page_reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/text.h"

namespace trelm::platform {
namespace {

using app::Answer;
using app::Json;

// Each case feeds one form of Answer. Replies are compared as parsed JSON, so key order and
// spacing do not matter, but every byte must be below 0x80.
TEST(PageReply, WrapsEachFormOfAnswerAsItsText) {
    struct Case {
        const char* what;
        Answer answer;
        const char* text;
    };
    Json error = Json::object();
    error["kind"] = "accountChanged";
    error["message"] = "Le compte a changé.";
    Case cases[] = {
        {"a value", {true, Json::array({1, "L’Été"}), std::nullopt}, R"({"ok":[1,"L’Été"]})"},
        {"null", {true, Json(nullptr), std::nullopt}, R"({"ok":null})"},
        {"text the command wrote", {true, Json(), std::string(R"({"games":[]})")}, R"({"ok":{"games":[]}})"},
        {"the error object", {false, error, std::nullopt},
         R"({"error":{"kind":"accountChanged","message":"Le compte a changé."}})"},
        {"a plain refusal", {false, Json("Command nope not found"), std::nullopt}, R"({"error":"Command nope not found"})"},
    };
    // The loop moves c.answer out of each case, which is why it takes cases by non-const
    // reference.
    for (Case& c : cases) {
        std::string text = page_reply_text(std::move(c.answer), "cmd");
        EXPECT_EQ(Json::parse(text), Json::parse(c.text)) << c.what;
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; }))
            << c.what << ": " << text;
    }
}

// Characters past ASCII cross as escapes: the page's strings then stay one byte per character.
TEST(PageReply, WritesEveryCharacterPastAsciiAsAnEscape) {
    struct Case {
        const char* what;
        std::string json;
        const char* ascii;
    };
    Case cases[] = {
        {"plain ASCII", R"({"title":"Portal 2"})", R"({"title":"Portal 2"})"},
        {"two-byte letters", "\"Été\"", R"("\u00c9t\u00e9")"},
        {"a typographic apostrophe", "\"d’art\"", R"("d\u2019art")"},
        {"beyond the BMP", "\"\xF0\x9F\x8E\xAE\"", R"("\ud83c\udfae")"},
        {"an escape already there", R"("a\u00e9\n")", R"("a\u00e9\n")"},
        {"a broken sequence", "\"a\xC3\"", R"("a\ufffd")"},
    };
    for (const Case& c : cases) {
        std::string ascii;
        append_ascii_json(ascii, c.json);
        EXPECT_EQ(ascii, c.ascii) << c.what;
        if (app::is_valid_utf8(c.json)) {
            EXPECT_EQ(Json::parse(ascii), Json::parse(c.json)) << c.what;
        }
    }
}

TEST(PageReply, RefusesAnAnswerPastTheLimitWithThePlainText) {
    // games is 10 + 100 + 2 = 112 bytes and whole is 6 + 112 + 1 = 119. A limit equal to 119
    // passes and 118 refuses, so the limit is inclusive.
    std::string games = R"({"games":[)" + std::string(100, ' ') + "]}";
    std::string whole = R"({"ok":)" + games + "}";
    EXPECT_EQ(page_reply_text({true, Json(), games}, "get_library", whole.size()), whole);

    testing::internal::CaptureStderr();
    std::string refused = page_reply_text({true, Json(), games}, "get_library", whole.size() - 1);
    std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Json::parse(refused), Json::parse(R"({"error":"réponse trop volumineuse pour la page"})"));
    EXPECT_NE(diagnostic.find("trelm : pont de la page : "), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("get_library"), std::string::npos) << diagnostic;
    // The limit holds for the text as it crosses, escapes included.
    std::string accented = "\"é\"";
    EXPECT_EQ(page_reply_text({true, Json(), accented}, "get_library", 15), R"({"ok":"\u00e9"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Json::parse(page_reply_text({true, Json(), accented}, "get_library", 14))["error"], reply_too_large);
    // Capturing here keeps the refusal's diagnostic out of the test output.
    testing::internal::GetCapturedStderr();
    // 268,435,456 bytes is 2^28, or 256 MiB.
    EXPECT_EQ(page_reply_limit, 268'435'456u);
}

// pread reads by explicit offset, leaving the descriptor's own position untouched. Reading stops
// at end of file or on the first error.
std::string contents(int fd) {
    std::string read;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t step = pread(fd, buffer, sizeof buffer, at);
        if (step <= 0) return read;
        read.append(buffer, static_cast<std::size_t>(step));
        at += step;
    }
}

// A large answer is escaped a piece at a time into its file: wherever the pieces end, the file
// holds the very text of the reply, and no one can change it afterwards.
TEST(PageReply, WritesTheSameTextIntoASealedFileWhereverPiecesEnd) {
    // The values cover multibyte and four-byte characters, a truncated sequence, stray
    // continuation bytes, 0xFF and the empty string. Piece boundaries can then fall inside every
    // kind of sequence.
    const std::string values[] = {
        R"({"games":[{"title":"L’Été de Léa"},{"title":"Œuvre d’art nº 3"}]})",
        "\"\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE\"",
        "\"a\xC3\"\xE2\x80\"\x80\x80" "b\xFF\"",
        "\"\x80\x80\x80\x80\x80\"",
        "",
    };
    for (bool ok : {true, false}) {
        for (const std::string& value : values) {
            std::string expected = page_reply_text(ok, value, "cmd");
            // Pieces of 1, 2, 3 and 5 bytes cut through sequences of each length, while 1 << 20
            // writes the whole text in one go.
            for (std::size_t piece : {1u, 2u, 3u, 5u, 1u << 20}) {
                std::size_t length = 0;
                int fd = sealed_reply_file(ok, value, length, page_reply_limit, piece);
                ASSERT_GE(fd, 0) << value;
                EXPECT_EQ(contents(fd), expected) << value << " in pieces of " << piece;
                EXPECT_EQ(length, expected.size()) << value;
                int seals = fcntl(fd, F_GET_SEALS);
                // All three seals must be set, so the file's length and bytes can no longer
                // change.
                EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
                close(fd);
            }
        }
    }
}

// Past the limit there is no file: the caller's page_reply_text then sends the refusal.
TEST(PageReply, MakesNoFileForATextPastTheLimit) {
    std::string accented = "\"é\"";  // {"ok":"\u00e9"} is 15 bytes
    std::size_t length = 0;
    for (std::size_t piece : {1u, 1u << 20}) {
        int fd = sealed_reply_file(true, accented, length, 15, piece);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(sealed_reply_file(true, accented, length, 14, piece), -1) << piece;
    }
    // Wrapped as a reply, the twenty spaces exceed 20 bytes, so the default piece size is refused
    // as well.
    EXPECT_EQ(sealed_reply_file(true, std::string(20, ' '), length, 20), -1);
}

// A raw 0xFF byte inside a JSON string must still leave text that Json::accept takes.
TEST(PageReply, KeepsInvalidUtf8FromBreakingTheText) {
    std::string text = page_reply_text({true, Json(std::string("a\xff" "b")), std::nullopt}, "cmd");
    EXPECT_TRUE(Json::accept(text)) << text;
}

}  // namespace
}  // namespace trelm::platform
