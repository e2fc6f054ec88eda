// The two purges as the key commands reach them: through the media service's registered
// `MediaPurges` when there is one.
#include "media/media.h"

namespace trelm::media {

void forget_account_media(const app::States& states) {
    if (auto purges = states.get<MediaPurges>()) purges->forget_account_media();
}

void forget_missing_artwork(const app::States& states) {
    if (auto purges = states.get<MediaPurges>()) purges->forget_missing_artwork();
}

}  // namespace trelm::media
