// Hands work to the thread that runs the GLib main loop.
//
// GTK and WebKit may only be touched from the thread that initialised them. Work from other
// threads is queued here and run there by an idle source of the default main context. Once the
// loop has ended the queue is closed: later work is refused, and work still queued is destroyed
// without running, so that a thread waiting for it learns that it will never run.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace quillaret::platform::gtk {

class MainThread {
public:
    MainThread();
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // The calling thread becomes the main thread.
    void adopt_current_thread();
    bool is_current() const;

    // Queues `work`; false (and `work` dropped unrun) once the queue is closed.
    bool post(std::function<void()> work);

    // Closes the queue: runs nothing more, destroys what is still queued.
    void close();
    bool closed() const;

    // Runs `fn` on the main thread and returns its result: directly when called there, else
    // queued and waited for. `fallback` is returned when the work can no longer run.
    template <class F, class R = std::invoke_result_t<F&>>
    R call(F&& fn, R fallback) {
        if (is_current()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> answer = promise->get_future();
        // The queued work holds the only reference to the promise: destroyed unrun, it breaks
        // the promise and so releases the waiting thread.
        bool queued = post([promise = std::move(promise), fn = std::forward<F>(fn)]() mutable {
            promise->set_value(fn());
        });
        if (!queued) return fallback;
        try {
            return answer.get();
        } catch (const std::future_error&) {
            // Destroyed unrun: the loop ended while the work was queued.
            return fallback;
        }
    }

private:
    void drain();
    static int on_idle(void* self);

    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    unsigned m_source = 0;  // the pending idle source, 0 when none
    bool m_closed = false;
    std::thread::id m_thread;
};

}  // namespace quillaret::platform::gtk
