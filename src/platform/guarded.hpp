// A value behind a mutex that remembers when an operation failed while holding it.
//
// When code that holds the lock leaves by an exception, the guard marks the lock broken for the
// rest of the run; every later holder sees `broken()` and must treat the value as unavailable.
// A plain std::mutex has no such state, and the window-state store and the download tracker
// both promise that a half-done update is never built on.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace quillaret::platform {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        explicit Lock(Guarded& owner)
            : m_owner(owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (std::uncaught_exceptions() > m_exceptions) m_owner.m_broken = true;
        }

        bool broken() const noexcept { return m_owner.m_broken; }
        // The guarded value; only meaningful while !broken().
        T& operator*() noexcept { return m_owner.m_value; }
        T* operator->() noexcept { return &m_owner.m_value; }
        // Marks the lock broken explicitly, for failures that are not exceptions.
        void mark_broken() noexcept { m_owner.m_broken = true; }

    private:
        Guarded& m_owner;
        std::lock_guard<std::mutex> m_lock;
        int m_exceptions;
    };

    Lock lock() { return Lock(*this); }

private:
    std::mutex m_mutex;
    bool m_broken = false;  // written and read only under m_mutex
    T m_value{};
};

}  // namespace quillaret::platform
