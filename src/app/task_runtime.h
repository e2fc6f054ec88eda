// The pool on which every task command runs. Tasks block on the network, the disk and the
// store's mutex, so the pool grows with demand (up to a cap) instead of a thread per core;
// idle threads leave after a while. Created on first spawn; never joined.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace trelm::app {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t max_threads = 64);
    // Idle threads leave at once; running tasks finish on their own, holding the pool alive.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues the task; never waits for it. A thread that cannot be started ends the process.
    void spawn(std::function<void()> task);

    // Blocks until every spawned task has finished (the headless shell at end of input).
    void wait_idle();

private:
    struct Pool {
        std::mutex mutex;
        std::condition_variable work_ready;
        std::condition_variable all_done;
        std::deque<std::function<void()>> queue;
        std::size_t max_threads;
        std::size_t threads = 0;
        std::size_t idle = 0;
        std::size_t running = 0;
        bool stopping = false;
    };
    static void worker_loop(std::shared_ptr<Pool> pool);

    std::shared_ptr<Pool> pool_;
};

}  // namespace trelm::app
