// The media subsystem as the shells see it: the handler of the "trelm-media" scheme. Until the
// image cache exists, every acceptable request gets the empty answer and the page asks later.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/states.h"

namespace trelm::media {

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

}  // namespace trelm::media
