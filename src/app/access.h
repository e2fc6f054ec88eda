// The command access list, checked by the shell before the dispatcher sees a call. It opens
// exactly the 51 commands, each to the window "main" only and only for the program's own page.
#pragma once

#include <string>
#include <string_view>

namespace trelm::app {

struct Caller {
    std::string_view window;  // label of the calling window
    bool local;               // the page was served from the embedded files
};

bool command_allowed(std::string_view command, const Caller& caller);

// What a refused call receives: "Command NAME not allowed by ACL".
std::string access_refusal(std::string_view command);

// Glob match of a window label ("*" any run, "?" one byte); "main" matches only "main".
bool window_pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace trelm::app
