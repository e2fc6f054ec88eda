// URLs read by libcurl's parser, the one the download itself goes through, so the origin judged
// is the origin reached. Names are folded to lower case here, as the origin rule compares them.
#include <sys/utsname.h>

#include <curl/curl.h>

#include <charconv>

#include "platform/updater/updater.h"

namespace trelm::platform {
namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
    // Outside text with a NUL in it would be cut short by the C API.
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle parsed;
    if (!parsed.handle) trelm_panic("mémoire épuisée");
    std::string text(url);
    if (curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ParsedUrl result;
    auto scheme = part(parsed.handle, CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    result.scheme = lower_ascii(*scheme);
    result.host = lower_ascii(part(parsed.handle, CURLUPART_HOST).value_or(""));
    if (auto port = part(parsed.handle, CURLUPART_PORT)) {
        std::uint32_t number = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (error != std::errc() || end != port->data() + port->size() || number > 65535) return std::nullopt;
        result.port = number;
    }
    return result;
}

std::string machine_name() {
    utsname name{};
    if (uname(&name) != 0) return "";
    return name.machine;
}

}  // namespace trelm::platform
