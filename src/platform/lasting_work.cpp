/*
 * Counts the holds of lasting work under one mutex and lets the end of the process wait on a
 * condition variable until the count reaches zero. hold() refuses once close() has marked the
 * register closed; each Hold lets go once, from its destructor, which decrements and wakes
 * waiters. close() also wakes wait_closed(), so a test pause at a checkpoint can block until the
 * end begins.
 */
#include "platform/lasting_work.hpp"

#include <cstdlib>
#include <utility>

#include "platform/log.hpp"

namespace quillaret::platform {

// The moved-from hold is emptied so only one of the pair lets go.
LastingWork::Hold::Hold(Hold&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}

LastingWork::Hold::~Hold() {
    if (m_owner != nullptr) m_owner->let_go();
}

void LastingWork::Hold::checkpoint() const {
    if (m_owner == nullptr) return;
    // Copied under the lock and run outside it, so the pause may call wait_closed without blocking
    // on a mutex already held.
    std::function<void()> pause;
    {
        std::lock_guard lock(m_owner->m_mutex);
        pause = m_owner->m_pause;
    }
    if (pause) pause();
}

std::optional<LastingWork::Hold> LastingWork::hold() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return std::nullopt;
    ++m_held;
    return Hold(*this);
}

void LastingWork::let_go() {
    {
        std::lock_guard lock(m_mutex);
        --m_held;
    }
    m_changed.notify_all();
}

bool LastingWork::close(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
    return m_changed.wait_for(lock, limit, [this] { return m_held == 0; });
}

bool LastingWork::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool LastingWork::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_closed; });
}

void LastingWork::set_checkpoint_pause(std::function<void()> pause) {
    std::lock_guard lock(m_mutex);
    m_pause = std::move(pause);
}

LastingWork& lasting_work() {
    // Never destroyed: workers may let go of their holds while the process ends.
    static auto* const work = new LastingWork;
    return *work;
}

void exit_process(int status) {
    // The process exits with status even when holds remain after the limit.
    if (!lasting_work().close(lasting_work_limit)) {
        log::err("[desktop][exit] Ending while an update or a file is still being written");
    }
    std::exit(status);
}

}  // namespace quillaret::platform
