// The origin the program's own page is served from. Everything the shell trusts (navigation,
// script messages, channel deliveries) is checked against this one prefix.
#pragma once

#include <string_view>

namespace trelm::platform {

inline constexpr const char* app_scheme = "trelm";
inline constexpr const char* app_start_address = "trelm://localhost/";
// The slash ends the authority, so neither a port nor a user part can hide behind "localhost".
inline constexpr std::string_view app_origin_prefix = "trelm://localhost/";

inline bool on_app_origin(const char* uri) {
    return uri != nullptr && std::string_view(uri).substr(0, app_origin_prefix.size()) == app_origin_prefix;
}

}  // namespace trelm::platform
