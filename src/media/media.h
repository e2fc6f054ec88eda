// The media subsystem as the shells see it: the handler of the "trelm-media" scheme. Until the
// image cache exists, every acceptable request gets the empty answer and the page asks later.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/states.h"

namespace trelm::media {

// The origin under which the page loads every media address.
inline constexpr std::string_view media_origin = "http://trelm-media.localhost";

// Which picture of a game. The screenshot and achievement-icon kinds join when the image
// cache that serves them is built.
enum class MediaKind : std::uint8_t { Cover, Hero, Logo };

struct MediaKey {
    std::uint32_t app_id = 0;
    MediaKind kind = MediaKind::Cover;
    friend bool operator==(const MediaKey&, const MediaKey&) = default;
};

// The file stem of the key's picture, from its kind alone. Reads nothing, never fails.
std::string media_file_stem(const MediaKey& key);

// The page address: the media origin, "/", the app id in decimal, "/", the stem. App id 0 is
// never a valid key in an address; callers leave such pictures out.
std::string media_page_address(const MediaKey& key);

struct MediaRequest {
    std::string window;  // label of the asking webview
    std::string method;
    std::string uri;  // as the handler receives it: trelm-media://localhost/…
};

struct MediaResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One-shot; may be called later and from any thread.
using MediaResponder = std::function<void(MediaResponse)>;

// Answers exactly once: 400 without headers for a malformed or foreign request, otherwise the
// picture or the empty answer.
void media_protocol_handler(const app::States& states, MediaRequest request, MediaResponder responder);

MediaResponse empty_answer();
MediaResponse refused_answer();

// The purges the key commands ask for once they hold no lock of their own. The media service
// registers its `MediaPurges` state; until it does, there is nothing cached to forget.
class MediaPurges {
public:
    virtual ~MediaPurges() = default;
    // After every successful activation of a Steam account.
    virtual void forget_account_media() = 0;
    // After a SteamGridDB key was stored or kept in memory.
    virtual void forget_missing_artwork() = 0;
};

// Through the registered `MediaPurges`, if any. Nothing is reported to the caller.
void forget_account_media(const app::States& states);
void forget_missing_artwork(const app::States& states);

// ---------------------------------------------------------------------------------------------
// Shared by the store lists and the picture downloads
// ---------------------------------------------------------------------------------------------

// The back-off of a refused store or image answer (403, 429, 503) from its headers (names in
// lower case): an optional "+" then digits, kept within 60..300 s; anything else, an HTTP date
// included, is 60 s.
std::uint64_t retry_after_seconds(const std::map<std::string, std::string>& headers);

// 64-bit FNV-1a of the bytes: the hash that names a screenshot from its stored full-size path.
std::uint64_t fnv1a_64(std::string_view bytes);

// A screenshot path relative to the app's store asset folder: 1 to 128 bytes, at most two
// non-empty segments of ASCII letters, digits, "." and "_" that do not begin with ".", ending
// in ".jpg".
bool valid_screenshot_path(std::string_view path);

enum class ListingKind : std::uint8_t { Screenshots, Details, Reviews };
enum class ListOutcome : std::uint8_t { Ok, None, Unusable };

struct StoredShot {
    std::string thumb;  // relative paths under the app's store asset folder
    std::string full;
    friend bool operator==(const StoredShot&, const StoredShot&) = default;
};

struct StoredScreenshots {
    std::vector<StoredShot> items;  // stored order, at most 12, no two with the same full-path hash
    ListOutcome outcome = ListOutcome::None;
    std::int64_t fetched = 0;  // the list file's last-write time, 100-ns ticks since 1601 UTC
};

class ListingFiles;

// The one reader of a game's stored screenshots list, for the page's view and the screenshot
// downloads alike: nothing when the file is absent, too large, not a regular file or breaks any
// rule of the list. Reports nothing.
std::optional<StoredScreenshots> read_stored_screenshots(ListingFiles& files, std::uint32_t app_id);

}  // namespace trelm::media
