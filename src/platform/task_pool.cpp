#include "platform/task_pool.hpp"

#include <exception>
#include <thread>

#include "platform/boundary.hpp"

namespace quillaret::platform {

namespace {
// Workers beyond the base count are started only while every worker is busy, so that tasks
// which block for long (save dialogs, downloads) cannot starve the rest; they stay for reuse.
constexpr std::size_t max_workers = 64;
}  // namespace

TaskPool::TaskPool(std::size_t workers)
    : m_shared(std::make_shared<Shared>()), m_base_workers(workers == 0 ? 1 : workers) {
    for (std::size_t i = 0; i < m_base_workers; ++i) start_worker(m_shared);
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_all();
}

void TaskPool::start_worker(const std::shared_ptr<Shared>& shared) {
    {
        std::lock_guard lock(shared->mutex);
        ++shared->workers;
    }
    std::thread(&TaskPool::work_loop, shared).detach();
}

void TaskPool::spawn(std::function<void()> work) {
    if (!work) return;
    bool grow = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(std::move(work));
        grow = m_shared->idle < m_shared->queue.size() && m_shared->workers < max_workers;
    }
    if (grow) start_worker(m_shared);
    m_shared->wake.notify_one();
}

void TaskPool::work_loop(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        --shared->idle;
        if (shared->queue.empty()) break;  // stopping with nothing left to do
        std::function<void()> work = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        // A task's failure is its own; it must not take the worker (and the process) down.
        guard_boundary("window", "a background task", [&] {
            work();
            work = nullptr;
        });
        work = nullptr;
        lock.lock();
    }
    --shared->workers;
}

}  // namespace quillaret::platform
