// The road of a call: access check first, then the dispatcher, then the command's own
// decoding. Answers are collected from whichever thread gives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <fstream>
#include <new>
#include <set>

#include "app/app.h"

namespace {

using namespace trelm::app;

// Collects answers from any thread.
class Answers {
public:
    // Each resolver stores the answer under its id while holding the mutex and wakes every waiter,
    // so answers may come from any thread. The lambda holds this, so Answers must outlive every
    // call still pending. A second answer for the same id replaces the first.
    Resolver resolver(int id) {
        return Resolver([this, id](Answer answer) {
            std::lock_guard lock(mutex_);
            answers_[id] = std::move(answer);
            changed_.notify_all();
        });
    }
    // The predicate is checked under the lock before sleeping, so an answer stored before wait
    // began is still found, and spurious wakeups go back to sleep. With no answer for id it blocks
    // forever.
    Answer wait(int id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.count(id) > 0; });
        return answers_[id];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Keyed by call id; entries are never erased, so an answer can be read more than once.
    std::map<int, Answer> answers_;
};

// Each test gets a fresh App built from the embedded frontend; subclasses pass their own
// PlatformServices to change how tasks behave.
class CallRoad : public ::testing::Test {
protected:
    explicit CallRoad(std::shared_ptr<PlatformServices> platform = std::make_shared<PlatformServices>())
        : app_(MUST(build_app_context(embedded_frontend())), std::move(platform)) {}

    // Sends one call down the whole road and blocks until its resolver runs, so the access check,
    // dispatch and argument decoding read as one synchronous step. The window is given both in the
    // Call and in the Caller that the access check uses.
    Answer call(std::string name, const char* args, std::string window = "main", bool local = true) {
        // Ids count up from 0 in each fixture, so no two calls share an answer slot.
        int id = next_id_++;
        Call c;
        c.command = std::move(name);
        c.args = Json::parse(args);
        c.window = window;
        c.resolver = answers_.resolver(id);
        app_.deliver_call(std::move(c), Caller{window, local});
        return answers_.wait(id);
    }

    App app_;
    Answers answers_;
    int next_id_ = 0;
};

// The command list file must have exactly command_count lines, all distinct, equal to
// command_names in the same order, each 11 to 30 characters long and in strictly ascending byte
// order. get_library, with 11 characters, sits at the lower bound.
TEST(CommandNames, OneListOfFiftyOneNames) {
    std::ifstream file(TRELM_COMMAND_LIST);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // ASSERT, not EXPECT, so the indexed loop below never reads past the end of lines.
    ASSERT_EQ(lines.size(), command_count);
    std::set<std::string> unique(lines.begin(), lines.end());
    EXPECT_EQ(unique.size(), command_count);
    for (std::size_t i = 0; i < command_count; ++i) {
        EXPECT_EQ(command_names[i], lines[i]);
        EXPECT_GE(lines[i].size(), 11u);
        EXPECT_LE(lines[i].size(), 30u);
        if (i > 0) {
            EXPECT_LT(lines[i - 1], lines[i]) << "text order";
        }
    }
}

// Every known name is allowed only for window "main" with local true. A change of case, a trailing
// space, a cut-short name, a plugin-style name and the empty string are all refused.
TEST(AccessList, OnlyTheOwnPageOfWindowMain) {
    for (std::string_view name : command_names) {
        EXPECT_TRUE(command_allowed(name, {"main", true})) << name;
        EXPECT_FALSE(command_allowed(name, {"other", true})) << name;
        EXPECT_FALSE(command_allowed(name, {"main", false})) << name;
    }
    for (const char* name : {"Get_library", "get_library ", "plugin:updater|check", "", "get_librar"})
        EXPECT_FALSE(command_allowed(name, {"main", true})) << name;
    // The refusal text puts the name in verbatim, even one that is not a command.
    EXPECT_EQ(access_refusal("x"), "Command x not allowed by ACL");
}

TEST(AccessList, WindowPatterns) {
    EXPECT_TRUE(window_pattern_matches("main", "main"));
    EXPECT_FALSE(window_pattern_matches("main", "main2"));
    EXPECT_FALSE(window_pattern_matches("main", "mai"));
    // "*" takes any run of characters and "?" takes exactly one, so "m?n" cannot cover the two
    // letters between m and n in "main".
    EXPECT_TRUE(window_pattern_matches("m*n", "main"));
    EXPECT_TRUE(window_pattern_matches("m??n", "main"));
    EXPECT_FALSE(window_pattern_matches("m?n", "main"));
}

TEST_F(CallRoad, Answers) {
    struct Case {
        const char* name;
        const char* args;
        std::string window;
        bool local;
        bool ok;
        std::string answer;  // JSON text of the value
    };
    // The access check runs before any decoding: "Get_demo_availability" and the calls from
    // another window or a non-local caller are refused by the ACL, whatever their arguments.
    // Decoding errors are JSON strings naming the first bad key, while command failures are
    // objects with kind and message. get_demo_availability ignores any extra keys.
    const std::vector<Case> cases = {
        {"get_demo_availability", "{}", "main", true, true, "false"},
        {"get_demo_availability", R"({"anything":[1,{"x":null}]})", "main", true, true, "false"},
        {"validate_steam_id", R"({"input":" 76561197960265729\n"})", "main", true, true, "\"76561197960265729\""},
        {"validate_steam_id", "{}", "main", true, false,
         "\"invalid args `input` for command `validate_steam_id`: command validate_steam_id missing required key input\""},
        {"get_library", R"({"source":"demo"})", "main", true, false,
         R"({"kind":"demoUnavailable","message":"Le mode démo n’est disponible qu’en développement."})"},
        {"get_library", R"({"source":"demo","expectedSteamId":null})", "main", true, false,
         R"({"kind":"demoUnavailable","message":"Le mode démo n’est disponible qu’en développement."})"},
        {"get_library", R"({"source":"Steam"})", "main", true, false,
         "\"invalid args `source` for command `get_library`: unknown variant `Steam`, expected `demo` or `steam`\""},
        {"get_library", R"({"source":"demo","expectedSteamId":5})", "main", true, false,
         "\"invalid args `expectedSteamId` for command `get_library`: invalid type: integer `5`, expected a string\""},
        {"Get_demo_availability", "{}", "main", true, false, "\"Command Get_demo_availability not allowed by ACL\""},
        {"nope", "{}", "main", true, false, "\"Command nope not allowed by ACL\""},
        {"get_demo_availability", "{}", "other", true, false, "\"Command get_demo_availability not allowed by ACL\""},
        {"get_demo_availability", "{}", "main", false, false, "\"Command get_demo_availability not allowed by ACL\""},
        {"synchronize_steam", "{}", "main", true, false,
         "\"invalid args `expectedSteamId` for command `synchronize_steam`: command synchronize_steam missing "
         "required key expectedSteamId\""},
        {"export_personal_backup", "{}", "main", true, false,
         "\"invalid args `expectedSteamId` for command `export_personal_backup`: command export_personal_backup "
         "missing required key expectedSteamId\""},
        {"get_achievements", "{}", "main", true, false,
         "\"invalid args `source` for command `get_achievements`: command get_achievements missing required key "
         "source\""},
    };
    for (const Case& c : cases) {
        // Labels each failure with the command and its arguments.
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        Answer answer = call(c.name, c.args, c.window, c.local);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(json_text(answer.value), c.answer);
    }
}

// A failed validation answers with an error object of exactly two keys, kind and message, not a
// decoding string.
TEST_F(CallRoad, InvalidSteamIdIsTheErrorObject) {
    Answer answer = call("validate_steam_id", R"({"input":"abc"})");
    ASSERT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_object());
    EXPECT_EQ(answer.value["kind"], "invalidSteamId");
    EXPECT_EQ(answer.value.size(), 2u);
}

// All 32 calls are delivered before any wait, so their tasks may finish on other threads in any
// order; each answer must still land under its own id.
TEST_F(CallRoad, ConcurrentTasksAreEachAnswered) {
    std::vector<int> ids;
    for (int i = 0; i < 32; ++i) {
        int id = next_id_++;
        ids.push_back(id);
        Call c;
        c.command = "get_library";
        c.args = Json::parse(R"({"source":"demo"})");
        c.window = "main";
        c.resolver = answers_.resolver(id);
        app_.deliver_call(std::move(c), Caller{"main", true});
    }
    for (int id : ids) EXPECT_EQ(answers_.wait(id).value["kind"], "demoUnavailable");
}

// Every task of the commands named in `throwing` throws before its handler runs.
std::shared_ptr<PlatformServices> throwing_tasks(std::set<std::string, std::less<>> throwing) {
    // task_hook runs with the command name before the task's handler. The set is built with
    // std::less<> so contains() can take a string_view without building a string.
    auto platform = std::make_shared<PlatformServices>();
    platform->task_hook = [throwing = std::move(throwing)](std::string_view command) {
        if (throwing.contains(command)) throw std::bad_alloc();
    };
    return platform;
}

class BrokenTasks : public CallRoad {
protected:
    // Every command listed here throws std::bad_alloc inside its task.
    BrokenTasks()
        : CallRoad(throwing_tasks({"refresh_store_details", "refresh_screenshots", "refresh_store_reviews",
                                   "scan_local_steam", "export_personal_backup", "get_library"})) {}
};

// A task that throws is still answered with its command's own error object, logs exactly one
// stderr line naming the command, and leaves the dispatcher able to answer the next call.
TEST_F(BrokenTasks, AThrowingTaskIsAnsweredAndTheProgramGoesOn) {
    const std::string storage =
        R"({"kind":"storage","message":"Trelm n’arrive pas à lire ou à enregistrer ses données locales. )"
        R"(Réessayez dans un instant ; si le problème continue, redémarrez Trelm."})";
    struct Case {
        const char* name;
        std::string error;
    } const cases[] = {
        {"refresh_store_details",
         R"({"kind":"steamUnavailable","message":"La description n’a pas pu être lue. Réessayez."})"},
        {"refresh_screenshots", R"({"kind":"steamUnavailable","message":"Les captures n’ont pas pu être lues. Réessayez."})"},
        {"refresh_store_reviews", R"({"kind":"steamUnavailable","message":"Les avis n’ont pas pu être lus. Réessayez."})"},
        {"scan_local_steam",
         R"({"kind":"steamLocalUnavailable","message":"Trelm ne peut pas analyser les fichiers Steam. Vérifiez le dossier et réessayez."})"},
        {"export_personal_backup",
         R"({"kind":"backupWrite","message":"La sauvegarde n’a pas pu être enregistrée. Vérifiez le dossier et choisissez un )"
         R"(nouveau nom de fichier .json. Si nécessaire, enregistrez-la dans un dossier local puis copiez-la sur votre support."})"},
        {"get_library", storage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        Answer broken = call(c.name, "{}");
        // Waits until all tasks are done so the log line is written before the capture is read.
        app_.wait_idle();
        std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(broken.ok);
        EXPECT_EQ(json_text(broken.value), c.error);
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_NE(written.find(c.name), std::string::npos) << written;
        // The next task is answered as ever.
        Answer next = call("get_achievements", "{}");
        EXPECT_NE(json_text(next.value).find("missing required key source"), std::string::npos);
    }
}

}  // namespace
