// The GTK backend's parts that need no display: accelerators, the bridge's wire form, launch
// links, the save dialog's hand-over, the main-thread queue, the task pool and the
// single-instance service between processes.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gtk/accelerator.hpp"
#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/deep_links.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/save_answer.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/task_pool.hpp"

using namespace quillaret::platform;
using namespace quillaret::platform::gtk;
using namespace std::chrono_literals;

namespace {

// Builds a folder for one test under the system temp folder, named from `name` and this process's
// id, so parallel runs don't collide (for example "stale" in process 1234 gives
// quillaret-gtk-unit-stale-1234). Anything left there by an earlier run is removed first, so each
// test starts empty.
std::filesystem::path fresh_dir(const std::string& name) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillaret-gtk-unit-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Owner-only (0700) access: the runtime-folder test below accepts this folder as private, and
    // the peer test opens it up again on purpose.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

// Polls `pred` every 5 ms until it holds or `limit` has passed. After the deadline it checks one
// last time, so a condition that became true during the final sleep still counts. It returns false
// only if that last check fails too.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace

// ---- accelerators

TEST(Accelerator, CmdOrCtrlMeansControl) {
    // CmdOrCtrl sets only the control flag. A character key comes back lowercased in `character`
    // and leaves `key_name` empty.
    auto parsed = parse_accelerator("CmdOrCtrl+P");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->control);
    EXPECT_FALSE(parsed->shift);
    EXPECT_FALSE(parsed->super);
    EXPECT_EQ(parsed->character, U'p');
    EXPECT_TRUE(parsed->key_name.empty());
}

TEST(Accelerator, ShiftAndPunctuation) {
    auto home = parse_accelerator("CmdOrCtrl+Shift+H");
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->control && home->shift);
    EXPECT_EQ(home->character, U'h');
    // The C++ literal holds a single backslash, so the key is "\".
    auto backslash = parse_accelerator("CmdOrCtrl+\\");
    ASSERT_TRUE(backslash);
    EXPECT_EQ(backslash->character, U'\\');
    auto bracket = parse_accelerator("CmdOrCtrl+[");
    ASSERT_TRUE(bracket);
    EXPECT_EQ(bracket->character, U'[');
    // The last "+" is the key itself, not a separator.
    auto plus = parse_accelerator("Ctrl++");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->character, U'+');
}

TEST(Accelerator, NamedKeys) {
    // A named key fills `key_name` instead of `character`; a function key with no modifier sets no
    // flag.
    auto f5 = parse_accelerator("F5");
    ASSERT_TRUE(f5);
    EXPECT_EQ(f5->key_name, "F5");
    EXPECT_FALSE(f5->control);
    auto enter = parse_accelerator("Alt+Enter");
    ASSERT_TRUE(enter);
    EXPECT_TRUE(enter->alt);
    EXPECT_EQ(enter->key_name, "Return");
    // Plain Cmd sets `super`, unlike CmdOrCtrl, which sets `control`.
    auto super = parse_accelerator("Cmd+Left");
    ASSERT_TRUE(super);
    EXPECT_TRUE(super->super);
    EXPECT_EQ(super->key_name, "Left");
}

// Refused in turn: empty text, a trailing separator, modifiers with no key, an unknown modifier, a
// function key past the accepted range, an unknown key name, and an extra key after "+" used as a
// key.
TEST(Accelerator, RejectsWhatNamesNoKey) {
    EXPECT_FALSE(parse_accelerator(""));
    EXPECT_FALSE(parse_accelerator("Ctrl+"));
    EXPECT_FALSE(parse_accelerator("Ctrl+Shift"));
    EXPECT_FALSE(parse_accelerator("Hyper+P"));
    EXPECT_FALSE(parse_accelerator("Ctrl+F25"));
    EXPECT_FALSE(parse_accelerator("Ctrl+NoSuchKey"));
    EXPECT_FALSE(parse_accelerator("Ctrl++P"));
}

// ---- the bridge's wire form

TEST(BridgeProtocol, ScriptHoldsNoSecretAndTokenScriptTargetsItsSetup) {
    // The script must name the message handler, both window properties and the check for frames.
    // It must keep none of the placeholder words, and it must be identical on every call, so no
    // per-view token is built into it.
    std::string script = bridge_script();
    EXPECT_NE(script.find("handlers.quillaretBridge"), std::string::npos);
    EXPECT_NE(script.find("\"__quillaretBridge\""), std::string::npos);
    EXPECT_NE(script.find("\"__quillaretBridgeSetup\""), std::string::npos);
    EXPECT_NE(script.find("window.top !== window"), std::string::npos);
    EXPECT_EQ(script.find("HANDLER"), std::string::npos);
    EXPECT_EQ(script.find("GLOBAL"), std::string::npos);
    EXPECT_EQ(script, bridge_script()) << "the same script for every view";
    // The token script calls the setup function only if the page defines it as a function.
    std::string token = bridge_token_script("0123abcd");
    EXPECT_EQ(token, "typeof window.__quillaretBridgeSetup === \"function\" && "
                     "window.__quillaretBridgeSetup(\"0123abcd\");");
}

namespace {
// Shorthand for a bridge message: std::nullopt in any field stands for a property the page did not
// send.
BridgeMessage message_of(std::optional<std::string> token, std::optional<std::string> command,
                         std::optional<std::string> kind, std::optional<std::string_view> args,
                         std::vector<std::pair<std::string, std::string>> large = {}) {
    return BridgeMessage{std::move(token), std::move(command), std::move(kind), args, std::move(large)};
}
}  // namespace

// Token and command pass through as they are; the JSON text is parsed, so the second element of
// [1,2] reads back as the number 2.
TEST(BridgeProtocol, DecodesJsonArguments) {
    BridgeMessage message = message_of("secret", "echo", "json", R"({"a":[1,2],"b":"x"})");
    auto call = decode_bridge_message(message);
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->token, "secret");
    EXPECT_EQ(call->command, "echo");
    ASSERT_TRUE(call->args);
    EXPECT_EQ((*call->args)["a"][1], 2);
    EXPECT_EQ((*call->args)["b"], "x");
}

// A "raw" message carries no JSON text, and its call has no parsed arguments.
TEST(BridgeProtocol, RawPayloadHasNoArguments) {
    BridgeMessage message = message_of("secret", "upload", "raw", std::nullopt);
    auto call = decode_bridge_message(message);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->args.has_value());
}

// A missing token gives the specific bridge_foreign_message error. An empty token is refused as
// well.
TEST(BridgeProtocol, RefusesMessagesWithoutToken) {
    auto missing = decode_bridge_message(message_of(std::nullopt, "echo", "json", "{}"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, bridge_foreign_message);
    EXPECT_FALSE(decode_bridge_message(message_of("", "echo", "json", "{}")));
}

TEST(BridgeProtocol, RefusesMalformedMessages) {
    // Refused in order: no command, no kind, an unknown kind, and a json kind with no text.
    EXPECT_FALSE(decode_bridge_message(message_of("t", std::nullopt, "json", "{}")));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "echo", std::nullopt, "{}")));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "echo", "other", "{}")));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "echo", "json", std::nullopt)));
    // For text that doesn't parse, the error message names the command, so the failing call can be
    // identified.
    auto bad = decode_bridge_message(message_of("t", "echo", "json", "{nope"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("echo"), std::string::npos);
}

// Strings sent beside the JSON text are merged into the argument object as extra keys; the
// 200000-character value must arrive at full length.
TEST(BridgeProtocol, LargeStringsJoinTheArgumentObject) {
    std::string big(200000, 'A');
    auto call = decode_bridge_message(message_of("t", "save", "json", R"({"filename":"a.pdf"})", {{"dataBase64", big}}));
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ((*call->args)["filename"], "a.pdf");
    EXPECT_EQ((*call->args)["dataBase64"].get<std::string>().size(), big.size());
    // A key both in the text and beside it, or beside something that is no object, is refused.
    EXPECT_FALSE(decode_bridge_message(message_of("t", "save", "json", R"({"dataBase64":"x"})", {{"dataBase64", big}})));
    EXPECT_FALSE(decode_bridge_message(message_of("t", "save", "json", "[1]", {{"k", big}})));
}

// Every reply is an object with "ok" and "value"; a refusal carries its message as the value.
TEST(BridgeProtocol, RepliesAreJsonEnvelopes) {
    auto ok = nlohmann::json::parse(encode_bridge_reply(true, {{"n", 1}}));
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["value"]["n"], 1);
    auto refused = nlohmann::json::parse(encode_bridge_reply(false, "Command x not found"));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["value"], "Command x not found");
    // Text that is not UTF-8 does not make the answer fail.
    auto broken = nlohmann::json::parse(encode_bridge_reply(true, std::string("a\xff")));
    EXPECT_EQ(broken["value"], "a\xEF\xBF\xBD");
}

// ---- launch links

TEST(DeepLinks, KeepsOnlyLinksOfTheSchemesInOrder) {
    std::vector<std::string> args{"--flag", "quillaret://projekte/1", "https://example.org/",
                                  "QUILLARET://x", "not a url", "quillaret://projekte/1"};
    auto found = urls_of_schemes(args, {"quillaret"});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], "quillaret://projekte/1");
    EXPECT_EQ(found[1], "QUILLARET://x");
    EXPECT_EQ(found[2], "quillaret://projekte/1");
    EXPECT_TRUE(urls_of_schemes(args, {}).empty());
}

// ---- the save dialog's answer

TEST(SaveAnswer, RunsOnceOnAThreadOfItsOwn) {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::thread::id ran_on;
    std::optional<std::filesystem::path> got;
    // Holds the values the callback records and reads them only under `mutex`, because the
    // callback runs on another thread.
    auto answer = std::make_shared<SaveAnswer>([&](std::optional<std::filesystem::path> choice) {
        std::lock_guard lock(mutex);
        ++calls;
        ran_on = std::this_thread::get_id();
        got = std::move(choice);
        done.notify_all();
    });
    // Only the first answer is taken (true); any later answer returns false. Dropping after the
    // answer doesn't stop the call already handed off.
    EXPECT_TRUE(answer->answer(std::filesystem::path("/tmp/a.pdf")));
    EXPECT_FALSE(answer->answer(std::nullopt));
    answer->drop();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return calls > 0; }));
    lock.unlock();
    // Gives a second, wrong call time to arrive before `calls` is checked for exactly 1.
    std::this_thread::sleep_for(50ms);
    lock.lock();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(got, std::filesystem::path("/tmp/a.pdf"));
}

// Dropped before any answer: answer() returns false and the callback never runs. The sleep gives a
// stray thread time to show up.
TEST(SaveAnswer, DroppedCallbackNeverRuns) {
    std::atomic<int> calls{0};
    auto answer = std::make_shared<SaveAnswer>([&](std::optional<std::filesystem::path>) { ++calls; });
    answer->drop();
    EXPECT_FALSE(answer->answer(std::filesystem::path("/tmp/x")));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 0);
}

// A cancel is an empty optional and reaches the callback as one. The wait allows for the callback
// running on its own thread.
TEST(SaveAnswer, CancelArrivesAsNone) {
    std::promise<std::optional<std::filesystem::path>> result;
    SaveAnswer answer([&](std::optional<std::filesystem::path> choice) { result.set_value(choice); });
    answer.answer(std::nullopt);
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(future.get().has_value());
}

// ---- the main-thread queue (GLib only, no display)

TEST(MainThreadQueue, RunsPostedWorkOnTheLoopThreadAndAnswersCalls) {
    // The queue is made on this thread, which then runs the loop, so is_current() is false only on
    // the worker.
    MainThread main;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id loop_thread = std::this_thread::get_id();
    std::atomic<bool> posted_ran_on_loop{false};
    int answer = 0;
    std::thread worker([&] {
        EXPECT_FALSE(main.is_current());
        main.post([&] { posted_ran_on_loop = std::this_thread::get_id() == loop_thread; });
        // call() blocks the worker until the loop thread has run the work; 42 proves the work ran
        // there, and -2 is returned only if the queue refuses it.
        answer = main.call([&] { return main.is_current() ? 42 : -1; }, -2);
        // Quitting is posted last, so the loop keeps running until the worker's call has been
        // answered.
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

// Closing releases a call still waiting in the queue with its fallback value (-1). After that,
// post() returns false and call() returns its fallback (-2) without waiting.
TEST(MainThreadQueue, ClosedQueueReleasesWaitersAndRefusesWork) {
    MainThread main;
    std::atomic<int> result{0};
    // Nothing runs the loop: the worker's call waits in the queue until the close releases it.
    std::thread worker([&] { result = main.call([] { return 1; }, -1); });
    // Nothing runs the loop, so the worker's call can only wait. The pause lets it be queued
    // before close() so that close has a waiter to release.
    std::this_thread::sleep_for(50ms);
    main.close();
    worker.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_FALSE(main.post([] {}));
    std::thread later([&] { result = main.call([] { return 1; }, -2); });
    later.join();
    EXPECT_EQ(result.load(), -2);
}

// The posted work holds the only other copy of `marker`, so the weak pointer shows when the queue
// destroys that work. close() must destroy it at once, and iterating the context afterwards must
// not run it.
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
    // Two base workers. Three tasks that block until `open` is set hold more than that, yet the
    // fourth task must still run, so the pool has to add a worker when all of them are blocked.
    TaskPool pool(2);
    std::mutex mutex;
    std::condition_variable release;
    bool open = false;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 3; ++i) {
        pool.spawn([&] {
            ++blocked;
            std::unique_lock lock(mutex);
            release.wait(lock, [&] { return open; });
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
    // Releases the three blocked tasks by setting `open` under the same mutex that their wait
    // predicate reads.
    release.notify_all();
}

TEST(TaskPool, AThrowingTaskDoesNotStopTheWorkers) {
    // With a single worker, the second task runs only if the exception from the first is contained
    // and the worker keeps going.
    TaskPool pool(1);
    pool.spawn([] { throw std::runtime_error("task failure"); });
    std::atomic<bool> after{false};
    pool.spawn([&] { after = true; });
    EXPECT_TRUE(wait_until([&] { return after.load(); }));
}

// ---- single instance

namespace {

// Collects messages delivered by the listener thread under a mutex and records which thread
// delivered the last one. count() also locks, so the test thread can poll it through wait_until.
struct Received {
    std::mutex mutex;
    std::vector<SingleInstanceMessage> messages;
    std::thread::id thread;
    void add(SingleInstanceMessage message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        thread = std::this_thread::get_id();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

}  // namespace

// The round trip keeps every argument, including a URL with a query and a non-ASCII one, and the
// working folder. Non-string arguments, a missing "cwd" and text that isn't JSON are refused.
TEST(SingleInstance, MessageRoundTrip) {
    SingleInstanceMessage message{{"/usr/bin/quillaret-desktop", "quillaret://a?b=c", "ä"}, "/home/x"};
    auto decoded = decode_single_instance_message(encode_single_instance_message(message));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->cwd, message.cwd);
    EXPECT_FALSE(decode_single_instance_message("{\"args\":[1],\"cwd\":\"/\"}"));
    EXPECT_FALSE(decode_single_instance_message("{\"args\":[]}"));
    EXPECT_FALSE(decode_single_instance_message("nonsense"));
}

// Started by SecondProcessHandsOverAndExitsZero as a process of its own.
TEST(SingleInstanceChild, HandOver) {
    // Runs only inside the child process started by the test below: the environment variable
    // carries the folder where the first instance listens.
    const char* dir = std::getenv("QUILLARET_SINGLE_INSTANCE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "started by SingleInstance.SecondProcessHandsOverAndExitsZero";
    auto second = claim_single_instance_in(dir, "com.example.test", {{"/bin/prog", "quillaret://x/y"}, "/work/dir"}, nullptr);
    // _Exit ends the process at once, without running destructors or exit handlers. Exit code 0
    // means the message was handed over; 3 covers both an error and becoming a first instance.
    std::_Exit(second && second->handed_over ? 0 : 3);
}

TEST(SingleInstance, SecondProcessHandsOverAndExitsZero) {
    auto dir = fresh_dir("handover");
    Received received;
    // The first claim in an empty folder must become the listener, and its callback must collect
    // whatever a later process sends.
    auto first = claim_single_instance_in(dir, "com.example.test", {{"first"}, "/"},
                                          [&](SingleInstanceMessage m) { received.add(std::move(m)); });
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->handed_over);
    ASSERT_TRUE(first->listener);

    std::error_code error;
    // Path of the running test binary, so the same binary can be started again as the second
    // process.
    std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // The values are single-quoted for the shell. The filter runs only the child test, and its
    // output is thrown away.
    std::string command = "QUILLARET_SINGLE_INSTANCE_DIR='" + dir.string() + "' '" + self +
                          "' --gtest_filter=SingleInstanceChild.HandOver >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // std::system returns a wait status, decoded with WIFEXITED and WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The message arrives on the listener's own thread, so the test polls until it has been
    // delivered.
    ASSERT_TRUE(wait_until([&] { return received.count() == 1; }));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.messages[0].args, (std::vector<std::string>{"/bin/prog", "quillaret://x/y"}));
    EXPECT_EQ(received.messages[0].cwd, "/work/dir");
    EXPECT_NE(received.thread, std::this_thread::get_id());
}

TEST(SingleInstance, StaleSocketIsReplacedAndFolderStaysPrivate) {
    auto dir = fresh_dir("stale");
    {
        // Claimed and released in an inner scope, so the folder holds no live first instance when
        // the stale socket is made below.
        auto first = claim_single_instance_in(dir, "app", {{"a"}, "/"}, nullptr);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->listener);
    }
    // A socket file without a listener, as a crash leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir / "app.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the socket file at the path the service uses. Closing it without listening
    // leaves a file that nothing answers on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    Received received;
    // The stale socket must be replaced: this claim becomes the listener instead of handing over.
    auto again = claim_single_instance_in(dir, "app", {{"b"}, "/"},
                                          [&](SingleInstanceMessage m) { received.add(std::move(m)); });
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->handed_over);
    ASSERT_TRUE(again->listener);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // No group or other permission bits may be set on the new socket file.
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST(SingleInstance, IgnoresPeersOfAnotherUser) {
    // Switching to another user id in the child needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto dir = fresh_dir("peer");
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    Received received;
    auto first = claim_single_instance_in(dir, "app", {{"a"}, "/"},
                                          [&](SingleInstanceMessage m) { received.add(std::move(m)); });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->listener);
    // Let anyone reach the socket: only the peer check stands between another user and us.
    ::chmod((dir / "app.sock").c_str(), 0777);
    // Everything the child needs is made before the fork: between fork and exit it only makes
    // system calls (other threads of this process may hold the allocator's locks).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "app.sock").c_str());
    const std::string payload = encode_single_instance_message({{"evil"}, "/"});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops to uid and gid 65534. Exit codes 4 and 5 mark a failed switch or a
        // failed connect, and the parent counts them as failures.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(5);
        // The first instance may hang up at once: a failed send is no failure of the test.
        [[maybe_unused]] ssize_t sent = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        // Only exactly one byte counts as an acknowledgement. A hang-up (0) or an error (-1) both
        // give exit code 0.
        ssize_t got = ::read(fd, &answer, 1);
        _exit(got == 1 ? 7 : 0);  // no acknowledgement for another user
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Gives the listener time to deliver anything it wrongly accepted before checking that nothing
    // arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received.count(), 0u);
}

TEST(SingleInstance, DirectoryFallsBackToAPrivateTempFolder) {
    std::string runtime = fresh_dir("runtime").string();
    const std::string id = "quillaret-unit-" + std::to_string(getpid());
    // A private, absolute XDG_RUNTIME_DIR is used as it is.
    auto from_env = single_instance_directory(id, [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR") return runtime;
        return std::nullopt;
    });
    ASSERT_TRUE(from_env);
    EXPECT_EQ(*from_env, std::filesystem::path(runtime));

    // A runtime folder others may enter, or a relative one, is not used.
    std::filesystem::permissions(runtime, std::filesystem::perms::all);
    // Once the runtime folder is open to all, the service falls back to another folder. Its name
    // holds the effective user id, and it must be a real directory with no group or other bits.
    auto open_env = single_instance_directory(id, [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR") return runtime;
        return std::nullopt;
    });
    ASSERT_TRUE(open_env);
    EXPECT_NE(*open_env, std::filesystem::path(runtime));
    EXPECT_NE(open_env->filename().string().find(std::to_string(geteuid())), std::string::npos);
    struct stat info {};
    // lstat rather than stat, so a symbolic link in that place would not pass as a directory.
    ASSERT_EQ(::lstat(open_env->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    // A relative runtime path is rejected too and leads to the same fallback folder.
    auto relative = single_instance_directory(id, [&](std::string_view) -> std::optional<std::string> {
        return std::string("relative/run");
    });
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, *open_env);
    // An id that climbs out with "../" is refused even with no environment lookup at all.
    EXPECT_FALSE(single_instance_directory("../escape", nullptr));
    std::filesystem::remove_all(*open_env);
}
