// Argument decoding: the exact plain-text refusals the page receives.
#include <gtest/gtest.h>

#include "app/args.h"

namespace {

using namespace trelm::app;

// Every text given to this helper is well-formed JSON, so the parse itself cannot fail in these
// tests.
Json args(const char* text) { return Json::parse(text); }

// Each case reads one key with one ArgReader method under the command name "cmd_name" and compares
// the refusal text, with an empty string meaning the read succeeded. Every refusal follows
// "invalid args `KEY` for command `cmd_name`: DETAIL", where DETAIL names what was found and what
// was expected.
TEST(Args, RefusalTexts) {
    struct Case {
        const char* json;
        std::function<std::string(const ArgReader&)> read;
        std::string refusal;  // empty: decodes
    };
    // Each lambda maps success to "" and failure to the refusal text, so readers with different
    // value types fit into one table.
    auto text = [](const ArgReader& r) { auto v = r.text("input"); return v.ok() ? "" : v.error().text; };
    auto app = [](const ArgReader& r) { auto v = r.app_id("appId"); return v.ok() ? "" : v.error().text; };
    auto ids = [](const ArgReader& r) { auto v = r.app_ids("appIds"); return v.ok() ? "" : v.error().text; };
    auto source = [](const ArgReader& r) { auto v = r.source(); return v.ok() ? "" : v.error().text; };
    auto opt = [](const ArgReader& r) { auto v = r.optional_text("expectedSteamId"); return v.ok() ? "" : v.error().text; };
    auto flag = [](const ArgReader& r) { auto v = r.flag("force"); return v.ok() ? "" : v.error().text; };
    const std::string p = "invalid args `";
    // app_id accepts only integers in 0..4294967295, treating 1.0 as floating point and "570" as a
    // string; source is case-sensitive; a required text refuses null as a type error while
    // optional_text takes null or absence; unrelated extra keys are ignored.
    const std::vector<Case> cases = {
        {R"({})", text, p + "input` for command `cmd_name`: command cmd_name missing required key input"},
        {R"({"input":null})", text, p + "input` for command `cmd_name`: invalid type: null, expected a string"},
        {R"({"input":5})", text, p + "input` for command `cmd_name`: invalid type: integer `5`, expected a string"},
        {R"({"input":"x","other":1})", text, ""},
        {R"({"appId":570})", app, ""},
        {R"({"appId":4294967295})", app, ""},
        {R"({"appId":4294967296})", app, p + "appId` for command `cmd_name`: invalid value: integer `4294967296`, expected u32"},
        {R"({"appId":-1})", app, p + "appId` for command `cmd_name`: invalid value: integer `-1`, expected u32"},
        {R"({"appId":1.5})", app, p + "appId` for command `cmd_name`: invalid type: floating point `1.5`, expected u32"},
        {R"({"appId":1.0})", app, p + "appId` for command `cmd_name`: invalid type: floating point `1.0`, expected u32"},
        {R"({"appId":"570"})", app, p + "appId` for command `cmd_name`: invalid type: string \"570\", expected u32"},
        {R"({"appIds":[1,2]})", ids, ""},
        {R"({"appIds":[1,-2]})", ids, p + "appIds` for command `cmd_name`: invalid value: integer `-2`, expected u32"},
        {R"({"appIds":{}})", ids, p + "appIds` for command `cmd_name`: invalid type: map, expected a sequence"},
        {R"({"source":"steam"})", source, ""},
        {R"({"source":"demo"})", source, ""},
        {R"({"source":"Steam"})", source, p + "source` for command `cmd_name`: unknown variant `Steam`, expected `demo` or `steam`"},
        {R"({"source":true})", source, p + "source` for command `cmd_name`: invalid type: boolean `true`, expected `demo` or `steam`"},
        {R"({})", source, p + "source` for command `cmd_name`: command cmd_name missing required key source"},
        {R"({"expectedSteamId":null})", opt, ""},
        {R"({})", opt, ""},
        {R"({"expectedSteamId":[]})", opt, p + "expectedSteamId` for command `cmd_name`: invalid type: sequence, expected a string"},
        {R"({"force":"yes"})", flag, p + "force` for command `cmd_name`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Json value = args(c.json);
        ArgReader reader("cmd_name", value);
        EXPECT_EQ(c.read(reader), c.refusal);
    }
}

// A null optional argument reads as an empty optional, exactly like a missing key.
TEST(Args, OptionalNullIsMissing) {
    Json value = args(R"({"expectedSteamId":null})");
    auto read = ArgReader("get_library", value).optional_text("expectedSteamId");
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read.value().has_value());
}

// A channel argument is "__CHANNEL__:" followed by a decimal id; each send is delivered to the
// port under that id with a running index from 0, and end() delivers one more payload with the
// next index and "end":true.
TEST(Args, ChannelArgument) {
    // The port records every delivery in order so the ids and payloads can be inspected
    // afterwards.
    struct Port : ChannelPort {
        std::vector<std::pair<std::uint64_t, Json>> seen;
        void deliver(std::uint64_t id, Json payload) override { seen.emplace_back(id, std::move(payload)); }
    };
    auto port = std::make_shared<Port>();
    Json good = args(R"({"onEvent":"__CHANNEL__:42"})");
    auto channel = ArgReader("install_app_update", good).channel("onEvent", port);
    ASSERT_TRUE(channel.ok());
    channel->send(Json("a"));
    channel->end();
    ASSERT_EQ(port->seen.size(), 2u);
    EXPECT_EQ(port->seen[0].first, 42u);
    EXPECT_EQ(json_text(port->seen[0].second), R"({"index":0,"message":"a"})");
    EXPECT_EQ(json_text(port->seen[1].second), R"({"index":1,"end":true})");

    // An empty id, trailing non-digits, a different prefix and a non-string value are all refused.
    for (const char* bad : {R"({"onEvent":"__CHANNEL__:"})", R"({"onEvent":"__CHANNEL__:1x"})",
                            R"({"onEvent":"CHANNEL:1"})", R"({"onEvent":1})"}) {
        Json value = args(bad);
        EXPECT_FALSE(ArgReader("install_app_update", value).channel("onEvent", port).ok()) << bad;
    }
}

}  // namespace
