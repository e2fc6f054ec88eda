// `map_update_error`: every updater failure becomes one command error; the updater's own
// detail never reaches the page. Only the HTTP rows and the catch-all depend on the context.
#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

constexpr std::string_view unreadable =
    "Le serveur des mises à jour a envoyé une réponse illisible. Réessayez plus tard.";
constexpr std::string_view no_valid_document =
    "Le serveur des mises à jour ne répond pas correctement. Réessayez plus tard.";
constexpr std::string_view check_network =
    "Trelm n’a pas pu joindre le serveur des mises à jour. Vérifiez votre connexion à Internet, puis réessayez.";
constexpr std::string_view download_network =
    "Le téléchargement de la mise à jour a échoué : rien n’a été installé. Vérifiez votre connexion à "
    "Internet, puis réessayez.";
constexpr std::string_view no_target = "Aucune mise à jour n’est publiée pour ce système. Réessayez plus tard.";
constexpr std::string_view download_status =
    "Le serveur des mises à jour n’a pas fourni le fichier : rien n’a été installé. Réessayez plus tard.";
constexpr std::string_view signature_refused =
    "La mise à jour téléchargée n’a pas passé le contrôle de signature : elle a été refusée et rien n’a été "
    "installé. Réessayez plus tard.";
constexpr std::string_view not_installer =
    "Le fichier de mise à jour n’est pas un paquet Debian de Trelm : rien n’a été installé. Réessayez plus tard.";
constexpr std::string_view install_failed =
    "L’installateur n’a pas pu être lancé : rien n’a été installé. Réessayez dans un instant.";
constexpr std::string_view prepare_failed =
    "Trelm n’a pas pu préparer la mise à jour. Redémarrez Trelm, puis réessayez.";

// Builds a CommandError from the kind and an owned copy of the message text.
CommandError error(app::ErrorKind kind, std::string_view message) { return {kind, std::string(message)}; }

}  // namespace

CommandError map_update_error(UpdateFailure failure, UpdateContext context) {
    using app::ErrorKind;
    // Every case returns, so reaching the end of the switch means a value outside the listed
    // enumerators.
    switch (failure) {
        case UpdateFailure::UnreadableFeed: return error(ErrorKind::UpdateInvalid, unreadable);
        // A reply with a status other than 200 counts as a network error, not as an invalid feed.
        case UpdateFailure::NoValidDocument: return error(ErrorKind::UpdateNetwork, no_valid_document);
        case UpdateFailure::Unsupported: return error(ErrorKind::UpdateUnsupported, messages::update_unsupported);
        case UpdateFailure::Http:
            // During a check, an HTTP failure means the server could not be reached; in any other
            // context it is reported as a failed download with nothing installed.
            return error(ErrorKind::UpdateNetwork, context == UpdateContext::Check ? check_network : download_network);
        case UpdateFailure::NoTarget: return error(ErrorKind::UpdateInvalid, no_target);
        case UpdateFailure::DownloadStatus: return error(ErrorKind::UpdateNetwork, download_status);
        case UpdateFailure::Signature: return error(ErrorKind::UpdateSignature, signature_refused);
        case UpdateFailure::NotInstaller: return error(ErrorKind::UpdateInvalid, not_installer);
        case UpdateFailure::Other:
            // Other during installation means the installer could not be started; during a check
            // or a download it is reported as a preparation failure that asks for a restart.
            if (context == UpdateContext::Installation) return error(ErrorKind::UpdateInstall, install_failed);
            return error(ErrorKind::UpdateInvalid, prepare_failed);
    }
    // This is reached only for an UpdateFailure value that no case names, such as one cast from an
    // out-of-range integer.
    trelm_panic("classe d’échec de mise à jour inconnue");
}

}  // namespace trelm::app_update
