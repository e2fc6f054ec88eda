// The headless shell's opener: each accepted link becomes one line of a file, so a test can read
// what would have been opened. Lines from concurrent calls never interleave.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/opener/opener.h"

namespace trelm::platform {

LinkOpener log_link_opener(std::filesystem::path file) {
    auto lock = std::make_shared<std::mutex>();
    return [file = std::move(file), lock](std::string_view link) -> OpenResult {
        if (!is_program_link(link)) return fail(OpenError::Failed);
        std::string line(link);
        line += '\n';
        std::lock_guard guard(*lock);
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail(OpenError::Failed);
        std::size_t written = 0;
        while (written < line.size()) {
            ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                return fail(OpenError::Failed);
            }
            written += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) return fail(OpenError::Failed);
        return Unit{};
    };
}

}  // namespace trelm::platform
