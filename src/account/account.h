// The Steam account subsystem as other subsystems see it. So far: the one rule by which a
// Steam ID is accepted.
#pragma once

#include <string>
#include <string_view>

#include "app/command_error.h"

namespace trelm::account {

// The host of Steam profile pages, lower case, as it appears in addresses and messages.
inline constexpr std::string_view profile_host = "steamcommunity.com";

// Turns a typed or pasted SteamID64 or profile address into the 17-digit Steam ID, exactly as
// found in the input; otherwise `invalidSteamId` with the message for what was wrong.
// Touches nothing, keeps no state, safe on any thread.
app::CommandResult<std::string> validate_steam_id(std::string_view input);

}  // namespace trelm::account
