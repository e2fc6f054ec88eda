// The bounded job queues of the media service: every send is a non-blocking try (a full queue,
// or one whose receivers are all gone, refuses), a receive waits, and a queue whose senders are
// all gone answers "closed" once it is empty. Sending ends are copyable handles; each copy
// counts as one sender. A pool of threads shares one receiving end behind `SharedReceiver`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trelm::media {

namespace detail {

template <typename T>
struct QueueCore {
    explicit QueueCore(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> messages;  // under `mutex`
    std::size_t capacity;
    std::size_t senders = 0;    // under `mutex`
    std::size_t receivers = 0;  // under `mutex`
};

}  // namespace detail

template <typename T>
class JobSender {
public:
    JobSender() = default;
    explicit JobSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) { attach(); }
    JobSender(const JobSender& other) : core_(other.core_) { attach(); }
    JobSender(JobSender&& other) noexcept : core_(std::move(other.core_)) {}
    JobSender& operator=(JobSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~JobSender() { detach(); }

    // False when the queue is full, closed, or this end is empty.
    bool try_send(T message) const {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receivers == 0 || core_->messages.size() >= core_->capacity) return false;
            core_->messages.push_back(std::move(message));
        }
        core_->ready.notify_one();
        return true;
    }

    std::size_t queued() const {
        if (!core_) return 0;
        std::lock_guard lock(core_->mutex);
        return core_->messages.size();
    }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->ready.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
class JobReceiver {
public:
    JobReceiver() = default;
    explicit JobReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
    }
    JobReceiver(JobReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    JobReceiver(const JobReceiver&) = delete;
    JobReceiver& operator=(const JobReceiver&) = delete;
    ~JobReceiver() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
    }

    // Waits for the next message; none once every sender is gone and nothing is left.
    std::optional<T> receive() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->messages.empty() || core_->senders == 0; });
        if (core_->messages.empty()) return std::nullopt;
        T message = std::move(core_->messages.front());
        core_->messages.pop_front();
        return message;
    }

private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

// A receiving end shared by a pool: one thread waits inside the queue holding `mutex`, the
// others wait for the mutex.
template <typename T>
struct SharedReceiver {
    explicit SharedReceiver(JobReceiver<T> receiver) : receiver(std::move(receiver)) {}
    std::optional<T> receive() {
        std::lock_guard lock(mutex);
        return receiver.receive();
    }
    std::mutex mutex;
    JobReceiver<T> receiver;
};

template <typename T>
std::pair<JobSender<T>, JobReceiver<T>> make_job_queue(std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity);
    JobReceiver<T> receiver(core);
    return {JobSender<T>(core), std::move(receiver)};
}

}  // namespace trelm::media
