// Media keys and their textual forms, as the library answer writes them into each game's images.
#include <charconv>

#include "app/result.h"
#include "media/media.h"

namespace trelm::media {

std::string media_file_stem(const MediaKey& key) {
    switch (key.kind) {
    case MediaKind::Cover:
        return "cover";
    case MediaKind::Hero:
        return "hero";
    case MediaKind::Logo:
        return "logo";
    }
    trelm_panic("type d’image inconnu");
}

std::string media_page_address(const MediaKey& key) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, key.app_id);
    if (ec != std::errc()) trelm_panic("numéro de jeu illisible");
    std::string address(media_origin);
    address += '/';
    address.append(digits, end);
    address += '/';
    address += media_file_stem(key);
    return address;
}

}  // namespace trelm::media
