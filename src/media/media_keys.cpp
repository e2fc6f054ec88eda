// Media keys and their textual forms: stems, cache file names, page addresses and the two
// parsers. Writing a key and parsing it back are exact inverses; every accepted path is the
// canonical form of its key, so nothing but that form ever names a picture.
#include <charconv>

#include "app/result.h"
#include "app/text.h"
#include "media/media.h"

namespace trelm::media {
namespace {

// Indexed by a 4-bit value when writing screenshot hashes. The digits are lower case, which is the
// only case is_lower_hex accepts, so a written stem always parses back.
constexpr char hex_digits[] = "0123456789abcdef";

// Upper-case hex is refused so that each key has a single textual form; otherwise "AB" and "ab"
// would name the same hash.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(std::string_view text) {
    for (char c : text)
        if (!is_lower_hex(c)) return false;
    return true;
}

// A 24-byte buffer holds the 20 digits of the largest uint64 with room to spare, so to_chars
// cannot run out of space and its error code is not read.
void append_decimal(std::string& out, std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The canonical decimal form of 1 to 4294967295: digits only, no sign, no leading zero.
std::optional<std::uint32_t> parse_app_id(std::string_view text) {
    // The 10-character cap keeps the value inside a uint64 before the range test. Refusing a
    // leading '0' rules out padded forms such as "0730" and also "0" itself. For example,
    // "4294967296" passes the digit loop, parses to 2^32, and is refused by the range check.
    if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// N + "." + E of an icon stem: 40 lower-case hex characters, then ".jpg" or ".png".
bool is_icon_file_name(std::string_view file_name) {
    // 40 hex characters plus a four-character extension make 44, so any other length is refused
    // before the pieces are examined.
    if (file_name.size() != 44) return false;
    std::string_view extension = file_name.substr(40);
    if (extension != ".jpg" && extension != ".png") return false;
    return all_lower_hex(file_name.substr(0, 40));
}

std::optional<MediaKind> parse_icon_stem(std::string_view stem) {
    // parse_stem calls this only with stems that start with "ach-", so substr(4) is in range. The
    // last dash splits the name from the extension: "ach-<40 hex>-png" becomes "<40 hex>.png" and
    // goes through the same file-name test that icon URLs use.
    std::string_view rest = stem.substr(4);  // after "ach-"
    auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string file_name(rest.substr(0, dash));
    file_name += '.';
    file_name += rest.substr(dash + 1);
    if (!is_icon_file_name(file_name)) return std::nullopt;
    // is_icon_file_name has already limited the extension to jpg or png, so "not jpg" means png.
    return MediaKind::achievement_icon(std::string_view(file_name).substr(0, 40), rest.substr(dash + 1) != "jpg");
}

std::optional<MediaKind> parse_screenshot_stem(std::string_view stem) {
    // The length fixes the layout: "shot-" (5) plus 16 hex digits is 21, and adding "-full" makes
    // 26. A stem such as "shot-abc-full" ends in "-full" but fails the length test.
    bool full = stem.ends_with("-full");
    if (stem.size() != (full ? 26u : 21u)) return std::nullopt;
    std::string_view digits = stem.substr(5, 16);
    if (!all_lower_hex(digits)) return std::nullopt;
    std::uint64_t hash = 0;
    // The digits were checked first, so from_chars reads all 16 of them and cannot overflow. This
    // is the exact inverse of media_file_stem: "shot-00000000000000ab" gives hash 0xab with full
    // false.
    std::from_chars(digits.data(), digits.data() + digits.size(), hash, 16);
    return MediaKind::screenshot(hash, full);
}

std::optional<MediaKind> parse_stem(std::string_view stem) {
    // Four-character stems are matched whole. "ach-" on its own reaches parse_icon_stem, which
    // finds no dash after the prefix and returns nothing.
    if (stem.size() == 4) {
        if (stem == "hero") return MediaKind::Hero;
        if (stem == "logo") return MediaKind::Logo;
        if (stem == "ach-") return parse_icon_stem(stem);
        return std::nullopt;
    }
    if (stem.size() < 4) return std::nullopt;
    if (stem == "cover") return MediaKind::Cover;
    if (stem.starts_with("ach-")) return parse_icon_stem(stem);
    if (stem.starts_with("shot-")) return parse_screenshot_stem(stem);
    return std::nullopt;
}

}  // namespace

MediaKind MediaKind::screenshot(std::uint64_t url_hash, bool full) {
    MediaKind kind{MediaKindTag::Screenshot};
    kind.url_hash = url_hash;
    kind.full = full;
    return kind;
}

MediaKind MediaKind::achievement_icon(std::string_view name, bool png) {
    // A name that is not 40 lower-case hex characters stops the program rather than producing a
    // key that no parser would accept. achievement_icon_url and parse_icon_stem check the name
    // before calling.
    if (name.size() != 40 || !all_lower_hex(name)) trelm_panic("nom d’icône de succès invalide");
    MediaKind kind{MediaKindTag::AchievementIcon};
    std::copy(name.begin(), name.end(), kind.name.begin());
    kind.png = png;
    return kind;
}

std::size_t MediaKeyHash::operator()(const MediaKey& key) const {
    // Every field of the key feeds the hash. The icon name goes through FNV-1a and the screenshot
    // hash is spread by a multiply. App id, tag and the full and png flags are shifted into
    // different positions, and a final multiply mixes them all.
    std::uint64_t hash = fnv1a_64(key.kind.icon_name());
    hash ^= key.kind.url_hash * 0x9E3779B97F4A7C15ull;
    hash ^= (std::uint64_t{key.app_id} << 8) | (static_cast<std::uint64_t>(key.kind.tag) << 1) |
            (key.kind.full ? 1u : 0u) | (key.kind.png ? 0x40u : 0u);
    return static_cast<std::size_t>(hash * 0xBF58476D1CE4E5B9ull);
}

std::uint64_t fnv1a_64(std::string_view bytes) {
    // These are the 64-bit FNV-1a offset basis and prime. Each byte is XORed in and then
    // multiplied, so empty input returns the basis unchanged.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string media_file_stem(const MediaKey& key) {
    switch (key.kind.tag) {
    case MediaKindTag::Cover:
        return "cover";
    case MediaKindTag::Hero:
        return "hero";
    case MediaKindTag::Logo:
        return "logo";
    case MediaKindTag::Screenshot: {
        std::string stem = "shot-";
        // Writes sixteen nibbles starting from the most significant, so the result always has 16
        // digits with leading zeros and matches the length test in parse_screenshot_stem. For
        // example, hash 0xab gives "shot-00000000000000ab".
        for (int shift = 60; shift >= 0; shift -= 4) stem += hex_digits[(key.kind.url_hash >> shift) & 0xF];
        if (key.kind.full) stem += "-full";
        return stem;
    }
    case MediaKindTag::AchievementIcon: {
        std::string_view name = key.kind.icon_name();
        std::string stem;
        stem.reserve(name.size() + 8);
        // Produces "ach-<name>-png" or "ach-<name>-jpg". The reserve covers four characters for
        // the prefix and four for the suffix.
        stem.append("ach-").append(name).append(key.kind.png ? "-png" : "-jpg");
        return stem;
    }
    }
    // Reached only when the tag holds a value outside the enumerators handled above.
    trelm_panic("type d’image inconnu");
}

// Builds "<app id>-<stem>.<file_kind>"; for example, app 730 with the cover gives "730-cover."
// followed by file_kind. parse_cache_stem reverses the part before the dot.
std::string media_file_name(const MediaKey& key, std::string_view file_kind) {
    std::string name;
    append_decimal(name, key.app_id);
    name += '-';
    name += media_file_stem(key);
    name += '.';
    name += file_kind;
    return name;
}

std::optional<std::filesystem::path> media_file_path(const std::optional<std::filesystem::path>& media_dir,
                                                     const MediaKey& key, std::string_view file_kind) {
    // With no media directory there is nowhere to cache, so the caller gets no path.
    if (!media_dir) return std::nullopt;
    return *media_dir / media_file_name(key, file_kind);
}

std::string media_page_address(const MediaKey& key) {
    // The part after media_origin, "/<app id>/<stem>", is exactly the form parse_media_path
    // accepts.
    std::string address(media_origin);
    address += '/';
    append_decimal(address, key.app_id);
    address += '/';
    address += media_file_stem(key);
    return address;
}

std::optional<std::string> achievement_icon_url(std::uint32_t app_id, std::string_view icon_file_name) {
    // App id 0 and malformed file names are refused here, before they can reach the panic in
    // achievement_icon.
    if (app_id == 0 || !is_icon_file_name(icon_file_name)) return std::nullopt;
    return media_page_address(
        {app_id, MediaKind::achievement_icon(icon_file_name.substr(0, 40), icon_file_name.ends_with(".png"))});
}

std::string achievement_icon_file_name(std::string_view name, bool png) {
    std::string file_name(name);
    file_name += png ? ".png" : ".jpg";
    return file_name;
}

std::optional<MediaKey> parse_media_path(std::string_view path) {
    // Only "/<app id>/<stem>" is accepted. The stem is everything after the second slash, so an
    // extra slash ends up inside the stem and parse_stem refuses it.
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string_view rest = path.substr(1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto app_id = parse_app_id(rest.substr(0, slash));
    if (!app_id) return std::nullopt;
    auto kind = parse_stem(rest.substr(slash + 1));
    if (!kind) return std::nullopt;
    return MediaKey{*app_id, *kind};
}

std::optional<MediaKey> parse_cache_stem(std::string_view base) {
    // Splits at the first dash. App ids contain no dash, while stems such as "ach-<name>-jpg" keep
    // theirs: "730-ach-<name>-jpg" becomes "/730/ach-<name>-jpg".
    auto dash = base.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string path = "/";
    path += base.substr(0, dash);
    path += '/';
    path += base.substr(dash + 1);
    return parse_media_path(path);
}

std::string_view listing_kind_name(ListingKind kind) {
    switch (kind) {
    case ListingKind::Screenshots:
        return "screenshots";
    case ListingKind::Details:
        return "details";
    case ListingKind::Reviews:
        return "reviews";
    }
    trelm_panic("type de liste inconnu");
}

std::string list_file_name(std::uint32_t app_id, ListingKind kind) {
    std::string name;
    append_decimal(name, app_id);
    name += '-';
    name += listing_kind_name(kind);
    name += ".list";
    return name;
}

std::optional<CacheName> classify_cache_name(std::string_view name) {
    if (!app::is_valid_utf8(name)) return std::nullopt;
    auto last_dot = name.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    std::string_view extension = name.substr(last_dot + 1);
    // A temporary name is cut at its first dot, so any extension before ".tmp" is dropped as well.
    // As a result, "730-details.list.tmp" and "730-details.list" end up with the same base,
    // "730-details".
    bool temporary = extension == "tmp";
    std::string_view base = name.substr(0, temporary ? name.find('.') : last_dot);

    auto dash = base.find('-');
    if (dash != std::string_view::npos) {
        if (auto app_id = parse_app_id(base.substr(0, dash))) {
            std::string_view list_name = base.substr(dash + 1);
            // Listing names are tried first. A matching base becomes List with ".list" and
            // Temporary with ".tmp". With any other extension it is refused instead of falling
            // through to the media parse.
            for (auto kind : {ListingKind::Screenshots, ListingKind::Details, ListingKind::Reviews}) {
                if (list_name != listing_kind_name(kind)) continue;
                if (extension == "list") return CacheName{CacheName::Class::List, std::nullopt, kind};
                if (temporary) return CacheName{CacheName::Class::Temporary, std::nullopt, kind};
                return std::nullopt;
            }
        }
    }
    // Anything else must be a media key's cache stem. A temporary name wins before any extension
    // comparison.
    auto key = parse_cache_stem(base);
    if (!key) return std::nullopt;
    if (temporary) return CacheName{CacheName::Class::Temporary, key, std::nullopt};
    if (extension == file_kind_image) return CacheName{CacheName::Class::Image, key, std::nullopt};
    if (extension == file_kind_missing) return CacheName{CacheName::Class::Missing, key, std::nullopt};
    if (extension == file_kind_external) return CacheName{CacheName::Class::External, key, std::nullopt};
    if (extension == file_kind_external_missing)
        return CacheName{CacheName::Class::ExternalMissing, key, std::nullopt};
    return std::nullopt;
}

}  // namespace trelm::media
