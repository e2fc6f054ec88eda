// The application updates subsystem as start-up sees it: the shared `AppUpdater` state, empty
// until its commands are built.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace trelm::app_update {

struct AppUpdater {
    std::mutex mutex;                        // guards found_update and last_install
    std::optional<std::string> found_update;  // version found by the last check
    bool last_install_read = false;
    std::atomic<bool> busy{false};
};

}  // namespace trelm::app_update
