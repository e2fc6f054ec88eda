// Handing a link to the desktop. `LinkOpener` is the one function the link command calls; the
// real one passes the link to the desktop's handler through GIO (never through a shell), the
// headless one appends it to a file. Both accept only the three link forms Trelm builds, as a
// second guard behind the command. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/result.h"

namespace trelm::platform {

// Why the desktop did not take a link; the display text is the member's name.
enum class OpenError : std::uint8_t {
    HandlerMissing,  // nothing on this computer opens links of this scheme
    Failed,          // any other refusal, an unexpected link form included
};

std::string_view open_error_name(OpenError error);

using OpenResult = Result<Unit, OpenError>;
using LinkOpener = std::function<OpenResult(std::string_view link)>;

// The host of the store page links; a fixed setting of the program.
inline constexpr std::string_view steam_store_host = "store.steampowered.com";

enum class LinkTarget : std::uint8_t { Run, Details, Store };

// "steam://run/<id>", "steam://nav/games/details/<id>" or "https://<store host>/app/<id>/".
std::string steam_link(LinkTarget target, std::uint32_t app_id);

// True only for a link that steam_link builds for an app id other than 0.
bool is_program_link(std::string_view link);

// Hands the link to the desktop's default handler for its scheme.
LinkOpener gio_link_opener();

// Appends each accepted link as one line to `file` (created when missing), for the headless
// shell's --opener-log.
LinkOpener log_link_opener(std::filesystem::path file);

}  // namespace trelm::platform
