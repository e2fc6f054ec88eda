#include "platform/shell/gtk/page_reply.h"

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

using app::Answer;
using app::Json;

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
    for (Case& c : cases) EXPECT_EQ(page_reply_text(std::move(c.answer), "cmd"), c.text) << c.what;
}

TEST(PageReply, RefusesAnAnswerPastTheLimitWithThePlainText) {
    std::string games = R"({"games":[)" + std::string(100, ' ') + "]}";
    std::string whole = R"({"ok":)" + games + "}";
    EXPECT_EQ(page_reply_text({true, Json(), games}, "get_library", whole.size()), whole);

    testing::internal::CaptureStderr();
    std::string refused = page_reply_text({true, Json(), games}, "get_library", whole.size() - 1);
    std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Json::parse(refused), Json::parse(R"({"error":"réponse trop volumineuse pour la page"})"));
    EXPECT_NE(diagnostic.find("trelm : pont de la page : "), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("get_library"), std::string::npos) << diagnostic;
    EXPECT_EQ(page_reply_limit, 268'435'456u);
}

TEST(PageReply, KeepsInvalidUtf8FromBreakingTheText) {
    std::string text = page_reply_text({true, Json(std::string("a\xff" "b")), std::nullopt}, "cmd");
    EXPECT_TRUE(Json::accept(text)) << text;
}

}  // namespace
}  // namespace trelm::platform
