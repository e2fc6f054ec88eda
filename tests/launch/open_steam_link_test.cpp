// Opening a game or its Steam page: which games of the library may be opened with which target,
// the exact link the opener receives, the refusals in their order, what the page is told when
// the system refuses, and the road through the dispatcher with the headless shell's log opener.
#include <condition_variable>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "launch/launch.h"
#include "store/store.h"
#include "../local/test_folders.h"

namespace {

using namespace trelm;
using app::ErrorKind;
using platform::LinkTarget;
using platform::OpenError;
using trelm::testing::read_file;
using trelm::testing::TempFolder;
namespace fs = std::filesystem;

// Steam id of the seeded active account 2, and the id open() expects unless told otherwise; the
// task compares the two ids exactly as written.
constexpr const char* steam_id = "76561197960265729";

// Runs a whole batch; on failure the assertion prints the SQL and the store's error text, then
// returns from exec only, so the caller goes on.
void exec(store::Connection& connection, store::Sql sql) {
    auto done = connection.execute_batch(sql);
    ASSERT_TRUE(done.ok()) << sql.text() << " : " << done.error().text;
}

// Remembers every link it is handed and answers what the test set.
struct RecordingOpener {
    // Every link handed over, in call order, including links that are then refused, since the link
    // is stored before the refusal is checked.
    std::vector<std::string> links;
    // When set, each call records its link and then fails with this error; when empty, each call
    // succeeds.
    std::optional<OpenError> refusal;

    // The returned opener captures this recorder by pointer, so it must not outlive it; the
    // fixture keeps recorder_ for the whole test.
    platform::LinkOpener opener() {
        return [this](std::string_view link) -> platform::OpenResult {
            links.emplace_back(link);
            if (refusal) return fail(*refusal);
            return Unit{};
        };
    }
};

class OpenSteamLink : public ::testing::Test {
protected:
    // Only the path is set and nothing is created here, which AppIdZeroNeverOpensTheDatabase
    // relies on when it checks that the data folder is still absent.
    OpenSteamLink() { shared_->db_path = folder_.path() / "data" / "trelm.db"; }

    void run(store::Sql sql) {
        // The store lock is held only while run executes, so the tasks called afterwards can take
        // the store themselves.
        auto taken = MUST(store::lock_store(*shared_));
        exec(taken.connection(), sql);
    }

    // Account 2 is active and has synchronised; a game found only in the Steam folder is visible
    // only under the chosen root (1).
    void seed_library() {
        // Account 3 owns app 999, which account 2 must never see; 570 is recorded as not
        // installed, 620 has no installation row, 730 is installed though outside the account, and
        // the local-only games 10 and 20 come from roots 1 and 2.
        run("INSERT INTO account (id, source, steam_id, active, last_success_at) "
            "VALUES (2, 'steam', '76561197960265729', 1, '2024-05-01T12:00:00Z');"
            "INSERT INTO account (id, source, steam_id) VALUES (3, 'steam', '76561197960265730');"
            "INSERT INTO steam_local_root (id, path) VALUES (1, '/chosen'), (2, '/other');"
            "UPDATE steam_local_config SET root_id = 1;"
            "INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) VALUES "
            "(2, 440, 'installed', 1, 'steam-web-api', 'x'), (2, 570, 'not installed', 1, 'steam-web-api', 'x'), "
            "(2, 620, 'no installation row', 1, 'steam-web-api', 'x'), "
            "(2, 730, 'outside the account', 0, 'steam-web-api', 'x'), (3, 999, 'other account', 1, 'steam-web-api', 'x');"
            "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) VALUES "
            "(2, 10, 'local, chosen root', 'steam-local', 'x'), (2, 20, 'local, other root', 'steam-local', 'x');"
            "INSERT INTO installation (account_id, app_id, installed, source, checked_at) VALUES "
            "(2, 440, 1, 'steam-local', 'x'), (2, 570, 0, 'steam-local', 'x'), (2, 730, 1, 'steam-local', 'x'), "
            "(2, 10, 1, 'steam-local', 'x'), (2, 20, 1, 'steam-local', 'x'), (3, 999, 1, 'steam-local', 'x');"
            "INSERT INTO steam_local_origin (account_id, app_id, root_id) VALUES (2, 10, 1), (2, 20, 2)");
    }

    // "opened <link>" or the error's kind.
    std::string open(std::uint32_t app_id, LinkTarget target, std::string expected = steam_id) {
        // Remembered so that only a link handed over by this very call is reported, not one left
        // over from an earlier call.
        std::size_t before = recorder_.links.size();
        auto done = launch::open_link_task(*shared_, recorder_.opener(), expected, app_id, target);
        std::string link = recorder_.links.size() > before ? recorder_.links.back() : "";
        if (done.ok()) return "opened " + link;
        // A refusal after the opener ran reads as the kind name, then " after " and the link; a
        // refusal before it is the kind name alone, as in "gameNotInstalled".
        return std::string(app::error_kind_name(done.error().kind)) + (link.empty() ? "" : " after " + link);
    }

    TempFolder folder_;
    std::shared_ptr<store::SharedStore> shared_ = std::make_shared<store::SharedStore>();
    RecordingOpener recorder_;
};

TEST_F(OpenSteamLink, EachTargetOpensItsLinkForTheGamesItMay) {
    seed_library();
    struct Case {
        std::uint32_t app_id;
        LinkTarget target;
        const char* outcome;
        const char* why;
    };
    // Visibility, not ownership, decides: 730 is outside the account yet opens, while 20 and 999
    // are hidden whatever the target. Only Run needs a confirmed installation; 4294967295 is the
    // largest u32, and 0 is refused before any lookup.
    const Case cases[] = {
        {440, LinkTarget::Run, "opened steam://run/440", "installed"},
        {440, LinkTarget::Details, "opened steam://nav/games/details/440", "details"},
        {440, LinkTarget::Store, "opened https://store.steampowered.com/app/440/", "store page"},
        {570, LinkTarget::Run, "gameNotInstalled", "installed false"},
        {570, LinkTarget::Details, "opened steam://nav/games/details/570", "details need no installation"},
        {570, LinkTarget::Store, "opened https://store.steampowered.com/app/570/", "store needs no installation"},
        {620, LinkTarget::Run, "gameNotInstalled", "installation unknown"},
        {620, LinkTarget::Details, "opened steam://nav/games/details/620", "unknown is fine for details"},
        {730, LinkTarget::Run, "opened steam://run/730", "visible though outside the account"},
        {10, LinkTarget::Run, "opened steam://run/10", "found only under the chosen root"},
        {20, LinkTarget::Run, "gameUnavailable", "found only under another root"},
        {20, LinkTarget::Details, "gameUnavailable", "not visible, whatever the target"},
        {999, LinkTarget::Store, "gameUnavailable", "another account's game"},
        {4294967295u, LinkTarget::Store, "gameUnavailable", "not in the library"},
        {0, LinkTarget::Details, "invalidAppId", "app id 0"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's reason, since several cases share an app id.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(open(c.app_id, c.target), c.outcome);
    }
}

TEST_F(OpenSteamLink, RefusalsCarryTheirMessages) {
    seed_library();
    struct Case {
        std::uint32_t app_id;
        LinkTarget target;
        ErrorKind kind;
        const char* message;
    };
    // The messages are the exact text the page shows; app 12 is not in the seeded library at all.
    const Case cases[] = {
        {0, LinkTarget::Run, ErrorKind::InvalidAppId,
         "Ce jeu n’a pas de numéro Steam valide : Trelm ne peut pas l’ouvrir."},
        {12, LinkTarget::Run, ErrorKind::GameUnavailable,
         "Ce jeu n’est pas dans la bibliothèque de ce compte. Actualisez-la, puis réessayez."},
        {570, LinkTarget::Run, ErrorKind::GameNotInstalled,
         "Trelm ne peut pas confirmer que ce jeu est installé. Actualisez la bibliothèque, puis utilisez "
         "« Ouvrir dans Steam »."},
    };
    for (const Case& c : cases) {
        auto refused = launch::open_link_task(*shared_, recorder_.opener(), steam_id, c.app_id, c.target);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
    }
    // All three refusals come before the opener, so no link was handed over.
    EXPECT_TRUE(recorder_.links.empty());
}

TEST_F(OpenSteamLink, TheAccountIsCheckedBeforeTheGame) {
    // With no account row at all the answer is steamNotConfigured, before the game is considered.
    EXPECT_EQ(open(440, LinkTarget::Run), "steamNotConfigured") << "no account";
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)");
    // The account exists but has never synchronised and has no game rows, so the game lookup
    // refuses; there is no separate not-synchronised answer.
    EXPECT_EQ(open(440, LinkTarget::Details), "gameUnavailable") << "no library yet is not notSynced";
    // An expected id that differs from the active account's is refused before the game is looked
    // up.
    EXPECT_EQ(open(440, LinkTarget::Details, "76561197960265730"), "accountChanged");
    // A trailing space is not trimmed, so the ids differ.
    EXPECT_EQ(open(440, LinkTarget::Details, std::string(steam_id) + " "), "accountChanged") << "compared as written";
    EXPECT_TRUE(recorder_.links.empty());
}

TEST_F(OpenSteamLink, AppIdZeroNeverOpensTheDatabase) {
    for (LinkTarget target : {LinkTarget::Run, LinkTarget::Details, LinkTarget::Store})
        EXPECT_EQ(open(0, target), "invalidAppId");
    // The three calls with app id 0 never took the store, so its data folder was never created.
    EXPECT_FALSE(fs::exists(folder_.path() / "data"));
    // Without a database path, any attempt to take the store fails.
    shared_->db_path.reset();
    // Still invalidAppId, which shows the app id check runs before the store is taken.
    EXPECT_EQ(open(0, LinkTarget::Run), "invalidAppId") << "not even a store failure";
    ::testing::internal::CaptureStderr();
    // A valid app id now needs the store, so the task fails as storage and writes one diagnostic
    // line to standard error.
    EXPECT_EQ(open(440, LinkTarget::Run), "storage");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "trelm : base locale : dossier de données introuvable\n");
}

TEST_F(OpenSteamLink, ASystemRefusalIsToldByTargetAndLogged) {
    seed_library();
    struct Case {
        LinkTarget target;
        OpenError refusal;
        ErrorKind kind;
        const char* message;
        const char* diagnostic;
    };
    const char* unhandled = "Aucune application n’ouvre les liens Steam sur cet ordinateur. Installez Steam, puis réessayez.";
    const char* steam_failed = "Vérifiez que Steam est installé et ouvert, puis réessayez.";
    const char* browser = "Vérifiez qu’un navigateur par défaut est configuré, puis réessayez.";
    const char* missing_line = "trelm : ouverture refusée par le système : HandlerMissing\n";
    const char* failed_line = "trelm : ouverture refusée par le système : Failed\n";
    // Run and Details go to Steam, so either refusal gives a Steam kind; Store opens a web page,
    // so both refusals give the same browser kind and message. The logged line names the system's
    // error as the enum spells it.
    const Case cases[] = {
        {LinkTarget::Run, OpenError::HandlerMissing, ErrorKind::SteamLinkUnhandled, unhandled, missing_line},
        {LinkTarget::Details, OpenError::HandlerMissing, ErrorKind::SteamLinkUnhandled, unhandled, missing_line},
        {LinkTarget::Store, OpenError::HandlerMissing, ErrorKind::BrowserOpenFailed, browser, missing_line},
        {LinkTarget::Run, OpenError::Failed, ErrorKind::SteamOpenFailed, steam_failed, failed_line},
        {LinkTarget::Details, OpenError::Failed, ErrorKind::SteamOpenFailed, steam_failed, failed_line},
        {LinkTarget::Store, OpenError::Failed, ErrorKind::BrowserOpenFailed, browser, failed_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        recorder_.refusal = c.refusal;
        ::testing::internal::CaptureStderr();
        auto refused = launch::open_link_task(*shared_, recorder_.opener(), steam_id, 440, c.target);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostic);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
        // The link was still handed over before the refusal, and it is the link
        // platform::steam_link builds for the target.
        EXPECT_EQ(recorder_.links.back(), platform::steam_link(c.target, 440));
    }
}

TEST_F(OpenSteamLink, TheLinkIsOpenedWithoutTheStoreHeld) {
    seed_library();
    // A slow hand-over to the desktop must not hold up every other user of the store.
    std::optional<bool> store_free;
    // Runs inside the task at the moment the link is handed over and records whether the store's
    // mutex was free then.
    platform::LinkOpener opener = [&](std::string_view) -> platform::OpenResult {
        // try_to_lock never waits; owns_lock tells whether the lock was taken, and it is released
        // when attempt leaves scope.
        std::unique_lock attempt(shared_->connection->mutex, std::try_to_lock);
        store_free = attempt.owns_lock();
        return Unit{};
    };
    ASSERT_TRUE(launch::open_link_task(*shared_, opener, steam_id, 440, LinkTarget::Run).ok());
    // Comparing with true also fails when the opener never ran and store_free stayed empty.
    EXPECT_EQ(store_free, true);
}

TEST(LinkTargetWord, OnlyTheThreeWords) {
    EXPECT_EQ(launch::link_target("run"), LinkTarget::Run);
    EXPECT_EQ(launch::link_target("details"), LinkTarget::Details);
    EXPECT_EQ(launch::link_target("store"), LinkTarget::Store);
    // Matching is exact: no case folding, no trimming, no prefix match, and an empty word is
    // refused.
    for (std::string_view word : {"launch", "Run", "run ", "", "rundetails", "store\n"})
        EXPECT_FALSE(launch::link_target(word)) << word;
}

// ---------------------------------------------------------------------------------------------
// Through the dispatcher, with the headless shell's opener writing links to a file

class OpenSteamLinkCommand : public OpenSteamLink {
protected:
    OpenSteamLinkCommand() {
        // The dispatcher reaches these through states_: the shared store set up by the base
        // fixture, and an opener that writes each link to log_.
        states_->manage(shared_);
        states_->manage(std::make_shared<platform::LinkOpener>(platform::log_link_opener(log_)));
    }

    app::Answer call(const std::string& args) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<app::Answer> answer;
        app::Call c;
        c.command = "open_steam_link";
        c.args = app::Json::parse(args);
        c.window = "main";
        // The resolver may run on another thread; it stores the answer under the mutex and wakes
        // the waiting test, so the locals it captures by reference stay alive until then.
        c.resolver = app::Resolver([&](app::Answer a) {
            std::lock_guard lock(mutex);
            answer = std::move(a);
            done.notify_all();
        });
        EXPECT_TRUE(dispatcher_.dispatch_command(std::move(c)));
        std::unique_lock lock(mutex);
        // The predicate covers both a wake-up before the answer is stored and an answer stored
        // before the wait begins.
        done.wait(lock, [&] { return answer.has_value(); });
        return *answer;
    }

    // The opener writes one link per line; the file does not exist until a link is written, as the
    // decoding test checks.
    fs::path log_ = folder_.path() / "liens.txt";
    std::shared_ptr<app::States> states_ = std::make_shared<app::States>();
    // Declared after states_, so states_ is already built when the dispatcher receives it.
    app::Dispatcher dispatcher_{app::build_command_table(), states_};
};

TEST_F(OpenSteamLinkCommand, OpensThroughTheRegisteredOpener) {
    seed_library();
    for (const char* target : {"run", "details", "store"}) {
        // Each successful open answers ok with a null value and writes one line to the log.
        auto answer = call(std::string(R"({"expectedSteamId":"76561197960265729","appId":440,"target":")") + target + "\"}");
        EXPECT_TRUE(answer.ok) << target;
        EXPECT_TRUE(answer.value.is_null()) << target;
    }
    auto refused = call(R"({"expectedSteamId":"76561197960265729","appId":570,"target":"run"})");
    EXPECT_FALSE(refused.ok);
    // A refusal answers with an object whose kind names the error, and nothing reaches the log.
    EXPECT_EQ(refused.value["kind"], "gameNotInstalled");
    EXPECT_EQ(read_file(log_),
              "steam://run/440\nsteam://nav/games/details/440\nhttps://store.steampowered.com/app/440/\n");
}

TEST_F(OpenSteamLinkCommand, ArgumentsAreDecodedInOrderBeforeAnyWork) {
    struct Case {
        const char* args;
        const char* refusal;
    };
    // Keys are decoded in the order expectedSteamId, appId, target, and the first bad one is
    // reported: the third case has both a bad appId and a bad target but names only appId.
    const Case cases[] = {
        {R"({"appId":440,"target":"run"})",
         "invalid args `expectedSteamId` for command `open_steam_link`: command open_steam_link missing required "
         "key expectedSteamId"},
        {R"({"expectedSteamId":null,"appId":440,"target":"run"})",
         "invalid args `expectedSteamId` for command `open_steam_link`: invalid type: null, expected a string"},
        {R"({"expectedSteamId":"76561197960265729","appId":-1,"target":"launch"})",
         "invalid args `appId` for command `open_steam_link`: invalid value: integer `-1`, expected u32"},
        {R"({"expectedSteamId":"76561197960265729","appId":440,"target":"launch"})",
         "invalid args `target` for command `open_steam_link`: unknown variant `launch`, expected one of `run`, "
         "`details`, `store`"},
        {R"({"expectedSteamId":"76561197960265729","appId":440})",
         "invalid args `target` for command `open_steam_link`: command open_steam_link missing required key target"},
        {R"({"expectedSteamId":"76561197960265729","appId":440,"target":1})",
         "invalid args `target` for command `open_steam_link`: invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        auto answer = call(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.refusal);
    }
    // No task ran, so neither the store's data folder nor the link log was created.
    EXPECT_FALSE(fs::exists(folder_.path() / "data")) << "no task touched the store";
    EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
