// `open_steam_link`: launch a game, show it in the Steam client or open its store page. The game
// must be visible in the library of the expected account, and installed for a launch. The store
// is held for the library read alone; the link goes to the system (which may take its time)
// after the store is released, and only through the `LinkOpener` state, never a shell.
#include "launch/launch.h"

#include <cstdio>
#include <iterator>

#include "library/library.h"

namespace trelm::launch {
namespace {

using app::CommandError;
using app::ErrorKind;
using platform::LinkTarget;
using platform::OpenError;

constexpr std::string_view target_words[] = {"run", "details", "store"};

CommandError error(ErrorKind kind, std::string_view message) { return CommandError{kind, std::string(message)}; }

void refusal_diagnostic(OpenError refused) {
    std::string line = "trelm : ouverture refusée par le système : ";
    line += platform::open_error_name(refused);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<LinkTarget> link_target(std::string_view word) {
    if (word == target_words[0]) return LinkTarget::Run;
    if (word == target_words[1]) return LinkTarget::Details;
    if (word == target_words[2]) return LinkTarget::Store;
    return std::nullopt;
}

CommandError opener_error(LinkTarget target, OpenError refused) {
    if (target == LinkTarget::Store) return error(ErrorKind::BrowserOpenFailed, messages::browser_open_failed);
    if (refused == OpenError::Failed) return error(ErrorKind::SteamOpenFailed, messages::steam_open_failed);
    return error(ErrorKind::SteamLinkUnhandled, messages::steam_link_unhandled);
}

app::CommandResult<Unit> open_link_task(const store::SharedStore& store, const platform::LinkOpener& opener,
                                        const std::string& expected_steam_id, std::uint32_t app_id,
                                        LinkTarget target) {
    if (app_id == 0) return fail(error(ErrorKind::InvalidAppId, messages::invalid_app_id));

    std::optional<library::Library> snapshot;
    {
        store::StoreLock taken = TRY(store::lock_store(store));
        snapshot = TRY(library::library_snapshot(taken.connection(), expected_steam_id));
    }

    const library::LibraryGame* game = nullptr;
    if (snapshot) {
        for (const library::LibraryGame& candidate : snapshot->games) {
            if (candidate.app_id == app_id) {
                game = &candidate;
                break;
            }
        }
    }
    if (!game) return fail(error(ErrorKind::GameUnavailable, messages::game_unavailable));
    // Only a launch needs the game on this computer; the two pages open for any visible game.
    if (target == LinkTarget::Run && game->installed != true)
        return fail(error(ErrorKind::GameNotInstalled, messages::game_not_installed));

    platform::OpenResult opened = opener(platform::steam_link(target, app_id));
    if (!opened.ok()) {
        refusal_diagnostic(opened.error());
        return fail(opener_error(target, opened.error()));
    }
    return Unit{};
}

namespace {

using app::ArgReader;
using app::Call;
using app::States;

// One of the three words; anything else is refused as the shell refuses a bad argument.
app::Decoded<LinkTarget> decode_target(const Call& call, const ArgReader& args) {
    constexpr std::string_view key = "target";
    std::string word = TRY(args.text(key));
    if (auto target = link_target(word)) return *target;
    std::string text = "invalid args `" + std::string(key) + "` for command `" + call.command +
                       "`: unknown variant `" + word + "`, expected one of ";
    for (std::size_t i = 0; i < std::size(target_words); ++i) {
        if (i > 0) text += ", ";
        text += "`" + std::string(target_words[i]) + "`";
    }
    return fail(app::DecodeError{std::move(text)});
}

void open_steam_link_command(Call& call, const States& states) {
    auto store = states.require<store::SharedStore>();
    auto opener = states.require<platform::LinkOpener>();
    ArgReader args(call.command, call.args);
    DECODE(expected_steam_id, args.text("expectedSteamId"));
    DECODE(app_id, args.app_id("appId"));
    DECODE(target, decode_target(call, args));
    auto opened = open_link_task(*store, *opener, expected_steam_id, app_id, target);
    if (!opened.ok()) return call.resolver.answer(fail(std::move(opened).error()));
    call.resolver.resolve(app::Json(nullptr));
}

}  // namespace

void register_launch_commands(app::CommandTable& table) {
    table.add("open_steam_link", app::CommandMode::Task, open_steam_link_command);
}

}  // namespace trelm::launch
