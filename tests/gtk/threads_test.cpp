// The GTK backend's threads without a display: the save dialog's hand-over, the main-thread
// queue and the task pool; and the work the end of the process waits for.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/save_answer.hpp"
#include "platform/lasting_work.hpp"
#include "platform/task_pool.hpp"
#include "unit_support.hpp"

using namespace quillaret::platform;
using namespace quillaret::platform::gtk;
using namespace std::chrono_literals;
using quillaret::gtk_testing::wait_until;

// ---- the save dialog's answer

TEST(SaveAnswer, RunsOnceOnAThreadOfItsOwn) {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::thread::id ran_on;
    std::optional<std::filesystem::path> got;
    // Held by the callback alone: once it has expired, no copy of the callback is left to run.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> callback_alive = alive;
    auto answer = std::make_shared<SaveAnswer>([&, alive](std::optional<SaveDestination> choice) {
        std::lock_guard lock(mutex);
        ++calls;
        ran_on = std::this_thread::get_id();
        if (choice) got = choice->path;
        done.notify_all();
    });
    alive.reset();
    EXPECT_TRUE(answer->answer(std::filesystem::path("/tmp/a.pdf")));
    EXPECT_FALSE(answer->answer(std::nullopt));
    answer->drop();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return calls > 0; }));
    lock.unlock();
    // The answer's thread destroys the callback when it ends; from then on nothing can call it.
    ASSERT_TRUE(wait_until([&] { return callback_alive.expired(); }));
    lock.lock();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(got, std::filesystem::path("/tmp/a.pdf"));
}

TEST(SaveAnswer, DroppedCallbackNeverRuns) {
    std::atomic<int> calls{0};
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> callback_alive = alive;
    auto answer = std::make_shared<SaveAnswer>([&calls, alive](std::optional<SaveDestination>) { ++calls; });
    alive.reset();
    answer->drop();
    // Dropping destroys the callback at once: no thread holds a copy that could still run.
    EXPECT_TRUE(callback_alive.expired());
    EXPECT_FALSE(answer->answer(std::filesystem::path("/tmp/x")));
    EXPECT_TRUE(callback_alive.expired());
    EXPECT_EQ(calls.load(), 0);
}

TEST(SaveAnswer, CancelArrivesAsNone) {
    std::promise<std::optional<SaveDestination>> result;
    SaveAnswer answer([&](std::optional<SaveDestination> choice) { result.set_value(choice); });
    answer.answer(std::nullopt);
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(future.get().has_value());
}

// ---- the main-thread queue (GLib only, no display)

TEST(MainThreadQueue, RunsPostedWorkOnTheLoopThreadAndAnswersCalls) {
    MainThread main;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id loop_thread = std::this_thread::get_id();
    std::atomic<bool> posted_ran_on_loop{false};
    int answer = 0;
    std::thread worker([&] {
        EXPECT_FALSE(main.is_current());
        main.post([&] { posted_ran_on_loop = std::this_thread::get_id() == loop_thread; });
        answer = main.call([&] { return main.is_current() ? 42 : -1; }, -2);
        main.post([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    EXPECT_TRUE(posted_ran_on_loop.load());
    EXPECT_EQ(answer, 42);
    // Called on the main thread itself, the work runs at once (no deadlock).
    EXPECT_EQ(main.call([] { return 7; }, 0), 7);
    g_main_loop_unref(loop);
}

TEST(MainThreadQueue, ClosedQueueReleasesWaitersAndRefusesWork) {
    MainThread main;
    std::atomic<int> result{0};
    // Nothing runs the loop: the worker's call waits in the queue until the close releases it.
    // The queue's idle source on the default context is the sign that the call is queued.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_FALSE(g_main_context_pending(nullptr)) << "work of an earlier test is still queued";
    std::thread worker([&] { result = main.call([] { return 1; }, -1); });
    EXPECT_TRUE(wait_until([] { return g_main_context_pending(nullptr) != FALSE; }));
    EXPECT_EQ(result.load(), 0) << "the call returned before anything released it";
    main.close();
    worker.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_FALSE(main.post([] {}));
    std::thread later([&] { result = main.call([] { return 1; }, -2); });
    later.join();
    EXPECT_EQ(result.load(), -2);
}

TEST(MainThreadQueue, WorkQueuedAtCloseIsDestroyedUnrun) {
    MainThread main;
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = marker;
    bool ran = false;
    ASSERT_TRUE(main.post([marker, &ran] { ran = true; }));
    marker.reset();
    EXPECT_FALSE(watch.expired());
    main.close();
    EXPECT_TRUE(watch.expired());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

// ---- the task pool

TEST(TaskPool, RunsTasksOffTheCallingThreadEvenWhenAllWorkersBlock) {
    TaskPool pool(2);
    std::mutex mutex;
    std::condition_variable release;
    bool open = false;
    std::atomic<int> blocked{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        pool.spawn([&] {
            ++blocked;
            {
                std::unique_lock lock(mutex);
                release.wait(lock, [&] { return open; });
            }
            ++finished;  // the task's last touch of this test's variables
        });
    }
    // Three tasks block two base workers; a fourth still runs.
    std::atomic<bool> fourth{false};
    pool.spawn([&] { fourth = true; });
    EXPECT_TRUE(wait_until([&] { return fourth.load(); }));
    EXPECT_TRUE(wait_until([&] { return blocked.load() == 3; }));
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    release.notify_all();
    // The workers are not joined: the test's variables must outlive the tasks that use them.
    EXPECT_TRUE(wait_until([&] { return finished.load() == 3; }));
}

TEST(TaskPool, AThrowingTaskDoesNotStopTheWorkers) {
    TaskPool pool(1);
    pool.spawn([] { throw std::runtime_error("task failure"); });
    std::atomic<bool> after{false};
    pool.spawn([&] { after = true; });
    EXPECT_TRUE(wait_until([&] { return after.load(); }));
}

// ---- work the end of the process waits for

TEST(LastingWork, TheEndWaitsForHeldWorkAndThenAdmitsNoMore) {
    LastingWork lasting;
    auto first = lasting.hold();
    ASSERT_TRUE(first);
    std::atomic<bool> finished{false};
    // The work goes on once the end has begun, and only then finishes.
    std::thread worker([&, hold = std::move(*first)]() mutable {
        EXPECT_TRUE(lasting.wait_closed(30s));
        finished = true;
        { auto gone = std::move(hold); }
    });
    EXPECT_TRUE(lasting.close(30s));
    EXPECT_TRUE(finished.load()) << "the end did not wait for the work";
    EXPECT_TRUE(lasting.closed());
    EXPECT_FALSE(lasting.hold()) << "work that had not started does not start";
    worker.join();
}

TEST(LastingWork, TheEndWaitsOnlySoLong) {
    LastingWork lasting;
    auto stuck = lasting.hold();
    ASSERT_TRUE(stuck);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(lasting.close(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
    EXPECT_FALSE(lasting.hold());
    // A pause set for checkpoints runs at each of them; without one they do nothing.
    int paused = 0;
    stuck->checkpoint();
    lasting.set_checkpoint_pause([&] { ++paused; });
    stuck->checkpoint();
    stuck->checkpoint();
    EXPECT_EQ(paused, 2);
}
