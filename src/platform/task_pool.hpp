// The asynchronous task runtime: a few worker threads and a queue. Nothing joins a task; the
// workers are detached and end with the process, so a task that waits forever (for a dialog the
// user never answers, say) holds one worker and nothing else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillaret::platform {

class TaskPool {
public:
    explicit TaskPool(std::size_t workers = 4);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> work);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
        std::size_t workers = 0;
        bool stopping = false;
    };
    static void start_worker(const std::shared_ptr<Shared>& shared);
    static void work_loop(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    std::size_t m_base_workers;
};

}  // namespace quillaret::platform
