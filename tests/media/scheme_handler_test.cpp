/*
 * Checks that the media handler answers every request exactly once with an empty body: refused
 * forms get a 400 with no headers, and a well-formed cover request on default States gets a 404
 * carrying exactly three headers.
 */
#include <gtest/gtest.h>

#include "media/media.h"

namespace {

using namespace trelm::media;

TEST(MediaScheme, RefusedOrEmpty) {
    struct Case {
        const char* window;
        const char* method;
        const char* uri;
        int status;
    };
    const std::vector<Case> cases = {
        {"main", "GET", "trelm-media://localhost/570/cover", 404},
        {"other", "GET", "trelm-media://localhost/570/hero", 400},
        {"main", "POST", "trelm-media://localhost/570/hero", 400},
        {"main", "HEAD", "trelm-media://localhost/570/hero", 400},
        {"main", "GET", "trelm-media://localhost/570/hero?v=1", 400},
        {"main", "GET", "trelm-media://localhost/570/hero?", 400},
        {"main", "GET", "trelm-media://localhost:80/570/hero", 400},
        {"main", "GET", "trelm-media://user@localhost/570/hero", 400},
        {"main", "GET", "trelm-mediax://localhost/570/hero", 400},
        {"main", "GET", "http://trelm-media.localhost/570/hero", 400},
    };
    trelm::app::States states;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        MediaResponse response;
        // Counting callbacks makes a missing or doubled answer show up as a count other than 1.
        int answered = 0;
        media_protocol_handler(states, {c.window, c.method, c.uri}, [&](MediaResponse r) {
            response = std::move(r);
            ++answered;
        });
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(response.body.empty());
        if (c.status == 400) {
            EXPECT_TRUE(response.headers.empty());
        } else {
            // The headers are compared by index, so the handler must keep this exact order.
            ASSERT_EQ(response.headers.size(), 3u);
            EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
            EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
            EXPECT_EQ(response.headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
        }
    }
}

}  // namespace
