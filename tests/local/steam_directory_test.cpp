// The chosen Steam folder and the local status: which folders are accepted and stored as what,
// when the choice generation moves, what a real change forgets, the lock that keeps a change
// out of a synchronisation, and the four states the page reads back.
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "local/local.h"
#include "steam/steam.h"
#include "store/store.h"
#include "test_folders.h"

namespace {

using namespace trelm;
using app::ErrorKind;
using trelm::testing::make_steam_folder;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;

// Two consecutive Steam IDs, one for the active account and one for an inactive one in the status
// tests.
constexpr const char* steam_id = "76561197960265729";
constexpr const char* other_steam_id = "76561197960265730";
// The one message every refused folder gets, both from the task and through the dispatcher as
// JSON.
constexpr std::string_view invalid_message =
    "Ce dossier ne convient pas. Choisissez le dossier principal de Steam, celui qui contient steamapps et "
    "son fichier de bibliothèques.";

// Runs a batch of statements and reports the SQL with the store's error text when it fails.
void exec(store::Connection& connection, store::Sql sql) {
    auto done = connection.execute_batch(sql);
    ASSERT_TRUE(done.ok()) << sql.text() << " : " << done.error().text;
}

// One reading of the settings row: an empty path means automatic detection, and the generation
// counts real changes of choice.
struct Choice {
    std::optional<std::string> path;
    std::int64_t generation = 0;
    bool operator==(const Choice&) const = default;
};

// Lets a failed comparison print a choice as "path #generation", for example "(auto) #2".
std::ostream& operator<<(std::ostream& out, const Choice& choice) {
    return out << (choice.path ? *choice.path : "(auto)") << " #" << choice.generation;
}

// Each test gets a fresh temporary home with its store file under data/trelm.db, and one store
// state and one synchronisation state shared by every call the test makes.
class SteamDirectory : public ::testing::Test {
protected:
    SteamDirectory() { shared_->db_path = home_.path() / "data" / "trelm.db"; }

    // The same task the command runs, given the fixture's store and synchronisation state; nullopt
    // asks for automatic detection.
    app::CommandResult<Unit> choose(std::optional<std::string> directory) {
        return local::set_steam_directory_task(*shared_, *sync_, directory);
    }

    // Reads path and generation from the first settings row, taking the store lock for the time of
    // the read.
    Choice stored() {
        auto taken = MUST(store::lock_store(*shared_));
        auto query = MUST(taken.connection().prepare("SELECT path, choice_generation FROM steam_local_config"));
        EXPECT_TRUE(MUST(query.step()));
        return {MUST(query.optional_text(0)), MUST(query.integer(1))};
    }

    // Applies a batch under the store lock, so test data goes through the same connection the task
    // uses.
    void run(store::Sql sql) {
        auto taken = MUST(store::lock_store(*shared_));
        exec(taken.connection(), sql);
    }

    // Collects the first column of every row as text, NULL written as "NULL", so nullable columns
    // compare as plain strings.
    std::vector<std::string> texts(store::Sql sql) {
        auto taken = MUST(store::lock_store(*shared_));
        auto query = MUST(taken.connection().prepare(sql));
        std::vector<std::string> out;
        while (MUST(query.step())) out.push_back(query.is_null(0) ? "NULL" : MUST(query.text(0)));
        return out;
    }

    // Builds a usable Steam folder under the test home and returns the path as given, which is the
    // form the store keeps.
    std::string steam_folder(std::string_view name) {
        fs::path root = home_.path() / name;
        make_steam_folder(root);
        return root.string();
    }

    TempFolder home_;
    std::shared_ptr<store::SharedStore> shared_ = std::make_shared<store::SharedStore>();
    std::shared_ptr<steam::SteamSync> sync_ = std::make_shared<steam::SteamSync>();
};

TEST_F(SteamDirectory, AFolderAndALinkToItAreStoredAsTheFinalPath) {
    const std::string real = steam_folder("Steam");
    fs::create_directories(home_.path() / ".steam");
    fs::create_directory_symlink(real, home_.path() / ".steam" / "steam");

    // Through the link the stored path is the real folder; choosing automatic then the same folder
    // again is two real changes, generation 2 then 3.
    ASSERT_TRUE(choose(home_ / ".steam/steam").ok());
    EXPECT_EQ(stored(), (Choice{real, 1}));
    ASSERT_TRUE(choose(std::nullopt).ok());
    EXPECT_EQ(stored(), (Choice{std::nullopt, 2}));
    ASSERT_TRUE(choose(real).ok());
    EXPECT_EQ(stored(), (Choice{real, 3}));
}

TEST_F(SteamDirectory, AnotherSpellingOfTheStoredFolderChangesNothing) {
    const std::string real = steam_folder("Steam");
    // The "/elsewhere/../Steam" spelling passes through this folder, so it has to exist for that
    // path to resolve.
    fs::create_directory(home_.path() / "elsewhere");
    fs::create_directory_symlink(real, home_.path() / "lien");
    ASSERT_TRUE(choose(real).ok());
    // An active account whose status is complete: a change that counted would turn it to partial,
    // so it stays a witness that nothing moved.
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
        "INSERT INTO steam_local_status VALUES (2, 'complete', '2024-05-01T12:00:00Z')");
    // Trailing, doubled and dot segments, a step out through "..", and the link with or without a
    // slash all resolve to the stored folder.
    const char* spellings[] = {"/Steam/", "//Steam", "/./Steam", "/elsewhere/../Steam", "/lien", "/lien/", "/Steam//."};
    for (const char* tail : spellings) {
        SCOPED_TRACE(tail);
        ASSERT_TRUE(choose(home_.path().string() + tail).ok());
        EXPECT_EQ(stored(), (Choice{real, 1}));
    }
    EXPECT_EQ(texts("SELECT status FROM steam_local_status"), std::vector<std::string>{"complete"});
    ASSERT_TRUE(choose(std::nullopt).ok());
    // The second automatic choice matches the stored one, so only the first raises the generation.
    ASSERT_TRUE(choose(std::nullopt).ok());
    EXPECT_EQ(stored(), (Choice{std::nullopt, 2})) << "automatic twice moves once";
}

TEST_F(SteamDirectory, FolderAThenBThenARaisesTheGenerationThreeTimes) {
    const std::string a = steam_folder("A");
    const std::string b = steam_folder("B");
    // Coming back to an earlier folder is still a change from the stored one, so A, B, A gives
    // generations 1, 2, 3.
    for (const std::string& folder : {a, b, a}) ASSERT_TRUE(choose(folder).ok());
    EXPECT_EQ(stored(), (Choice{a, 3}));
}

TEST_F(SteamDirectory, UnusableFoldersAreRefusedAndChangeNothing) {
    const std::string kept = steam_folder("Kept");
    ASSERT_TRUE(choose(kept).ok());

    const fs::path root = home_.path();
    // Each folder built below fails exactly one of the checks the cases name, beside a Steam
    // folder that passes them all.
    fs::create_directories(root / "empty");
    fs::create_directories(root / "no-list" / "steamapps");
    write_file(root / "a-file", "not a folder");
    make_steam_folder(root / "real-steamapps");
    fs::create_directories(root / "linked-steamapps");
    fs::create_directory_symlink(root / "real-steamapps" / "steamapps", root / "linked-steamapps" / "steamapps");
    fs::create_directories(root / "linked-list" / "steamapps");
    fs::create_symlink(root / "real-steamapps" / "steamapps" / "libraryfolders.vdf",
                       root / "linked-list" / "steamapps" / "libraryfolders.vdf");
    write_file(root / "bad-list" / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\"\n{\n");
    write_file(root / "steamapps-file" / "steamapps", "");
    fs::create_directories(root / "fifo-list" / "steamapps");
    // A named pipe in place of the library list, so a list that is not a plain file is tested too.
    ASSERT_EQ(::mkfifo((root / "fifo-list" / "steamapps" / "libraryfolders.vdf").c_str(), 0600), 0);
    {
        // One byte over the limit, the rest of a valid list padded with spaces.
        std::string list = trelm::testing::library_list(root.string());
        // Pads the list to exactly local::library_list_limit + 1 bytes.
        list.append(local::library_list_limit + 1 - list.size(), ' ');
        write_file(root / "huge-list" / "steamapps" / "libraryfolders.vdf", list);
    }
    fs::create_directory_symlink(root / "a-file", root / "link-to-file");
    // A usable Steam folder whose name is not UTF-8: its path could not be stored as text.
    write_file(root / "caf\xE9" / "steamapps" / "libraryfolders.vdf", trelm::testing::library_list("/elsewhere"));
    // The folder itself passes the probe, so its refusal below can come only from a name that
    // cannot be stored as text.
    ASSERT_TRUE(local::probe_steam_root((root / "caf\xE9").string()));

    struct Case {
        std::string directory;
        const char* why;
    };
    // An empty text is refused like any unusable folder and is not read as automatic, which only
    // nullopt means; the last case is one byte over local::candidate_path_limit.
    const Case cases[] = {
        {root / "empty", "a folder without steamapps"},
        {root / "no-list", "steamapps without its library list"},
        {root / "a-file", "a file"},
        {root / "link-to-file", "a link to a file"},
        {root / "linked-steamapps", "steamapps is a link"},
        {root / "linked-list", "the library list is a link"},
        {root / "bad-list", "a library list that does not parse"},
        {root / "huge-list", "a library list over 16 MiB"},
        {root / "fifo-list", "a FIFO named like the library list"},
        {root / "steamapps-file", "steamapps is a file"},
        {root / "missing", "nothing there"},
        {root / "caf\xE9", "a name that is not UTF-8"},
        {"Kept", "a relative path"},
        {"./Kept", "a relative path with a dot"},
        {"", "an empty text is no folder, not automatic"},
        {kept + std::string(1, '\0'), "a NUL character"},
        {"/" + std::string(local::candidate_path_limit, 'a'), "32,769 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto refused = choose(c.directory);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidSteamDirectory);
        EXPECT_EQ(refused.error().message, invalid_message);
        // After each refusal the stored choice is still Kept at generation 1: nothing was written.
        EXPECT_EQ(stored(), (Choice{kept, 1}));
    }
}

TEST_F(SteamDirectory, ARealChangeForgetsWhatCameFromTheFormerFolder) {
    const std::string a = steam_folder("A");
    const std::string b = steam_folder("B");
    ASSERT_TRUE(choose(a).ok());
    // Two accounts with their roots, libraries, origins and statuses, the settings tied to root 1,
    // so the change below has rows to forget in every table.
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
        "INSERT INTO account (id, source, steam_id) VALUES (3, 'steam', '76561197960265730');"
        "INSERT INTO steam_local_root (id, path, identity) VALUES (1, 'A', 'root-a'), (2, 'B', 'root-b');"
        "INSERT INTO steam_local_library (id, root_id, path, identity) VALUES (1, 1, 'A', 'lib-a'), (2, 2, 'B', 'lib-b');"
        "INSERT INTO steam_local_origin (account_id, app_id, root_id, library_id) VALUES (2, 440, 1, 1), (3, 570, 2, 2);"
        "INSERT INTO steam_local_status VALUES (2, 'complete', '2024-05-01T12:00:00Z'), (3, 'notFound', '2024-04-01T08:00:00Z');"
        "UPDATE steam_local_config SET root_id = 1");
    // One text per row across the five tables in a fixed order; quote() makes a NULL identity read
    // "NULL" and a text read with quotes, so a cleared value shows plainly.
    const auto picture = [&] {
        std::vector<std::string> rows;
        for (store::Sql sql : {
                 store::Sql("SELECT quote(root_id) FROM steam_local_config"),
                 store::Sql("SELECT id || ':' || quote(identity) FROM steam_local_root ORDER BY id"),
                 store::Sql("SELECT id || ':' || root_id || ':' || quote(identity) FROM steam_local_library ORDER BY id"),
                 store::Sql("SELECT app_id || ':' || root_id || ':' || quote(library_id) FROM steam_local_origin ORDER BY app_id"),
                 store::Sql("SELECT account_id || ':' || status || ':' || checked_at FROM steam_local_status ORDER BY account_id")}) {
            for (std::string& row : texts(sql)) rows.push_back(std::move(row));
        }
        return rows;
    };
    const std::vector<std::string> before = {
        "1", "1:'root-a'", "2:'root-b'", "1:1:'lib-a'", "2:2:'lib-b'", "440:1:1", "570:2:2",
        "2:complete:2024-05-01T12:00:00Z", "3:notFound:2024-04-01T08:00:00Z"};
    ASSERT_EQ(picture(), before);

    // A trailing slash resolves to A itself, so nothing is cleared and the generation stays at 1.
    ASSERT_TRUE(choose(a + "/").ok());
    EXPECT_EQ(picture(), before) << "the same folder again keeps everything";
    EXPECT_EQ(stored(), (Choice{a, 1}));

    // A real change, generation 2: the settings lose their root, roots and libraries their
    // identity, origins their library but not their root, and both statuses, notFound included,
    // turn to partial with their former times.
    ASSERT_TRUE(choose(b).ok());
    EXPECT_EQ(stored(), (Choice{b, 2}));
    // Rows stay; what tied them to a folder goes, and no account's status is confirmed any more.
    EXPECT_EQ(picture(), (std::vector<std::string>{
                             "NULL", "1:NULL", "2:NULL", "1:1:NULL", "2:2:NULL", "440:1:NULL", "570:2:NULL",
                             "2:partial:2024-05-01T12:00:00Z", "3:partial:2024-04-01T08:00:00Z"}));
}

TEST_F(SteamDirectory, RefusesWhileTheSynchronisationLockIsHeld) {
    const std::string kept = steam_folder("Kept");
    const std::string other = steam_folder("Other");
    ASSERT_TRUE(choose(kept).ok());
    // A std::mutex may not be tried by the thread that holds it: another thread plays the
    // synchronisation and holds the lock until told to let go.
    std::promise<void> held, release;
    // The thread takes the synchronisation lock before it signals held, so the main thread tries
    // the change only while the lock is surely taken.
    std::thread synchronisation([&] {
        std::lock_guard guard(sync_->sync_lock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // Both a folder and automatic detection are refused while the lock is held.
    for (std::optional<std::string> directory : {std::optional<std::string>(other), std::optional<std::string>()}) {
        auto busy = choose(directory);
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().kind, ErrorKind::SyncInProgress);
        EXPECT_EQ(busy.error().message, "Une mise à jour est déjà en cours.");
    }
    // Released and joined before reading the store, so the calls after it meet a free lock.
    release.set_value();
    synchronisation.join();
    EXPECT_EQ(stored(), (Choice{kept, 1}));
    ASSERT_TRUE(choose(other).ok()) << "the lock is free again";
    EXPECT_EQ(stored(), (Choice{other, 2}));
}

TEST_F(SteamDirectory, AMissingSettingsRowIsAStoreFailureAndWritesNothing) {
    const std::string a = steam_folder("A");
    // The status row is a witness: it stays complete, and with the settings row deleted the task
    // has no row to update.
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
        "INSERT INTO steam_local_status VALUES (2, 'complete', '2024-05-01T12:00:00Z');"
        "DELETE FROM steam_local_config");
    ::testing::internal::CaptureStderr();
    auto refused = choose(a);
    std::string diagnostic = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Storage);
    // The diagnostic goes to standard error and starts with this prefix; the rest holds the
    // store's own wording.
    EXPECT_EQ(diagnostic.rfind("trelm : base locale : ", 0), 0u) << diagnostic;
    EXPECT_EQ(texts("SELECT status FROM steam_local_status"), std::vector<std::string>{"complete"});
    auto taken = MUST(store::lock_store(*shared_));
    // No transaction is left open on the shared connection after the failure.
    EXPECT_FALSE(taken.connection().in_transaction());
}

TEST_F(SteamDirectory, NoDataFolderIsAStoreFailureAfterTheFolderTest) {
    const std::string a = steam_folder("A");
    // With no database path the store has no data folder, and the exact diagnostic below is
    // expected.
    shared_->db_path.reset();
    ::testing::internal::CaptureStderr();
    auto refused = choose(a);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "trelm : base locale : dossier de données introuvable\n");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Storage);
    // The folder is tested first, without the store: an unusable one is refused as such.
    auto unusable = choose(home_ / "missing");
    ASSERT_FALSE(unusable.ok());
    EXPECT_EQ(unusable.error().kind, ErrorKind::InvalidSteamDirectory);
}

// ---------------------------------------------------------------------------------------------
// Local status

class LocalStatus : public SteamDirectory {
protected:
    // Renders an answer as "kind: message" on failure, or as "manual|auto state checkedAt" with
    // "-" for each absent value.
    std::string status(std::optional<std::string> expected) {
        auto answer = local::local_steam_status(*shared_, expected);
        if (!answer.ok()) return std::string(app::error_kind_name(answer.error().kind)) + ": " + answer.error().message;
        const auto& s = answer.value();
        return std::string(s.manual ? "manual" : "auto") + " " + s.state.value_or("-") + " " +
               s.checked_at.value_or("-");
    }
};

TEST_F(LocalStatus, AnswersTheStoredStateForTheExpectedAccount) {
    const std::string changed = "accountChanged: Le compte a changé. Réessayez pour le compte actuel.";
    const std::string not_configured =
        "steamNotConfigured: Aucun compte Steam n’est connecté. Connectez-en un pour voir vos jeux.";
    // Without an expected account the store is not asked for a state: only the manual flag comes
    // back.
    EXPECT_EQ(status(std::nullopt), "auto - -") << "no account looked at";
    EXPECT_EQ(status(steam_id), not_configured) << "no account at all";
    // An ID that does not read as a Steam ID is answered as a changed account, not as an invalid
    // ID.
    EXPECT_EQ(status("not a steam id"), changed) << "never invalidSteamId";
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
        "INSERT INTO account (id, source, steam_id) VALUES (3, 'steam', '76561197960265730')");
    EXPECT_EQ(status(steam_id), "auto - -") << "never scanned";
    EXPECT_EQ(status(other_steam_id), changed) << "another account is active";
    // A trailing space still matches the active account, since the ID goes through the Steam ID
    // parser before the comparison.
    EXPECT_EQ(status(std::string(steam_id) + " "), "auto - -") << "read as the Steam ID parser reads it";
    EXPECT_EQ(status("garbage"), changed);

    struct Case {
        const char* state;
        const char* checked_at;
    };
    const Case states[] = {{"complete", "2024-05-01T12:00:00Z"},
                           {"partial", "2024-05-02T12:00:00Z"},
                           {"notFound", "2024-05-03T12:00:00Z"},
                           {"unavailable", "2024-05-04T12:00:00Z"}};
    for (const Case& c : states) {
        SCOPED_TRACE(c.state);
        auto taken = MUST(store::lock_store(*shared_));
        // Replaces account 2's row with each state in turn through a prepared statement.
        auto write = MUST(taken.connection().prepare("INSERT OR REPLACE INTO steam_local_status VALUES (2, ?1, ?2)"));
        ASSERT_TRUE(write.bind(1, std::string_view(c.state)).ok());
        ASSERT_TRUE(write.bind(2, std::string_view(c.checked_at)).ok());
        ASSERT_TRUE(write.run().ok());
        // The statement is dropped and the lock released before status() takes the store lock
        // again.
        write = store::Statement();
        taken.release();
        EXPECT_EQ(status(steam_id), std::string("auto ") + c.state + " " + c.checked_at);
        // Even with a stored row, no expected account gives no state and no time.
        EXPECT_EQ(status(std::nullopt), "auto - -") << "only manual without an expected account";
    }
    // A row for account 3 does not change the answer for account 2.
    run("INSERT INTO steam_local_status VALUES (3, 'complete', '2024-01-01T00:00:00Z')");
    EXPECT_EQ(status(steam_id), "auto unavailable 2024-05-04T12:00:00Z") << "this account's row only";

    // With no active account the expected account is answered as not configured, though its row is
    // still stored.
    run("UPDATE account SET active = 0");
    EXPECT_EQ(status(steam_id), not_configured);
}

TEST_F(LocalStatus, AfterAChangeTheStateIsPartialWithTheFormerCheckTime) {
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
        "INSERT INTO steam_local_status VALUES (2, 'complete', '2024-05-01T12:00:00Z')");
    ASSERT_TRUE(choose(steam_folder("Steam")).ok());
    // The change turned complete into partial and kept the former check time, and the manual flag
    // follows the stored choice.
    EXPECT_EQ(status(steam_id), "manual partial 2024-05-01T12:00:00Z");
    EXPECT_EQ(status(std::nullopt), "manual - -");
    ASSERT_TRUE(choose(std::nullopt).ok());
    EXPECT_EQ(status(steam_id), "auto partial 2024-05-01T12:00:00Z");
}

// ---------------------------------------------------------------------------------------------
// Through the dispatcher

class LocalCommands : public SteamDirectory {
protected:
    // Registers the fixture's store and synchronisation state, so the dispatched commands work on
    // the same data the helpers read.
    LocalCommands() {
        states_->manage(shared_);
        states_->manage(sync_);
    }

    // The answer and whether it had come before dispatch_command returned.
    std::pair<app::Answer, bool> call(const char* name, const char* args) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<app::Answer> answer;
        app::Call c;
        c.command = name;
        c.args = app::Json::parse(args);
        c.window = "main";
        // The resolver may run on another thread: it stores the answer under the mutex and wakes
        // the waiter.
        c.resolver = app::Resolver([&](app::Answer a) {
            std::lock_guard lock(mutex);
            answer = std::move(a);
            done.notify_all();
        });
        EXPECT_TRUE(dispatcher_.dispatch_command(std::move(c)));
        std::unique_lock lock(mutex);
        // Read before waiting: true only if the command answered within dispatch_command itself.
        bool at_once = answer.has_value();
        done.wait(lock, [&] { return answer.has_value(); });
        return {*answer, at_once};
    }

    std::shared_ptr<app::States> states_ = std::make_shared<app::States>();
    // Declared after states_, so states_ is built first when the dispatcher receives it.
    app::Dispatcher dispatcher_{app::build_command_table(), states_};
};

// The status command answers within the call, and its JSON keeps the order manual, state,
// checkedAt; a null or missing expectedSteamId gives the empty answer.
TEST_F(LocalCommands, StatusIsAnsweredAtOnceWithItsKeysInOrder) {
    run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
        "INSERT INTO steam_local_status VALUES (2, 'notFound', '2024-05-01T12:00:00Z')");
    auto [answer, at_once] = call("get_local_steam_status", R"({"expectedSteamId":"76561197960265729"})");
    EXPECT_TRUE(at_once);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(app::json_text(answer.value), R"({"manual":false,"state":"notFound","checkedAt":"2024-05-01T12:00:00Z"})");
    auto [none, none_at_once] = call("get_local_steam_status", R"({"expectedSteamId":null})");
    EXPECT_TRUE(none_at_once);
    EXPECT_EQ(app::json_text(none.value), R"({"manual":false,"state":null,"checkedAt":null})");
    auto [missing, missing_at_once] = call("get_local_steam_status", "{}");
    EXPECT_EQ(app::json_text(missing.value), R"({"manual":false,"state":null,"checkedAt":null})");
    auto [wrong, wrong_at_once] = call("get_local_steam_status", R"({"expectedSteamId":5})");
    EXPECT_FALSE(wrong.ok);
    // A wrongly typed argument is refused with this exact text, naming the argument and the
    // command.
    EXPECT_EQ(wrong.value, "invalid args `expectedSteamId` for command `get_local_steam_status`: invalid type: "
                           "integer `5`, expected a string");
}

TEST_F(LocalCommands, DirectoryChangeAnswersNullOrItsError) {
    const std::string real = steam_folder("Steam");
    // A successful change answers null and is stored just as through the task.
    auto [chosen, chosen_at_once] = call("set_local_steam_directory", ("{\"directory\":\"" + real + "\"}").c_str());
    EXPECT_TRUE(chosen.ok);
    EXPECT_TRUE(chosen.value.is_null());
    EXPECT_EQ(stored(), (Choice{real, 1}));
    auto [refused, refused_at_once] = call("set_local_steam_directory", R"({"directory":"relative/Steam"})");
    EXPECT_FALSE(refused.ok);
    // A refusal becomes a JSON object holding the kind name and the message.
    EXPECT_EQ(app::json_text(refused.value), "{\"kind\":\"invalidSteamDirectory\",\"message\":\"" +
                                                 std::string(invalid_message) + "\"}");
    auto [automatic, automatic_at_once] = call("set_local_steam_directory", R"({"directory":null})");
    EXPECT_TRUE(automatic.ok);
    EXPECT_EQ(stored(), (Choice{std::nullopt, 2}));
    auto [wrong, wrong_at_once] = call("set_local_steam_directory", R"({"directory":["/x"]})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, "invalid args `directory` for command `set_local_steam_directory`: invalid type: "
                           "sequence, expected a string");
    // An argument of the wrong type is refused before the task runs, so the automatic choice at
    // generation 2 stays.
    EXPECT_EQ(stored(), (Choice{std::nullopt, 2}));
}

}  // namespace
