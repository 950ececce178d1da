// Where C code or a thread calls into ours: a throw is logged in one line and the program goes on.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/boundary.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/single_instance.hpp"
#include "platform/task_pool.hpp"
#include "unit_support.hpp"

using namespace quillaret::platform;
using namespace quillaret::platform::gtk;
using namespace std::chrono_literals;
using quillaret::gtk_testing::iterate_until;
using quillaret::gtk_testing::wait_until;
using quillaret::gtk_testing::wake_main_loop;

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

// The test expects guard_boundary to hand back the callable's own value when it returns normally
// and the given fallback when it throws; in the form without a fallback it gives true or false.
// Stderr is read only after all five calls, so every line they log is in err.
TEST(Boundary, AThrowIsLoggedOnceAndTheFallbackReturned) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(guard_boundary("window", "a test", [] { return 5; }, -1), 5);
    // A std::runtime_error is expected to be logged with its what() text, here "kaputt", after the
    // place and the text "going on: ".
    EXPECT_EQ(guard_boundary("window", "a test", []() -> int { throw std::runtime_error("kaputt"); }, -1), -1);
    EXPECT_FALSE(guard_boundary("download", "another test", [] { throw std::bad_alloc(); }));
    // A thrown int has no message, so the test expects the generic text checked below. The place
    // holds a newline, which must not reach the log raw.
    EXPECT_FALSE(guard_boundary("js", "a third\ntest", [] { throw 42; }));
    EXPECT_TRUE(guard_boundary("js", "a test", [] {}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[desktop][window] Unexpected failure in a test, going on: kaputt\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[desktop][download] Unexpected failure in another test, going on: std::bad_alloc\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("going on: an exception of an unknown type\n"), std::string::npos) << err;
    // Expects exactly three lines, one per throw at 40, 41 and 42. The calls at 39 and 43 log
    // nothing, and the newline in the place at 42 must have been escaped, or the count would be
    // four.
    EXPECT_EQ(count_of(err, "\n"), 3u) << "one line each, the text of the place escaped: " << err;
}

// The second posted task throws. The third must still run, and a blocking call whose work throws
// must still return.
TEST(Boundary, AThrowingTaskLeavesTheMainThreadQueueRunning) {
    MainThread main;
    std::vector<std::string> ran;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(main.post([&] { ran.push_back("first"); }));
    ASSERT_TRUE(main.post([] { throw std::runtime_error("queued work failed"); }));
    ASSERT_TRUE(main.post([&] { ran.push_back("after the throw"); }));
    // A call whose work throws gives its caller the fallback instead of waiting forever.
    std::atomic<int> answer{0};
    // call() waits until the main loop runs its work. That loop only turns inside iterate_until on
    // this thread, so the caller needs a thread of its own.
    std::thread caller([&] {
        answer = main.call([]() -> int { throw std::bad_alloc(); }, -1);
        // Wakes the loop so that iterate_until checks its condition again once answer is set,
        // instead of waiting for some other event.
        wake_main_loop();
    });
    // answer starts at 0, which neither result can be. Once it reads -1, the call has returned
    // with its fallback.
    ASSERT_TRUE(iterate_until([&] { return ran.size() == 2 && answer != 0; }));
    caller.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "after the throw"}));
    EXPECT_EQ(answer, -1);
    EXPECT_NE(err.find("[desktop][window] Unexpected failure in work queued for the main thread, going on: "
                       "queued work failed\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("going on: std::bad_alloc\n"), std::string::npos) << err;
    // The captured log is read first, then the queue is closed, and the test ends there.
    main.close();
}

// A pool of one worker: the second task can only run on the same worker the first one threw on. So
// later becoming true shows that the worker survived the throw.
TEST(Boundary, AThrowingTaskLeavesThePoolWorking) {
    // Its exception is destroyed once the guard's handler (and its log line) is done with it.
    struct Failure : std::runtime_error {
        std::atomic<bool>* handled;
        Failure(std::atomic<bool>* flag) : std::runtime_error("task failed"), handled(flag) {}
        Failure(const Failure&) = default;
        // Every copy's destruction sets the flag. Waiting at 93 for handled means the guard's
        // handler has finished, and its log line is written before the capture ends.
        ~Failure() override { *handled = true; }
    };
    TaskPool pool(1);
    std::atomic<bool> handled{false};
    std::atomic<bool> later{false};
    testing::internal::CaptureStderr();
    pool.spawn([&] { throw Failure(&handled); });
    pool.spawn([&] { later = true; });
    const bool ran = wait_until([&] { return later && handled; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_NE(err.find("Unexpected failure in a background task, going on: task failed\n"), std::string::npos) << err;
}

TEST(Boundary, AThrowingHandOverHandlerLeavesTheListenerServing) {
    // The folder name carries the process id, so runs that overlap on one machine each claim in a
    // folder of their own.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillaret-boundary-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Leaves the folder with owner-only rights (0700) before any claim uses it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::atomic<int> calls{0};
    std::vector<std::string> second_args;
    std::mutex mutex;
    testing::internal::CaptureStderr();
    {
        // The handler throws on its first message and records the args of the next one under the
        // mutex. The first message is the first hand-over at 118, the second is the second.
        auto first = claim_single_instance_in(dir, "com.example.boundary", {{"first"}, "/"},
                                              [&](SingleInstanceMessage message) {
                                                  if (++calls == 1) throw std::runtime_error("handler failed");
                                                  std::lock_guard lock(mutex);
                                                  second_args = message.args;
                                              });
        ASSERT_TRUE(first) << first.error().message;
        // The first claim keeps the instance itself rather than handing over, so its handler is
        // the listener the hand-overs reach.
        ASSERT_FALSE(first->handed_over);
        for (const char* link : {"quillaret://one", "quillaret://two"}) {
            // Each later launch passes no handler and hands its args over. Both must report
            // handed_over even though the listener's handler threw on the first one.
            auto other = claim_single_instance_in(dir, "com.example.boundary", {{"prog", link}, "/"}, nullptr);
            ASSERT_TRUE(other) << other.error().message;
            EXPECT_TRUE(other->handed_over) << link;
        }
        // The closing brace after this destroys first, which ends the listener before stderr is
        // read and the folder removed.
        EXPECT_TRUE(wait_until([&] { return calls == 2; }));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::filesystem::remove_all(dir);
    // Taken under the same mutex the handler wrote second_args under.
    std::lock_guard lock(mutex);
    // Only the second launch's args are kept: those of the first went to the call that threw.
    EXPECT_EQ(second_args, (std::vector<std::string>{"prog", "quillaret://two"}));
    EXPECT_NE(err.find("[desktop][deep-link] Unexpected failure in the hand-over of a second launch, going on: "
                       "handler failed\n"),
              std::string::npos)
        << err;
}
