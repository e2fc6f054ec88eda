// The three link forms, in one place, so the command and the opener's guard cannot drift apart.
#include <charconv>

#include "platform/opener/opener.h"

namespace trelm::platform {
namespace {

constexpr std::string_view run_prefix = "steam://run/";
constexpr std::string_view details_prefix = "steam://nav/games/details/";

// A decimal app id as steam_link writes it: no sign, no leading zero, 1 to 4294967295.
bool is_written_app_id(std::string_view text) {
    // More than ten digits, a leading zero or a lone "0" fails at once, e.g. "007".
    if (text.empty() || text.size() > 10 || text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::uint32_t value = 0;
    // A ten-digit value above 4294967295, such as "4294967296", makes from_chars report out of
    // range, so it is refused.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view open_error_name(OpenError error) {
    switch (error) {
    case OpenError::HandlerMissing: return "HandlerMissing";
    case OpenError::Failed: return "Failed";
    }
    // Reached only for a value that is none of the enum's members.
    trelm_panic("OpenError inconnu");
}

std::string steam_link(LinkTarget target, std::uint32_t app_id) {
    std::string id = std::to_string(app_id);
    switch (target) {
    case LinkTarget::Run: return std::string(run_prefix) + id;
    case LinkTarget::Details: return std::string(details_prefix) + id;
    // The store form ends with a slash, which is_program_link requires.
    case LinkTarget::Store: return "https://" + std::string(steam_store_host) + "/app/" + id + "/";
    }
    trelm_panic("LinkTarget inconnu");
}

bool is_program_link(std::string_view link) {
    if (link.starts_with(run_prefix)) return is_written_app_id(link.substr(run_prefix.size()));
    if (link.starts_with(details_prefix)) return is_written_app_id(link.substr(details_prefix.size()));
    std::string store_prefix = "https://" + std::string(steam_store_host) + "/app/";
    // At least one character must sit between the prefix and the final slash, so ".../app//" is
    // refused, while ".../app/570/" passes "570" to the id check.
    if (link.starts_with(store_prefix) && link.ends_with('/') && link.size() > store_prefix.size() + 1)
        return is_written_app_id(link.substr(store_prefix.size(), link.size() - store_prefix.size() - 1));
    return false;
}

}  // namespace trelm::platform
