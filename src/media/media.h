// The media subsystem as the shells see it: the handler of the "trelm-media" scheme. Until the
// image cache exists, every acceptable request gets the empty answer and the page asks later.
#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace trelm::media
