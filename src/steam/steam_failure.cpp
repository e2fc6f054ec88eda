// The eleven failures of a Steam Web API request and the error the person sees for each.
#include "steam/steam.h"

namespace trelm::steam {
namespace {

// One row per SteamFailure: the ErrorKind and the French message shown for it.
struct FailureRow {
    app::ErrorKind kind;
    std::string_view message;
};

// Indexed by the enum's underlying value, so the rows must stay in SteamFailure's order. For
// example, Timeout is the fifth enumerator (index 4) and picks the SteamTimeout row.
constexpr FailureRow failure_rows[] = {
    {app::ErrorKind::SteamKeyRejected, "Steam a refusé la clé Web API. Vérifiez-la dans les réglages."},
    {app::ErrorKind::SteamIdRejected,
     "Steam a refusé l’identifiant du compte. Vérifiez le compte dans les réglages."},
    {app::ErrorKind::SteamAccessDenied,
     "Steam a refusé l’accès aux jeux de ce compte. Vérifiez le compte et ses paramètres de visibilité."},
    {app::ErrorKind::SteamRateLimited, "Steam limite les demandes pour le moment. Réessayez plus tard."},
    {app::ErrorKind::SteamTimeout, "Steam met trop de temps à répondre. Réessayez."},
    {app::ErrorKind::SteamNetwork, "Trelm n’a pas pu joindre Steam. Vérifiez votre connexion, puis réessayez."},
    {app::ErrorKind::SteamUnavailable, "Le service Steam est momentanément indisponible. Réessayez plus tard."},
    {app::ErrorKind::SteamResponseInvalid,
     "La réponse de Steam est incomplète ou inattendue. Réessayez plus tard."},
    {app::ErrorKind::GamesNotVisible,
     "Steam n’a fourni aucun jeu : la bibliothèque peut être vide ou inaccessible."},
    {app::ErrorKind::ApiKeyMissing, "La clé Web API est absente. Saisissez-la de nouveau dans les réglages."},
    {app::ErrorKind::SecureStorageUnavailable,
     "Le coffre sécurisé du système n’est pas disponible. Réessayez, ou remplacez la clé dans les réglages."},
};

// Stops the build when the row count and the enumerator count differ, for example after adding a
// failure without its row. It cannot detect two rows that are swapped.
static_assert(std::size(failure_rows) == static_cast<std::size_t>(SteamFailure::SecureStorageUnavailable) + 1);

}  // namespace

// A plain table lookup; it expects failure to be one of the declared enumerators.
app::ErrorKind steam_failure_kind(SteamFailure failure) {
    return failure_rows[static_cast<std::size_t>(failure)].kind;
}

app::CommandError steam_failure_to_error(SteamFailure failure) {
    const FailureRow& row = failure_rows[static_cast<std::size_t>(failure)];
    // Copies the message into an owned string carried by the error.
    return app::CommandError{row.kind, std::string(row.message)};
}

}  // namespace trelm::steam
