// The "trelm-media" scheme handler and its three answers. The checks run on the raw address in
// a fixed order and are never percent-decoded, so "/570/%63over" names nothing; an acceptable
// request goes to admission, which answers at once or parks the responder.
#include <string_view>

#include "app/result.h"
#include "media/media.h"

namespace trelm::media {
namespace {

constexpr std::string_view scheme_prefix = "trelm-media://";

// The key of an acceptable request, or none for the refused answer.
std::optional<MediaKey> acceptable_key(const MediaRequest& request) {
    if (request.window != "main") return std::nullopt;
    if (request.method != "GET") return std::nullopt;
    std::string_view uri = request.uri;
    if (uri.find('?') != std::string_view::npos) return std::nullopt;
    if (!uri.starts_with(scheme_prefix)) return std::nullopt;
    uri.remove_prefix(scheme_prefix.size());
    auto slash = uri.find('/');
    if (uri.substr(0, slash) != "localhost") return std::nullopt;
    // A fragment never reaches the handler; an empty path counts as "/".
    std::string_view path = slash == std::string_view::npos ? "/" : uri.substr(slash);
    return parse_media_path(path);
}

}  // namespace

MediaResponse picture_answer(const ValidatedImage& image, bool stale) {
    if (image.content_type.empty()) trelm_panic("réponse image");
    return {200,
            {{"Cache-Control", "no-store"},
             {"X-Content-Type-Options", "nosniff"},
             {"Content-Type", image.content_type},
             {"X-Trelm-Cache", stale ? "stale" : "fresh"}},
            image.bytes};
}

MediaResponse empty_answer() {
    return {404,
            {{"Cache-Control", "no-store"},
             {"X-Content-Type-Options", "nosniff"},
             {"Content-Type", "text/plain"}},
            {}};
}

MediaResponse refused_answer() { return {400, {}, {}}; }

ParkedResponder& ParkedResponder::operator=(ParkedResponder&& other) noexcept {
    if (this != &other) {
        if (responder_) responder_(empty_answer());
        responder_ = std::exchange(other.responder_, nullptr);
    }
    return *this;
}

ParkedResponder::~ParkedResponder() {
    if (responder_) responder_(empty_answer());
}

void ParkedResponder::answer(const SharedImage& image, bool stale) {
    if (!responder_) return;
    MediaResponder responder = std::exchange(responder_, nullptr);
    responder(image ? picture_answer(*image, stale) : empty_answer());
}

void media_protocol_handler(const app::States& states, MediaRequest request, MediaResponder responder) {
    auto key = acceptable_key(request);
    if (!key) return responder(refused_answer());
    auto service = states.get<MediaService>();
    if (!service) return responder(empty_answer());
    admit_media_request(*service->shared_state, service->read_jobs, service->icon_checks, *key,
                        ParkedResponder(std::move(responder)));
}

}  // namespace trelm::media
