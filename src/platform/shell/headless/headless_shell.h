// The headless shell: the same application record, states, access check, dispatcher, scheme
// handler and channels as the window, driven by one JSON request per line on standard input.
// Answers go to standard output one JSON object per line, in completion order.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <istream>
#include <mutex>

#include "app/app.h"

namespace trelm::platform {

class HeadlessShell final : public app::Shell {
public:
    HeadlessShell(std::istream& input, std::FILE* output);
    Result<int, std::string> run(app::App& app) override;

    // Handles one input line; public for tests.
    void handle_line(app::App& app, const std::string& line);
    // Waits until every call and media request has been answered.
    void wait_answered();

private:
    void write_line(const app::Json& object);
    void write_text_line(std::string text);
    void begin_request();
    void end_request();

    std::istream& input_;
    std::FILE* output_;
    std::mutex output_mutex_;
    std::mutex pending_mutex_;
    std::condition_variable pending_done_;
    std::size_t pending_ = 0;
};

}  // namespace trelm::platform
