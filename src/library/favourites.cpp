// Favourites of the active Steam account. Each change is one guarded write: the account and its
// personal-data revision are checked again inside the immediate transaction, so a restore or an
// account switch in between leaves the favourites untouched. A favourite may name a game the
// store does not know; the game table is never read.
#include "library/library.h"

namespace trelm::library {
namespace {

using store::Connection;
using store::or_storage;

app::CommandError invalid(std::string_view message) {
    return app::CommandError{app::ErrorKind::InvalidAppId, std::string(message)};
}

constexpr store::Sql insert_favorite =
    "INSERT INTO favorite (account_id, app_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING";
constexpr store::Sql delete_favorite = "DELETE FROM favorite WHERE account_id = ?1 AND app_id = ?2";

// One statement, prepared once, run for each app id in order. The first failure ends the loop
// and the guarded write rolls everything back.
app::CommandResult<Unit> write_favorites(Connection& connection, std::int64_t account_id,
                                         const std::vector<std::uint32_t>& app_ids, bool favorite) {
    auto statement = TRY(or_storage(connection.cached(favorite ? insert_favorite : delete_favorite)));
    TRY(or_storage(statement.bind(1, account_id)));
    for (std::uint32_t app_id : app_ids) {
        TRY(or_storage(statement.bind(2, static_cast<std::int64_t>(app_id))));
        TRY(or_storage(statement.run()));
        statement.reset();
    }
    return Unit{};
}

}  // namespace

app::CommandResult<Unit> set_favorite(Connection& connection,
                                      const std::optional<std::string>& expected_steam_id,
                                      std::uint32_t app_id, bool favorite) {
    if (app_id == 0) return fail(invalid(messages::invalid_app_id));
    return store::guarded_write(connection, expected_steam_id, [&](Connection& c, std::int64_t account_id) {
        return write_favorites(c, account_id, {app_id}, favorite);
    });
}

app::CommandResult<Unit> set_favorites(Connection& connection,
                                       const std::optional<std::string>& expected_steam_id,
                                       const std::vector<std::uint32_t>& app_ids, bool favorite) {
    for (std::uint32_t app_id : app_ids)
        if (app_id == 0) return fail(invalid(messages::invalid_selection));
    return store::guarded_write(connection, expected_steam_id, [&](Connection& c, std::int64_t account_id) {
        return write_favorites(c, account_id, app_ids, favorite);
    });
}

}  // namespace trelm::library
