// Picture downloads from Steam's image servers: which addresses may be asked for at all, the
// one request every picture download makes, and the check that turns any answer into one of
// six outcomes. Every answer is hostile until it has been fully decoded.
#include <charconv>

#include "media/listing_flow.h"
#include "platform/http/http.h"

namespace trelm::media {
namespace {

using Outcome = ImageFetch::Outcome;

// Addresses on the store assets host must start with this prefix, then a canonical app id, a slash
// and the screenshot's relative path; fetch_screenshot builds addresses the same way.
constexpr std::string_view screenshot_prefix = "/store_item_assets/steam/apps/";
constexpr std::string_view icon_prefix = "/steamcommunity/public/images/apps/";

// Only A to Z change, whatever the locale, so scheme and media-type comparisons work byte for
// byte.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts a tab and printable ASCII (0x20 to 0x7E) only. Callers skip a header that fails, so a
// control or non-ASCII byte makes the header count as absent. An empty value passes.
bool header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// An optional "+" then digits that fit in 64 bits.
std::optional<std::uint64_t> plus_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!ascii_digit(c)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Digits only, no leading zero, 1 to 4,294,967,295.
bool canonical_app_id(std::string_view text) {
    // The length test refuses 11 or more digits before any parse. A leading zero refuses both "0"
    // and "0570", so each id has one spelling. "4294967296" has ten digits, so it parses but fails
    // the bound.
    if (text.empty() || text.size() > 10 || text.front() == '0') return false;
    for (char c : text)
        if (!ascii_digit(c)) return false;
    return plus_decimal(text).value_or(0) <= 0xFFFF'FFFFu;
}

// The rest of a path after `prefix`, split at its first "/" into a canonical app id and the
// part after it.
std::optional<std::string_view> after_app_id(std::string_view path, std::string_view prefix) {
    // substr clamps its length, so a path shorter than the prefix compares unequal instead of
    // throwing.
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::size_t slash = path.find('/');
    // For example, "/store_item_assets/steam/apps/570/ss_a.jpg" gives "ss_a.jpg". A missing slash
    // after the id, or an id such as "0570", gives none. "…/570/" gives an empty remainder.
    if (slash == std::string_view::npos || !canonical_app_id(path.substr(0, slash))) return std::nullopt;
    return path.substr(slash + 1);
}

bool icon_file_allowed(std::string_view name) {
    // Forty lowercase hex digits plus a four-character extension make 44. Uppercase hex or ".jpeg"
    // is refused.
    if (name.size() != 44) return false;
    for (char c : name.substr(0, 40))
        if (!ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    std::string_view extension = name.substr(40);
    return extension == ".jpg" || extension == ".png";
}

// Any other tag gives an empty name, and fetch_art turns that into Refused before any request.
std::string_view art_file_name(MediaKindTag tag) {
    switch (tag) {
    case MediaKindTag::Cover: return "library_600x900.jpg";
    case MediaKindTag::Hero: return "library_hero.jpg";
    case MediaKindTag::Logo: return "logo.png";
    default: return {};
    }
}

}  // namespace

// Any space, control or non-ASCII byte refuses the whole text before anything else is read. The
// scheme must start with a letter and is stored in lowercase.
std::optional<ImageAddress> parse_image_address(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii_letter(text[0])) return std::nullopt;
    ImageAddress address;
    for (char c : text.substr(0, colon)) {
        if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        address.scheme += ascii_lower(c);
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#". The rest keeps that delimiter, so the path
    // either starts with "/" or is empty.
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Any user-info part refuses the address, so only a plain host and port can be compared.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port_text;
    // A bracketed host is kept with its brackets, and the characters inside are not checked.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address.host = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port_text = after.substr(1);
        // A bare colon, as in "[::1]:", leaves the port text empty, so the scheme's default port
        // applies below.
        if (after == ":") port_text = {};
    } else {
        // The host keeps its case as written. same_origin compares it byte for byte, so
        // "CDN.example" and "cdn.example" differ.
        std::size_t port_colon = authority.find(':');
        address.host = std::string(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
        for (char c : address.host)
            if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.') return std::nullopt;
    }
    if (address.host.empty()) return std::nullopt;
    // Digits only: the loop refuses "+" before plus_decimal sees it. Leading zeros pass, so
    // ":0443" gives 443. Any value above 65535 is refused.
    if (!port_text.empty()) {
        for (char c : port_text)
            if (!ascii_digit(c)) return std::nullopt;
        auto port = plus_decimal(port_text);
        if (!port || *port > 65535) return std::nullopt;
        address.port = static_cast<std::uint32_t>(*port);
    } else if (address.scheme == "https") {
        address.port = 443;
    } else if (address.scheme == "http") {
        address.port = 80;
    }
    // For "/a/b.jpg?x=1", the path becomes "/a/b.jpg" and has_query is true. A fragment is cut
    // from the path in the same way.
    std::size_t query = rest.find('?');
    address.has_query = query != std::string_view::npos;
    address.path = std::string(rest.substr(0, query).substr(0, rest.find('#')));
    return address;
}

bool same_origin(const ImageAddress& address, const ImageAddress& base) {
    return address.scheme == base.scheme && address.host == base.host && address.port == base.port;
}

// Status 200 goes on to the checks. 404 gives Absent. 429 and 503 give RateLimited with a wait
// clamped to 60 to 300 seconds. Any other 5xx gives Unavailable, and everything else gives
// Refused.
ImageFetch check_image_response(platform::HttpResponse response) {
    switch (response.status) {
    case 200: break;
    case 404: return ImageFetch::of(Outcome::Absent);
    case 429:
    case 503: {
        ImageFetch limited = ImageFetch::of(Outcome::RateLimited);
        limited.retry_after = std::chrono::seconds(retry_after_seconds(response.headers));
        return limited;
    }
    default:
        return ImageFetch::of(response.status >= 500 && response.status <= 599 ? Outcome::Unavailable : Outcome::Refused);
    }
    // A declared length over the limit gives Invalid even when the body read fine. An unreadable
    // or non-numeric length header is ignored.
    if (const std::string* length = response.header("content-length"); length && header_text(*length)) {
        auto declared = plus_decimal(*length);
        if (declared && *declared > image_size_limit) return ImageFetch::of(Outcome::Invalid);
    }
    // Too much body counts as Invalid, and this is tested before a read failure, which counts as
    // Unavailable.
    if (response.body_over_limit) return ImageFetch::of(Outcome::Invalid);
    if (response.body_failure) return ImageFetch::of(Outcome::Unavailable);
    std::string expected;
    // Keeps the part before ";", trimmed of spaces and tabs and lowercased: "Image/PNG; x=y" gives
    // "image/png". A missing header leaves the expected type empty.
    if (const std::string* type = response.header("content-type"); type && header_text(*type)) {
        std::string_view declared = std::string_view(*type).substr(0, type->find(';'));
        while (!declared.empty() && (declared.front() == ' ' || declared.front() == '\t')) declared.remove_prefix(1);
        while (!declared.empty() && (declared.back() == ' ' || declared.back() == '\t')) declared.remove_suffix(1);
        for (char c : declared) expected += ascii_lower(c);
    }
    // Only a body that validate_image accepts becomes Found. The image is shared as const.
    auto image = validate_image(std::move(response.body), expected);
    if (!image) return ImageFetch::of(Outcome::Invalid);
    ImageFetch found = ImageFetch::of(Outcome::Found);
    found.image = std::make_shared<const ValidatedImage>(std::move(*image));
    return found;
}

// Sends only its own User-Agent and no Accept header. A transport failure gives Unavailable
// without reaching the status checks.
ImageFetch download_image(platform::HttpClient& agent, const std::string& address) {
    platform::HttpRequest request;
    request.url = address;
    request.headers = {{"User-Agent", std::string(image_user_agent)}};
    request.user_agent = std::nullopt;
    request.default_accept = false;
    // Past the limit the layer stops reading (an announced length past it: nothing is read),
    // and the check refuses the answer.
    request.body_limit = image_size_limit;
    request.body_of_200_only = true;
    auto answer = agent.get(request);
    if (!answer.ok()) return ImageFetch::of(Outcome::Unavailable);
    return check_image_response(std::move(*answer));
}

ImageFetch SteamImageSource::download_cdn_image(std::string_view address, ImageHost host) {
    // The parser would drop a fragment silently, so it is refused here, before parsing.
    if (address.find('#') != std::string_view::npos) return ImageFetch::of(Outcome::Refused);
    auto parts = parse_image_address(address);
    if (!parts || parts->has_query) return ImageFetch::of(Outcome::Refused);
    // The base is parsed on every call. A configured base that fails to parse refuses every
    // address of that host.
    const std::string& base = host == ImageHost::Art ? art_base
                              : host == ImageHost::StoreAssets ? store_assets_base
                                                               : community_base;
    auto base_parts = parse_image_address(base);
    if (!base_parts || !same_origin(*parts, *base_parts)) return ImageFetch::of(Outcome::Refused);
    bool allowed = false;
    switch (host) {
    // Art allows any absolute path on its origin, since fetch_art composes the path itself from a
    // fixed file name.
    case ImageHost::Art:
        allowed = !parts->path.empty() && parts->path.front() == '/';
        break;
    case ImageHost::StoreAssets: {
        auto relative = after_app_id(parts->path, screenshot_prefix);
        allowed = relative && valid_screenshot_path(*relative);
        break;
    }
    case ImageHost::CommunityImages: {
        auto file = after_app_id(parts->path, icon_prefix);
        allowed = file && icon_file_allowed(*file);
        break;
    }
    }
    if (!allowed) return ImageFetch::of(Outcome::Refused);
    // The request uses the original text, which is the same text that was checked.
    return download_image(*agent, std::string(address));
}

ImageFetch SteamImageSource::fetch_art(const MediaKey& key) {
    std::string_view file = art_file_name(key.kind.tag);
    if (file.empty()) return ImageFetch::of(Outcome::Refused);
    // For app 570 and Cover, this gives art_base + "/steam/apps/570/library_600x900.jpg".
    return download_cdn_image(art_base + "/steam/apps/" + decimal_text(key.app_id) + "/" + std::string(file), ImageHost::Art);
}

ImageFetch SteamImageSource::fetch_screenshot(std::uint32_t app_id, std::string_view relative_path) {
    // relative_path is inserted as given. A query, fragment or path that valid_screenshot_path
    // rejects comes back as Refused.
    return download_cdn_image(store_assets_base + std::string(screenshot_prefix) + decimal_text(app_id) + "/" +
                              std::string(relative_path),
                              ImageHost::StoreAssets);
}

ImageFetch SteamImageSource::fetch_achievement_icon(std::uint32_t app_id, std::string_view icon_file_name) {
    // A name that is not 40 lowercase hex digits followed by .jpg or .png comes back as Refused.
    return download_cdn_image(community_base + std::string(icon_prefix) + decimal_text(app_id) + "/" +
                              std::string(icon_file_name),
                              ImageHost::CommunityImages);
}

}  // namespace trelm::media
