/*
 * Runs spawned closures on detached worker threads that share one Pool through a shared_ptr, so
 * the pool outlives the TaskRuntime while any worker still holds it. spawn queues a task and
 * starts a thread only when idle workers are fewer than queued tasks and the cap allows it. A
 * worker that waits 30 seconds with no work exits.
 */
#include "app/task_runtime.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/result.h"

namespace trelm::app {

TaskRuntime::TaskRuntime(std::size_t max_threads) : pool_(std::make_shared<Pool>()) {
    pool_->max_threads = max_threads;
}

TaskRuntime::~TaskRuntime() {
    std::lock_guard lock(pool_->mutex);
    // Stopping wakes every waiting worker. A worker that finds the queue empty exits, while tasks
    // still queued go on running.
    pool_->stopping = true;
    pool_->work_ready.notify_all();
}

void TaskRuntime::spawn(std::function<void()> task) {
    std::unique_lock lock(pool_->mutex);
    pool_->queue.push_back(std::move(task));
    // An idle worker can take the task, or the cap is reached and the task waits in the queue for
    // the next free worker.
    if (pool_->idle >= pool_->queue.size() || pool_->threads >= pool_->max_threads) {
        pool_->work_ready.notify_one();
        return;
    }
    ++pool_->threads;
    try {
        std::thread(worker_loop, pool_).detach();
    } catch (const std::system_error&) {
        trelm_panic("impossible de démarrer un fil de tâches");
    }
}

void TaskRuntime::wait_idle() {
    std::unique_lock lock(pool_->mutex);
    pool_->all_done.wait(lock, [&] { return pool_->queue.empty() && pool_->running == 0; });
}

void TaskRuntime::worker_loop(std::shared_ptr<Pool> pool) {
    using namespace std::chrono_literals;
    std::unique_lock lock(pool->mutex);
    for (;;) {
        ++pool->idle;
        bool woke = pool->work_ready.wait_for(
            lock, 30s, [&] { return !pool->queue.empty() || pool->stopping; });
        --pool->idle;
        if (!woke || pool->queue.empty()) break;
        auto task = std::move(pool->queue.front());
        pool->queue.pop_front();
        ++pool->running;
        lock.unlock();
        task();
        task = nullptr;  // the task's captures go before the pool is seen idle
        lock.lock();
        --pool->running;
        if (pool->queue.empty() && pool->running == 0) pool->all_done.notify_all();
    }
    --pool->threads;
}

}  // namespace trelm::app
