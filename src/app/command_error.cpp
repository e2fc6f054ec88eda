// Names of the error kinds and the JSON object the page receives for a failed command.
#include "app/command_error.h"

#include <array>

namespace trelm::app {
namespace {

// Indexed by the ErrorKind value, so the entries must stay in the enum's order; reordering either
// one would send another kind's name to the page.
constexpr std::array<std::string_view, error_kind_count> kind_names = {
    "invalidSteamId",
    "invalidApiKey",
    "invalidArtworkKey",
    "steamNotConfigured",
    "demoUnavailable",
    "notSynced",
    "secureStorageUnavailable",
    "apiKeyMissing",
    "steamNotFound",
    "invalidSteamDirectory",
    "steamLocalUnavailable",
    "gamesNotVisible",
    "steamKeyRejected",
    "steamIdRejected",
    "steamAccessDenied",
    "steamRateLimited",
    "steamTimeout",
    "steamNetwork",
    "steamUnavailable",
    "steamResponseInvalid",
    "syncInProgress",
    "syncSuperseded",
    "invalidBackup",
    "backupWrite",
    "accountChanged",
    "invalidCollection",
    "collectionUnavailable",
    "steamCollectionsUnavailable",
    "steamCollectionsInvalid",
    "invalidAppId",
    "gameUnavailable",
    "gameNotInstalled",
    "steamLinkUnhandled",
    "steamOpenFailed",
    "browserOpenFailed",
    "storage",
    "updateBusy",
    "updateNetwork",
    "updateInvalid",
    "updateSignature",
    "updateUnsupported",
    "updateStale",
    "updateInstall",
};

void write_error_kind(nlohmann::ordered_json& object, std::string_view name) {
    object["kind"] = std::string(name);
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
    auto index = static_cast<std::size_t>(kind);
    // A value beyond the table, such as one cast from an out-of-range number, ends the process
    // instead of reading past the array.
    if (index >= kind_names.size()) trelm_panic("type d’erreur inconnu");
    return kind_names[index];
}

nlohmann::ordered_json command_error_to_json(CommandError error) {
    // The ordered object keeps insertion order, so the page receives kind before message.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    write_error_kind(object, error_kind_name(error.kind));
    object["message"] = std::move(error.message);
    return object;
}

}  // namespace trelm::app
