// The end of the program while lasting work (platform/lasting_work.hpp) is under way, played in
// a child process of the test: the end is process-wide and cannot be undone.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/lasting_work.hpp"

namespace quillaret::testing {

// What became of the child.
struct Ending {
    int status = -1;      // the exit status; -1 when it did not exit by itself
    bool paused = false;  // the work had reached the checkpoint when the end began
};

// In a child process: runs `work` on a thread of its own; at the work's `pause_at`-th checkpoint
// (counting from 1) the work waits there while the process ends as the program does
// (platform::exit_process with status 7), so that the end begins in the middle of the work.
inline Ending end_in_the_middle(std::function<void()> work, int pause_at) {
    std::fflush(stdout);
    std::fflush(stderr);
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(report[0]);
        std::mutex mutex;
        std::condition_variable changed;
        int reached = 0;
        bool done = false;
        auto& lasting = platform::lasting_work();
        lasting.set_checkpoint_pause([&] {
            bool pause = false;
            {
                std::lock_guard lock(mutex);
                pause = ++reached == pause_at;
            }
            changed.notify_all();
            // Held here until the end has begun; the work then goes on while the end waits.
            if (pause) lasting.wait_closed(std::chrono::seconds(30));
        });
        std::thread([&, work = std::move(work)] {
            work();
            std::lock_guard lock(mutex);
            done = true;
            changed.notify_all();
        }).detach();
        bool paused = false;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return reached >= pause_at || done; });
            paused = reached >= pause_at;
        }
        const char answer = paused ? 'p' : 'n';
        if (::write(report[1], &answer, 1) != 1) ::_exit(2);
        platform::exit_process(7);
    }
    ::close(report[1]);
    Ending ending;
    char answer = 0;
    ending.paused = ::read(report[0], &answer, 1) == 1 && answer == 'p';
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
    return ending;
}

// Runs `work` in a child process and returns the text it returns (at most a few kilobytes), or
// "the child failed: {wait status}" when the child did not end normally.
inline std::string text_from_child(const std::function<std::string()>& work) {
    std::fflush(stdout);
    std::fflush(stderr);
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(report[0]);
        const std::string text = work();
        const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 2);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + std::to_string(status);
    return text;
}

// In a child process: begins the end of the program first, then runs `work` and returns what it
// returns, as text_from_child does.
inline std::string after_the_end_began(const std::function<std::string()>& work) {
    return text_from_child([&] {
        platform::lasting_work().close(std::chrono::milliseconds(0));
        return work();
    });
}

}  // namespace quillaret::testing
