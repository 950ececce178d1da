// Work that would leave damage behind if the process ended in its middle: an update's files
// being swapped into the program folder (half of one version, half of the other), a file being
// written to a place the user chose (a hidden temporary file left in their folder). Such work
// holds a hold while it runs. When the program ends it waits, for a bounded time, until every
// hold has been let go; from the moment the end begins no hold is given out any more, so such
// work that has not started yet does not start.
//
// Work that only reads or waits (update checks, downloads still arriving, open dialogs) takes no
// hold and is not waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace quillaret::platform {

class LastingWork {
public:
    // One piece of work under way; lets go when destroyed.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        ~Hold();
        // A point between two steps of the work: runs the pause a test has set, if any.
        void checkpoint() const;

    private:
        friend class LastingWork;
        explicit Hold(LastingWork& owner) : m_owner(&owner) {}
        LastingWork* m_owner;
    };

    // A hold for work that is about to start, or none once the end has begun.
    std::optional<Hold> hold();

    // Begins the end: no hold is given out from now on. Then waits until every hold has been
    // let go, or `limit` has passed; true when none is left.
    bool close(std::chrono::milliseconds limit);
    bool closed() const;

    // Waits until the end has begun or `limit` has passed; true when it has begun. For a pause
    // that lets the end catch work in its middle.
    bool wait_closed(std::chrono::milliseconds limit) const;

    // Tests only: `pause` runs at every checkpoint of held work from now on (none: nothing).
    void set_checkpoint_pause(std::function<void()> pause);

private:
    void let_go();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::size_t m_held = 0;
    bool m_closed = false;
    std::function<void()> m_pause;
};

// The process's one register of lasting work.
LastingWork& lasting_work();

// How long the end of the program waits for lasting work.
inline constexpr std::chrono::seconds lasting_work_limit{5};

// Ends the process with `status` once lasting work has finished, or lasting_work_limit has
// passed (saying so on standard error).
[[noreturn]] void exit_process(int status);

}  // namespace quillaret::platform
