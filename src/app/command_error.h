// The one failure value of every command: a kind the page reacts to by name and a French
// sentence shown as it is. It crosses to the page as {"kind", "message"}, in that order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/result.h"

namespace trelm::app {

enum class ErrorKind : std::uint8_t {
    InvalidSteamId,
    InvalidApiKey,
    InvalidArtworkKey,
    SteamNotConfigured,
    DemoUnavailable,
    NotSynced,
    SecureStorageUnavailable,
    ApiKeyMissing,
    SteamNotFound,
    InvalidSteamDirectory,
    SteamLocalUnavailable,
    GamesNotVisible,
    SteamKeyRejected,
    SteamIdRejected,
    SteamAccessDenied,
    SteamRateLimited,
    SteamTimeout,
    SteamNetwork,
    SteamUnavailable,
    SteamResponseInvalid,
    SyncInProgress,
    SyncSuperseded,
    InvalidBackup,
    BackupWrite,
    AccountChanged,
    InvalidCollection,
    CollectionUnavailable,
    SteamCollectionsUnavailable,
    SteamCollectionsInvalid,
    InvalidAppId,
    GameUnavailable,
    GameNotInstalled,
    SteamLinkUnhandled,
    SteamOpenFailed,
    BrowserOpenFailed,
    Storage,
    UpdateBusy,
    UpdateNetwork,
    UpdateInvalid,
    UpdateSignature,
    UpdateUnsupported,
    UpdateStale,
    UpdateInstall,
};

inline constexpr int error_kind_count = 43;

// The name written under "kind": camelCase, as the page matches it.
std::string_view error_kind_name(ErrorKind kind);

struct CommandError {
    ErrorKind kind;
    std::string message;
};

template <typename T>
using CommandResult = Result<T, CommandError>;

// Messages that go with a kind wherever it is raised.
namespace messages {
inline constexpr std::string_view steam_not_configured =
    "Aucun compte Steam n’est connecté. Connectez-en un pour voir vos jeux.";
inline constexpr std::string_view demo_unavailable =
    "Le mode démo n’est disponible qu’en développement.";
inline constexpr std::string_view account_changed =
    "Le compte a changé. Réessayez pour le compte actuel.";
inline constexpr std::string_view storage =
    "Trelm n’arrive pas à lire ou à enregistrer ses données locales. Réessayez dans un instant ; "
    "si le problème continue, redémarrez Trelm.";
inline constexpr std::string_view storage_newer =
    "Ces données locales viennent d’une version plus récente de Trelm. Mettez Trelm à jour pour "
    "les ouvrir.";
inline constexpr std::string_view update_busy =
    "Une recherche ou une installation de mise à jour est déjà en cours. Attendez qu’elle se "
    "termine.";
inline constexpr std::string_view sync_in_progress = "Une mise à jour est déjà en cours.";
}  // namespace messages

// Consumes the error: exactly two entries, "kind" then "message".
nlohmann::ordered_json command_error_to_json(CommandError error);

}  // namespace trelm::app
