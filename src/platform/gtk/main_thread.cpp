#include "platform/gtk/main_thread.hpp"

#include <glib.h>

#include "platform/boundary.hpp"

namespace quillaret::platform::gtk {

MainThread::MainThread() : m_thread(std::this_thread::get_id()) {}

MainThread::~MainThread() {
    // A pending idle source must not outlive the queue it drains.
    std::lock_guard lock(m_mutex);
    if (m_source != 0) g_source_remove(m_source);
}

void MainThread::adopt_current_thread() {
    std::lock_guard lock(m_mutex);
    m_thread = std::this_thread::get_id();
}

bool MainThread::is_current() const {
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_thread;
}

bool MainThread::post(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_queue.push_back(std::move(work));
    // One idle source drains everything queued up to the moment it runs. Default priority puts
    // queued work ahead of redraws, as a reply to a waiting thread should be.
    if (m_source == 0) m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::on_idle, this, nullptr);
    return true;
}

int MainThread::on_idle(void* self) {
    static_cast<MainThread*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void MainThread::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        m_source = 0;
        batch.swap(m_queue);
    }
    for (auto& work : batch) {
        if (closed()) break;  // the loop ended inside an earlier item
        // One failing item must not take the rest (or the process) with it. A call() whose work
        // threw leaves its promise unset: the waiting thread gets its fallback.
        guard_boundary("window", "work queued for the main thread", [&] {
            work();
            work = nullptr;  // release what the work captured before the next item runs
        });
        work = nullptr;
    }
}

void MainThread::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_queue);
        if (m_source != 0) {
            g_source_remove(m_source);
            m_source = 0;
        }
    }
    // Destroyed outside the lock: a destructor may post again (and be refused).
    dropped.clear();
}

bool MainThread::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}  // namespace quillaret::platform::gtk
