// The "trelm-media" scheme handler: refuses foreign or malformed requests before anything else
// is looked at. Picture lookup joins later; until then the media service is absent and every
// acceptable request gets the empty answer.
#include <string_view>

#include "media/media.h"

namespace trelm::media {
namespace {

constexpr std::string_view scheme_prefix = "trelm-media://";

bool acceptable(const MediaRequest& request) {
    if (request.window != "main") return false;
    if (request.method != "GET") return false;
    std::string_view uri = request.uri;
    if (uri.find('?') != std::string_view::npos) return false;
    if (uri.substr(0, scheme_prefix.size()) != scheme_prefix) return false;
    uri.remove_prefix(scheme_prefix.size());
    std::string_view authority = uri.substr(0, uri.find('/'));
    return authority == "localhost";
}

}  // namespace

MediaResponse empty_answer() {
    return {404,
            {{"Cache-Control", "no-store"},
             {"X-Content-Type-Options", "nosniff"},
             {"Content-Type", "text/plain"}},
            {}};
}

MediaResponse refused_answer() { return {400, {}, {}}; }

void media_protocol_handler(const app::States&, MediaRequest request, MediaResponder responder) {
    if (!acceptable(request)) return responder(refused_answer());
    responder(empty_answer());
}

}  // namespace trelm::media
