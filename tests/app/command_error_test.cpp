/*
 * Checks the error kinds reported to the page: their wire names, their fixed numeric positions in
 * ErrorKind, and the two-key JSON object built from a kind and a message.
 */
#include <gtest/gtest.h>

#include "app/call.h"
#include "app/command_error.h"

namespace {

using namespace trelm::app;

// UpdateInstall must stay last, with error_kind_count one past it, and the fixed values of
// AccountChanged and Storage pin the order, so inserting or reordering kinds fails here.
TEST(CommandError, KindNamesRunInOrder) {
    EXPECT_EQ(error_kind_name(ErrorKind::InvalidSteamId), "invalidSteamId");
    EXPECT_EQ(error_kind_name(ErrorKind::Storage), "storage");
    EXPECT_EQ(error_kind_name(ErrorKind::UpdateInstall), "updateInstall");
    EXPECT_EQ(static_cast<int>(ErrorKind::UpdateInstall), error_kind_count - 1);
    EXPECT_EQ(static_cast<int>(ErrorKind::AccountChanged), 24);
    EXPECT_EQ(static_cast<int>(ErrorKind::Storage), 35);
}

// The object holds exactly kind then message, in that order; non-ASCII text is written as raw
// UTF-8 while quote, backslash and newline are escaped.
TEST(CommandError, JsonHasKindThenMessageWithUtf8AsItself) {
    auto object = command_error_to_json({ErrorKind::Storage, std::string(messages::storage)});
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(object.begin().key(), "kind");
    EXPECT_EQ(json_text(object),
              std::string(R"({"kind":"storage","message":")") + std::string(messages::storage) + "\"}");

    auto quoted = command_error_to_json({ErrorKind::UpdateInstall, "« l’été » \"x\"\\\n"});
    EXPECT_EQ(json_text(quoted),
              R"({"kind":"updateInstall","message":"« l’été » \"x\"\\\n"})");
}

}  // namespace
