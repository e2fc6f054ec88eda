// trelm-headless: the test shell. Only this program takes options that point Trelm at fakes.
//   --endpoints FILE   JSON object of outside-service base addresses
//   --vault memory|secret-service|unavailable
//   --save-answer PATH|cancel
//   --opener-log FILE
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "app/app.h"
#include "platform/shell/headless/headless_shell.h"

namespace {

// Outside services whose base address a test may replace. Each later service adds its key.
const std::set<std::string> known_endpoints = {"steamWebApi"};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "trelm-headless : %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage : trelm-headless [--endpoints FICHIER] [--vault memory|secret-service|unavailable]\n"
                 "                       [--save-answer CHEMIN|cancel] [--opener-log FICHIER]\n");
    std::exit(2);
}

std::map<std::string, std::string> read_endpoints(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("impossible de lire " + path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto value = trelm::app::Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) usage(path + " : un objet JSON est attendu");
    std::map<std::string, std::string> endpoints;
    for (auto& [key, address] : value.items()) {
        if (!known_endpoints.count(key)) usage(path + " : adresse inconnue « " + key + " »");
        if (!address.is_string()) usage(path + " : « " + key + " » doit être un texte");
        endpoints[key] = address.get<std::string>();
    }
    return endpoints;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) usage("libsodium indisponible");
    auto platform = std::make_shared<trelm::app::PlatformServices>();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(option + " attend une valeur");
            return argv[++i];
        };
        if (option == "--endpoints") {
            platform->endpoints = read_endpoints(value());
        } else if (option == "--vault") {
            platform->vault = value();
            if (platform->vault != "memory" && platform->vault != "secret-service" &&
                platform->vault != "unavailable")
                usage("coffre inconnu : " + platform->vault);
        } else if (option == "--save-answer") {
            platform->save_answer = value();
        } else if (option == "--opener-log") {
            platform->opener_log = value();
        } else {
            usage("option inconnue : " + option);
        }
    }
    std::ios::sync_with_stdio(false);
    trelm::platform::HeadlessShell shell(std::cin, stdout);
    trelm::app::run_app(shell, std::move(platform));
}
