// --endpoints FILE (a JSON object of base addresses, by known service),
// --vault memory|secret-service|unavailable, the save dialog's answers:
// --save-answer PATH|cancel (PATH reaches the export as it is), --save-in DIR (the proposed name
// accepted in DIR) and --dialog-log FILE (one JSON line per dialog shown), --update-pubkey TEXT
// (taken as given, so a broken key can be tried) and --installer-log FILE (the recording
// installer launcher).
#include "platform/shell/test_options.h"

#include <fstream>
#include <iterator>
#include <set>

namespace trelm::platform {
namespace {

// Outside services whose base address a test may replace.
const std::set<std::string> known_endpoints = {
    "steamWebApi", "steamStore", "steamArt", "steamStoreAssets", "steamCommunityImages",
    "steamGridDb", "steamGridDbImages", "appUpdate"};

Result<std::map<std::string, std::string>, std::string> read_endpoints(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("impossible de lire " + path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto value = app::Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return fail(path + " : un objet JSON est attendu");
    std::map<std::string, std::string> endpoints;
    for (auto& [key, address] : value.items()) {
        if (!known_endpoints.count(key)) return fail(path + " : adresse inconnue « " + key + " »");
        if (!address.is_string()) return fail(path + " : « " + key + " » doit être un texte");
        endpoints[key] = address.get<std::string>();
    }
    return endpoints;
}

}  // namespace

Result<bool, std::string> take_test_option(int argc, char** argv, int& index, app::PlatformServices& platform) {
    std::string option = argv[index];
    if (option != "--endpoints" && option != "--vault" && option != "--save-answer" && option != "--save-in" &&
        option != "--dialog-log" && option != "--update-pubkey" && option != "--installer-log")
        return false;
    if (index + 1 >= argc) return fail(option + " attend une valeur");
    std::string value = argv[++index];
    if (option == "--update-pubkey") {
        platform.update_pubkey = value;
        return true;
    }
    if (option == "--installer-log") {
        platform.installer_log = value;
        return true;
    }
    if (option == "--endpoints") {
        platform.endpoints = TRY(read_endpoints(value));
        return true;
    }
    if (option == "--save-answer" || option == "--save-in") {
        if (platform.save_answer || platform.save_in) return fail("une seule réponse au dialogue d’enregistrement");
        if (option == "--save-answer") platform.save_answer = value;
        else platform.save_in = value;
        return true;
    }
    if (option == "--dialog-log") {
        platform.dialog_log = value;
        return true;
    }
    if (value != "memory" && value != "secret-service" && value != "unavailable")
        return fail("coffre inconnu : " + value);
    platform.vault = value;
    return true;
}

}  // namespace trelm::platform
