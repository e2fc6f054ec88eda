// Resolved access list: one grant per command (context local, window pattern "main"), nothing
// denied. Built from the same generated list of names as the dispatcher.
#include "app/access.h"

#include "app/commands.h"

namespace trelm::app {
namespace {

struct Grant {
    std::string_view window_pattern;
    bool local_only;
};

constexpr Grant command_grant{"main", true};

}  // namespace

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool command_allowed(std::string_view command, const Caller& caller) {
    if (!command_index(command)) return false;
    if (command_grant.local_only && !caller.local) return false;
    return window_pattern_matches(command_grant.window_pattern, caller.window);
}

std::string access_refusal(std::string_view command) {
    std::string text = "Command ";
    text += command;
    text += " not allowed by ACL";
    return text;
}

}  // namespace trelm::app
