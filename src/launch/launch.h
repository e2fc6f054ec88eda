// Opening a game or its Steam page: `open_steam_link` checks the game against the library of the
// expected account, builds one of the three links and hands it to the `LinkOpener` state. The
// store is held only for the library read; the link is opened after it is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.h"
#include "app/dispatcher.h"
#include "platform/opener/opener.h"
#include "store/store.h"

namespace trelm::launch {

namespace messages {
inline constexpr std::string_view invalid_app_id =
    "Ce jeu n’a pas de numéro Steam valide : Trelm ne peut pas l’ouvrir.";
inline constexpr std::string_view game_unavailable =
    "Ce jeu n’est pas dans la bibliothèque de ce compte. Actualisez-la, puis réessayez.";
inline constexpr std::string_view game_not_installed =
    "Trelm ne peut pas confirmer que ce jeu est installé. Actualisez la bibliothèque, puis utilisez "
    "« Ouvrir dans Steam ».";
inline constexpr std::string_view browser_open_failed =
    "Vérifiez qu’un navigateur par défaut est configuré, puis réessayez.";
inline constexpr std::string_view steam_open_failed =
    "Vérifiez que Steam est installé et ouvert, puis réessayez.";
inline constexpr std::string_view steam_link_unhandled =
    "Aucune application n’ouvre les liens Steam sur cet ordinateur. Installez Steam, puis réessayez.";
}  // namespace messages

// The `target` argument's words, in order: run, details, store.
std::optional<platform::LinkTarget> link_target(std::string_view word);

// What the page is told when the system refused a link.
app::CommandError opener_error(platform::LinkTarget target, platform::OpenError error);

// The checks, then the opening. Takes the store (waiting for it) for the library read only; a
// refusal by the system also writes its diagnostic line.
app::CommandResult<Unit> open_link_task(const store::SharedStore& store, const platform::LinkOpener& opener,
                                        const std::string& expected_steam_id, std::uint32_t app_id,
                                        platform::LinkTarget target);

void register_launch_commands(app::CommandTable& table);

}  // namespace trelm::launch
