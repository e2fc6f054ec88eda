// A store with one active Steam account, its key in memory, a fake Steam and a fake clock: the
// smallest world in which a synchronisation runs end to end.
#pragma once

#include "../store/store_fixture.h"
#include "fake_steam.h"
#include "steam/steam.h"

namespace trelm::testing {

// Two distinct Steam ids; steam_a is made the active account by the constructor, while steam_b
// stands for another account that tests switch to or ask for.
inline const std::string steam_a = "76561197960265729";
inline const std::string steam_b = "76561197960265730";
inline const std::string web_key = "0123456789abcdef0123456789abcdef";

// Builds an owned-games body whose game_count is always the number of entries given; each entry is
// raw JSON text pasted as is, so a test can put malformed or duplicated members into it, e.g.
// owned({}) gives {"response":{"game_count":0,"games":[]}}.
inline std::string owned(const std::vector<std::string>& games) {
    std::string body = R"({"response":{"game_count":)" + std::to_string(games.size()) + R"(,"games":[)";
    for (std::size_t i = 0; i < games.size(); ++i) body += (i ? "," : "") + games[i];
    return body + "]}}";
}

// The name is pasted without escaping, and playtime_forever is left out entirely when forever is
// empty.
inline std::string game(std::uint32_t app_id, std::optional<std::uint32_t> forever, std::string name = "Jeu") {
    std::string text = R"({"appid":)" + std::to_string(app_id) + R"(,"name":")" + name + R"(")";
    if (forever) text += R"(,"playtime_forever":)" + std::to_string(*forever);
    return text + "}";
}

// Members are declared before the constructor runs, so the fake Steam, the clock and the in-memory
// key vault already exist when the constructor wires them into sync.
struct SyncWorld {
    OpenStore store;
    FakeSteam steam;
    // Every expected timestamp in the tests is an offset from this start, e.g. advancing 2 s gives
    // 2026-03-01T12:00:02Z.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(at("2026-03-01T12:00:00Z"));
    steam::SteamSync sync;
    account::Credentials credentials{
        std::make_shared<account::KeyVault>(platform::make_secret_store("memory"))};
    std::int64_t account_a = 0;

    // Activates steam_a and stores a session key for the same id, so a default synchronize()
    // passes the account check and has a key to send.
    SyncWorld() {
        sync.owned_games_url = steam.owned_games_url();
        sync.clock = clock;
        account_a = activate(steam_a);
        auto guard = account::lock_credentials(credentials);
        guard->session_key = account::SessionKey{steam_a, account::Secret(web_key)};
    }

    // Makes the Steam ID the one active account; answers its id.
    std::int64_t activate(const std::string& steam_id) {
        auto lock = store.take();
        auto& c = lock.connection();
        // Clearing the current active row first means the upsert below leaves exactly one active
        // account.
        MUST(c.execute_batch("UPDATE account SET active = 0 WHERE active = 1"));
        // On a Steam id already stored, the conflict clause reactivates its row instead of adding
        // a duplicate, and RETURNING yields the id in both cases.
        auto upsert = MUST(c.prepare(
            "INSERT INTO account (source, steam_id, active) VALUES ('steam', ?1, 1)\n"
            "ON CONFLICT (source, steam_id) DO UPDATE SET active = 1 RETURNING id"));
        MUST(upsert.bind(1, std::string_view(steam_id)));
        MUST(upsert.step());
        std::int64_t id = MUST(upsert.integer(0));
        MUST(upsert.run());
        return id;
    }

    app::CommandResult<Unit> synchronize(const std::string& expected = steam_a) {
        // expected is the id the caller believes active; the tests show that a mismatch with the
        // store ends in accountChanged.
        return steam::sync_task(sync, store.shared, credentials, expected);
    }

    void run_sql(store::Sql sql) {
        auto lock = store.take();
        exec(lock.connection(), sql);
    }

    // The rows of a query as text, one line per row, columns joined by '|', NULL as '-'.
    std::string rows(store::Sql sql, int columns) {
        auto lock = store.take();
        auto statement = MUST(lock.connection().prepare(sql));
        std::string out;
        while (MUST(statement.step())) {
            for (int column = 0; column < columns; ++column) {
                if (column > 0) out += '|';
                // NULL is checked first so it prints '-'; an integer read is then tried, and text
                // is read only when that read fails.
                if (statement.is_null(column)) {
                    out += '-';
                } else if (auto number = statement.integer(column); number.ok()) {
                    out += std::to_string(number.value());
                } else {
                    out += MUST(statement.text(column));
                }
            }
            out += '\n';
        }
        return out;
    }
};

}  // namespace trelm::testing
