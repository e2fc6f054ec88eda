// The library list file: the layouts accepted, and every break that refuses the whole file.
#include <gtest/gtest.h>

#include "local/local.h"

namespace {

using trelm::local::LibraryFolder;
using trelm::local::parse_library_folders;

// One line per library: index-less "path|apps|present".
std::string render(const std::vector<LibraryFolder>& libraries) {
    // Each app id is followed by a comma, so a library at /a with one app 0 and an apps block
    // renders as /a|0,|apps.
    std::string out;
    for (const auto& library : libraries) {
        out += library.path + "|";
        for (auto id : library.apps) out += std::to_string(id) + ",";
        out += library.apps_present ? "|apps\n" : "|-\n";
    }
    return out;
}

// The body is written verbatim, so bare words such as path /a reach the parser unquoted.
std::string library(std::string_view index, std::string_view body) {
    return "\"" + std::string(index) + "\" { " + std::string(body) + " }\n";
}

// The top key is a parameter so that a capitalised key and a wrong key can be tried.
std::string file(std::string_view libraries, std::string_view top = "libraryfolders") {
    return "\"" + std::string(top) + "\"\n{\n" + std::string(libraries) + "}\n";
}

struct Case {
    std::string input;
    std::optional<std::string> libraries;
    const char* why;
};

// An empty optional, named so the table reads as refused wherever the parse must fail.
const std::optional<std::string> refused;

TEST(LibraryFolders, LayoutsAndRefusals) {
    // The real layout lists app 228980 before 440, yet the expected text puts 440 first. Apps
    // therefore come back in id order, while libraries keep file order.
    const std::string real = file(
        "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/léa/.local/share/Steam\"\n\t\t\"label\"\t\t\"\"\n"
        "\t\t\"contentid\"\t\t\"4452417738423523440\"\n\t\t\"totalsize\"\t\t\"0\"\n"
        "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"427606424\"\n\t\t\t\"440\"\t\t\"15842133\"\n\t\t}\n\t}\n");
    // Keys match without regard to case, so PATH is a second path and APPS a second apps block. An
    // unknown key with a text value is skipped, but one holding a block refuses the file. Indexes
    // and app ids compare as numbers, so 00 repeats 0 and 010 repeats 10. 4294967295 is the
    // largest index kept, and 4294967296 is skipped as a text but refuses the file as a block.
    const std::vector<Case> cases = {
        {real, "/home/léa/.local/share/Steam|440,228980,|apps\n", "real shape"},
        {file(library("0", "path /a"), "LibraryFolders"), "/a||-\n", "top key in capitals"},
        {file(library("0", "path /a")) + file(library("1", "path /b")), refused, "top block twice"},
        {"\"libraryfolders\" \"x\"", refused, "top value is a text"},
        {"\"other\" { }", refused, "no libraryfolders"},
        {file(library("0", "path /a") + library("1", "path /b") + library("5", "path /c")),
         "/a||-\n/b||-\n/c||-\n", "gap in the numbering"},
        {file(library("1", "path /b") + library("0", "path /a")), "/b||-\n/a||-\n", "file order kept"},
        {file("\"contentstatsid\" \"-123\"\n" + library("0", "path /a")), "/a||-\n", "text under a word"},
        {file("\"extra\" { }\n" + library("0", "path /a")), refused, "block under a word"},
        {file(library("0", "path \"\"")), "||-\n", "empty path"},
        {file(library("0", "path /a apps { }")), "/a||apps\n", "empty apps block"},
        {file(library("0", "path /a apps { 0 0 }")), "/a|0,|apps\n", "app id and value 0"},
        {file(library("0", "path /a apps { 10 1 }") + library("1", "path /b apps { 10 1 }")),
         "/a|10,|apps\n/b|10,|apps\n", "one app in two libraries"},
        {file(library("0", "path /a apps { 10 \"\" }")), refused, "empty app value"},
        {file(library("0", "path /a apps { 10 -1 }")), refused, "negative value"},
        {file(library("0", "path /a apps { 10 +1 }")), refused, "signed value"},
        {file(library("0", "path /a apps { 10 { } }")), refused, "block as app value"},
        {file(library("0", "path /a apps { x1 1 }")), refused, "app id with a letter"},
        {file(library("0", "path /a apps { 4294967296 1 }")), refused, "app id too large"},
        {file(library("0", "path /a apps { 10 1 010 2 }")), refused, "one app id twice"},
        {file(library("0", "path /a apps { } APPS { }")), refused, "two apps blocks"},
        {file(library("0", "path /a apps x")), refused, "apps is a text"},
        {file(library("0", "label x")), refused, "no path"},
        {file(library("0", "path /a PATH /b")), refused, "two paths"},
        {file(library("0", "path { }")), refused, "path is a block"},
        {file(library("0", "path /a") + library("00", "path /b")), refused, "index 0 twice"},
        {file("\"0\" \"/a\"\n"), refused, "numbered library is a text"},
        {file("\"4294967296\" \"x\"\n" + library("0", "path /a")), "/a||-\n", "huge index, text"},
        {file(library("4294967296", "path /b") + library("0", "path /a")), refused, "huge index, block"},
        {file(library("4294967295", "path /a")), "/a||-\n", "largest index"},
        {file(""), refused, "no library"},
        {file(library("0", "path /a")).substr(1), refused, "not KeyValues"},
    };
    // Presence is compared with ASSERT first, so a wrong refusal stops before the libraries are
    // dereferenced.
    for (const Case& c : cases) {
        auto libraries = parse_library_folders(c.input);
        ASSERT_EQ(libraries.has_value(), c.libraries.has_value()) << c.why;
        if (libraries) { EXPECT_EQ(render(*libraries), *c.libraries) << c.why; }
    }
}

// Up to 64 libraries are accepted, and a 65th refuses the whole file.
TEST(LibraryFolders, Limits) {
    std::string libraries;
    for (int i = 0; i < 64; ++i) libraries += library(std::to_string(i), "path /l" + std::to_string(i));
    auto sixty_four = parse_library_folders(file(libraries));
    ASSERT_TRUE(sixty_four);
    EXPECT_EQ(sixty_four->size(), 64u);
    EXPECT_FALSE(parse_library_folders(file(libraries + library("64", "path /l64")))) << "65 libraries";

    // 16 MiB exactly is read; one byte more is refused. The padding is a comment.
    const std::string body = file(library("0", "path /a"));
    const std::size_t limit = 16 * 1024 * 1024;
    // The // opens a comment that runs to the end, so the content stays one library. The run of x
    // is sized as the limit minus the body minus the two slash bytes, which makes the total
    // exactly 16 MiB.
    std::string padded = body + "//" + std::string(limit - body.size() - 2, 'x');
    ASSERT_EQ(padded.size(), limit);
    EXPECT_TRUE(parse_library_folders(padded));
    EXPECT_FALSE(parse_library_folders(padded + "x"));
}

}  // namespace
