// The run of the GTK backend: setup, work from other threads, the end of the loop, the
// single-instance hand-over between two processes, and a desktop that is slow to open a link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::PhysicalSize;
using platform::WindowConfig;

// ---------------------------------------------------------------------------------------------
// The run: setup, threads, the end of the loop

namespace {

std::string self_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace

TEST(GtkLifecycle, SetupRunsOnceOnTheMainThreadBeforeReady) {
    Harness harness;
    std::vector<std::string> order;
    harness.config.setup = [&](platform::App& app) -> platform::Result<void> {
        order.push_back(app.backend().is_main_thread() ? "setup on main" : "setup elsewhere");
        order.push_back(harness.run_events.empty() ? "before ready" : "after ready");
        return {};
    };
    harness.run([](Harness&) {});
    EXPECT_EQ(order, (std::vector<std::string>{"setup on main", "before ready"}));
    EXPECT_EQ(harness.run_events,
              (std::vector<platform::RunEvent>{platform::RunEvent::ready, platform::RunEvent::exit}));
}

TEST(GtkLifecycle, WorkQueuedBeforeTheLoopRunsAfterSetup) {
    Harness harness;
    std::vector<std::string> order;
    harness.config.setup = [&](platform::App&) -> platform::Result<void> {
        order.push_back("setup");
        return {};
    };
    // Build first, queue, then run: the queued work must wait for setup and ready.
    harness.config.pages = harness.pages.table();
    ASSERT_TRUE(harness.backend->build(harness.app, harness.config));
    ASSERT_TRUE(harness.backend->post_to_main([&] { order.push_back("posted"); }));
    int status = harness.backend->run(harness.app, [&](platform::App&, platform::RunEvent event) {
        if (event == platform::RunEvent::ready) {
            order.push_back("ready");
            harness.backend->request_exit(0);
        }
        if (event == platform::RunEvent::exit) order.push_back("exit");
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "posted", "exit"}));
    EXPECT_FALSE(harness.backend->post_to_main([] {})) << "the loop has ended";
}

TEST(GtkLifecycle, OperationsFromOtherThreadsRunOnTheMainThread) {
    Harness harness;
    std::atomic<bool> posted_on_main{false};
    std::atomic<bool> task_off_main{false};
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        EXPECT_FALSE(b.is_main_thread());
        ASSERT_TRUE(b.create_window(main_window("Fäden", true)));
        EXPECT_TRUE(b.has_window("main"));
        ASSERT_TRUE(b.post_to_main([&] { posted_on_main = b.is_main_thread(); }));
        b.spawn([&] { task_off_main = !b.is_main_thread(); });
        EXPECT_TRUE(Harness::wait_until([&] { return posted_on_main && task_off_main; }));
        // Many threads at once: every call answered, none lost.
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                for (int j = 0; j < 50; ++j) {
                    if (b.inner_size("main")) ++answered;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(answered.load(), 400);
    });
    // After the loop: calls from other threads fail at once instead of waiting forever.
    std::optional<platform::Result<PhysicalSize>> late;
    bool has = true;
    std::thread([&] {
        late = harness.backend->inner_size("main");
        has = harness.backend->has_window("main");
    }).join();
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().message, "the event loop has ended");
    EXPECT_FALSE(has);
    EXPECT_FALSE(harness.backend->post_to_main([] {}));
}

TEST(GtkLifecycle, ClosingTheLastWindowEndsTheRun) {
    std::mutex mutex;
    std::vector<std::string> events;
    Harness harness;
    harness.body_ends_loop = false;
    auto recorder = [&](std::string window) {
        return [&, window](const platform::WindowEvent& event) {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<platform::WindowCloseRequested>(event)) events.push_back(window + " close");
            if (std::holds_alternative<platform::WindowDestroyed>(event)) events.push_back(window + " destroyed");
        };
    };
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Erstes Fenster", true)));
        WindowConfig second = main_window("Zweites Fenster", true);
        second.label = "second";
        ASSERT_TRUE(b.create_window(second));
        ASSERT_TRUE(b.set_window_event_handler("main", recorder("main")));
        ASSERT_TRUE(b.set_window_event_handler("second", recorder("second")));
        ASSERT_TRUE(Harness::wait_until([] {
            return !run_command("xdotool search --onlyvisible --name '^Zweites Fenster$'").empty() &&
                   !run_command("xdotool search --onlyvisible --name '^Erstes Fenster$'").empty();
        }, 30s));
        // Closed as a user closes it, through the window manager.
        run_command("wmctrl -c 'Zweites Fenster'");
        ASSERT_TRUE(Harness::wait_until([&] { return !b.has_window("second"); }));
        EXPECT_TRUE(b.has_window("main"));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(events, (std::vector<std::string>{"second close", "second destroyed"}));
        }
        EXPECT_TRUE(b.post_to_main([] {})) << "one window is still open";
        run_command("wmctrl -c 'Erstes Fenster'");
    });
    EXPECT_EQ(harness.run_status, 0);
    EXPECT_EQ(harness.run_events, (std::vector<platform::RunEvent>{platform::RunEvent::ready,
                                                                    platform::RunEvent::exit_requested,
                                                                    platform::RunEvent::exit}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"second close", "second destroyed", "main close", "main destroyed"}));
}

TEST(GtkLifecycle, RequestExitEndsTheRunWithItsStatus) {
    Harness harness;
    harness.body_ends_loop = false;
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Ende", true)));
        h.backend->request_exit(7);
    });
    EXPECT_EQ(harness.run_status, 7);
    EXPECT_EQ(harness.run_events,
              (std::vector<platform::RunEvent>{platform::RunEvent::ready, platform::RunEvent::exit}));
}

TEST(GtkLifecycle, ABackendThatGoesTakesItsWindowsAndTimersWithIt) {
    std::atomic<int> reports{0};
    GtkWidget* window = nullptr;  // cleared by GObject when the window is destroyed
    Harness harness;
    harness.body_ends_loop = false;
    // A page's call whose answer is still owed when the backend goes, given later from a thread.
    std::mutex kept_mutex;
    std::optional<platform::Responder> kept;
    harness.extra_commands = [&](platform::Invoke& call) -> bool {
        if (call.command != "keep") return false;
        std::lock_guard lock(kept_mutex);
        kept = call.responder;
        return true;
    };
    harness.pages.add("/keep.html", page("<script>window.__quillaretBridge.invoke('keep', {});</script>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Geht mit dem Backend")));
        ASSERT_TRUE(b.add_webview("main", webview("content", "keep.html", {0, 0}, {800, 500})));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(kept_mutex);
            return kept.has_value();
        }));
        ASSERT_TRUE(b.set_window_event_handler("main", [&](const platform::WindowEvent&) { ++reports; }));
        std::promise<void> shown;
        ASSERT_TRUE(b.show_window("main", [&] { shown.set_value(); }));
        ASSERT_EQ(shown.get_future().wait_for(10s), std::future_status::ready);
        // Maximising holds the window's reports and waits for the window manager, each with a
        // timer; the run is asked to end at once, so they may still be pending when it does.
        ASSERT_TRUE(b.post_to_main([&h, &window] {
            auto& backend = *h.backend;
            window = backend.find_window("main")->window;
            g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
            (void)backend.maximize_window("main", [] {});
            backend.request_exit(0);
        }));
    });
    ASSERT_NE(window, nullptr);
    // The application handle holds the backend as well; it is handed another one.
    harness.app = App(platform::gtk::GtkBackend::create());
    std::weak_ptr<platform::gtk::GtkBackend> watched = harness.backend;
    const int reported = reports.load();
    harness.backend.reset();
    EXPECT_TRUE(watched.expired()) << "nothing keeps the backend alive once its run has ended";
    EXPECT_EQ(window, nullptr) << "its window closes with it";
    // The owed answer, from a thread of its own: it reaches nothing that is gone.
    std::thread late([&] { kept->resolve("zu spät"); });
    late.join();
    EXPECT_TRUE(kept->answered());
    // None of the timers of the hold and the wait calls into it. Watched for 2.5 s of the main
    // loop: each of those timers fires at most 2 s after it was set, which was before the run
    // ended, so any that was left behind has fired by then.
    EXPECT_FALSE(iterate_until([] { return false; }, 2500ms));
    EXPECT_EQ(reports.load(), reported) << "no event of a window reported after its backend went";
}

// The answer to a save dialog, a task or a page command's responder may hold the last handle
// of an application whose run has ended. Let go on that thread, the backend must not be
// destroyed there (WebKit aborts the process when its objects are released off the main
// thread): the main loop's next pass destroys it, and its window with it.
TEST(GtkLifecycle, ABackendLetGoLastOnAnotherThreadGoesOnTheMainThread) {
    GtkWidget* window = nullptr;  // cleared by GObject when the window is destroyed
    Harness harness;
    harness.pages.add("/plain.html", page("<p>Hallo</p>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Losgelassen", true)));
        ASSERT_TRUE(b.add_webview("main", webview("content", "plain.html", {0, 0}, {800, 500})));
        std::promise<void> found;
        ASSERT_TRUE(b.post_to_main([&h, &window, &found] {
            window = h.backend->find_window("main")->window;
            g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
            found.set_value();
        }));
        ASSERT_EQ(found.get_future().wait_for(10s), std::future_status::ready);
    });
    ASSERT_NE(window, nullptr);

    std::optional<App> last = harness.app;
    harness.app = App(platform::gtk::GtkBackend::create());
    std::weak_ptr<platform::gtk::GtkBackend> watched = harness.backend;
    harness.backend.reset();
    std::thread elsewhere([&] { last.reset(); });
    elsewhere.join();
    EXPECT_TRUE(watched.expired());
    EXPECT_NE(window, nullptr) << "destroyed off the main thread";
    EXPECT_TRUE(iterate_until([&] { return window == nullptr; }, 10s))
        << "the main loop's next pass destroys the backend and its window";
}

TEST(GtkLifecycle, SetupErrorEndsTheProcessWith101) {
    int status = 0;
    std::string err = run_command("'" + self_path() + "' --child=setup-fails 2>&1 1>/dev/null",
                                  &status);
    EXPECT_EQ(status, 101);
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Kaputt\n"), std::string::npos) << err;
}

TEST(GtkLifecycle, SecondLaunchHandsOverAndEnds) {
    Harness harness;
    const std::string id = "com.quillaret.gtktest.single" + std::to_string(getpid());
    std::filesystem::path runtime = std::filesystem::temp_directory_path() / ("gtk-runtime-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::filesystem::path workdir = std::filesystem::temp_directory_path() / ("gtk-cwd-" + std::to_string(getpid()));
    std::filesystem::create_directories(workdir);
    harness.config.identifier = id;
    std::mutex mutex;
    std::optional<std::pair<std::vector<std::string>, std::string>> received;
    bool on_main = false;
    bool saw_window = false;
    harness.config.services.emplace_back(platform::SingleInstanceService{
        [&](platform::App& app, std::vector<std::string> args, std::string cwd) {
            bool main_thread = app.backend().is_main_thread();
            bool window = app.backend().has_window("main");
            std::lock_guard lock(mutex);
            received.emplace(std::move(args), std::move(cwd));
            on_main = main_thread;
            saw_window = window;
        }});
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Erste Instanz", true)));
        int status = -1;
        std::string output = run_command("cd '" + workdir.string() + "' && QUILLARET_GTK_ID=" + id + " '" + self_path() +
                                             "' --child=second-instance quillaret://projekte/7 2>&1",
                                         &status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return received.has_value();
        }));
    });
    std::lock_guard lock(mutex);
    ASSERT_TRUE(received);
    const auto& [args, cwd] = *received;
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], self_path());
    EXPECT_EQ(args.back(), "quillaret://projekte/7");
    EXPECT_EQ(cwd, workdir.string());
    EXPECT_TRUE(on_main) << "the second-launch handler runs on the main thread, in one piece";
    EXPECT_TRUE(saw_window);
    std::filesystem::remove_all(workdir);
    std::filesystem::remove_all(runtime);
}

TEST(GtkLifecycle, LaunchUrlsAreTheArgumentsOfTheScheme) {
    int status = -1;
    std::string output = run_command("'" + self_path() +
                                         "' --child=launch-urls quillaret://a/b https://example.org/ "
                                         "QUILLARET://Zeit 'kein link' 2>/dev/null",
                                     &status);
    EXPECT_EQ(status, 0);
    auto at = output.find("URLS:");
    ASSERT_NE(at, std::string::npos) << output;
    auto urls = nlohmann::json::parse(output.substr(at + 5, output.find('\n', at) - at - 5));
    EXPECT_EQ(urls, nlohmann::json({"quillaret://a/b", "QUILLARET://Zeit"}));
}

// ---------------------------------------------------------------------------------------------
// The desktop's opener

namespace {

// A session bus that takes connections and never says a word. On its way to any handler GIO
// asks the session bus, and waits for its answer.
class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& socket_path) : m_path(socket_path) {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0) {
            throw std::runtime_error("cannot listen on " + m_path.string());
        }
        m_thread = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;  // shut down
                std::lock_guard lock(m_mutex);
                m_connections.push_back(connection);
            }
        });
    }
    ~SilentBus() { go_away(); }
    std::string address() const { return "unix:path=" + m_path.string(); }
    // Every connection closes: whoever waits learns that there is no bus.
    void go_away() {
        if (!m_thread.joinable()) return;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        std::lock_guard lock(m_mutex);
        for (const int connection : m_connections) ::close(connection);
        m_connections.clear();
    }

private:
    std::filesystem::path m_path;
    int m_listener = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_connections;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(GtkOpener, ADesktopThatDoesNotAnswerLeavesTheLoopRunning) {
    // The desktop's handler for the test's scheme writes down what it was given; it is reached
    // only through the session bus, which says nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillaret-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    const std::filesystem::path started = root / "started";
    std::filesystem::create_directories(root / "data" / "applications");
    std::filesystem::create_directories(root / "config");
    const std::filesystem::path script = root / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << started.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "quillaret-opener-test.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/x-quillaret-wait;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-quillaret-wait=quillaret-opener-test.desktop\n";
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    SilentBus bus(root / "bus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<platform::Result<void>, bool>> answers;  // outcome, on the main thread
        std::size_t count() {
            std::lock_guard lock(mutex);
            return answers.size();
        }
    };
    auto seen = std::make_shared<Seen>();
    Harness harness;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        auto answer = [seen, &b](platform::Result<void> outcome) {
            std::lock_guard lock(seen->mutex);
            seen->answers.emplace_back(std::move(outcome), b.is_main_thread());
        };
        // A timer on the main loop, counting.
        auto ticks = std::make_shared<std::atomic<int>>(0);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 5,
            [](gpointer data) -> gboolean {
                ++**static_cast<std::shared_ptr<std::atomic<int>>*>(data);
                return G_SOURCE_CONTINUE;
            },
            new std::shared_ptr<std::atomic<int>>(ticks),
            [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });

        // The link is handed over on the main thread, as the shell does; the opener returns
        // there at once and the timer goes on firing while the desktop keeps silent.
        std::atomic<int> ticks_when_handed{-1};
        ASSERT_TRUE(b.post_to_main([&, answer] {
            b.open_url("x-quillaret-wait:Bericht?token=abc", answer);
            ticks_when_handed = ticks->load();
        }));
        ASSERT_TRUE(Harness::wait_until([&] { return ticks_when_handed.load() >= 0; }, 20s))
            << "the opener did not return";
        EXPECT_TRUE(Harness::wait_until([&] { return ticks->load() >= ticks_when_handed.load() + 40; }, 20s))
            << "the timer stopped at " << ticks->load();
        EXPECT_EQ(seen->count(), 0u) << "the desktop has not answered yet";
        EXPECT_FALSE(std::filesystem::exists(started));

        // A refusal needs no desktop: it is answered on the main thread, also when the link
        // comes from another thread.
        b.open_url("file:///etc/passwd", answer);
        ASSERT_TRUE(Harness::wait_until([&] { return seen->count() == 1; }, 20s));

        // Once the bus is gone, the desktop starts the handler without it, and the outcome
        // arrives on the main thread.
        bus.go_away();
        ASSERT_TRUE(Harness::wait_until([&] { return seen->count() == 2; }, 20s));
        EXPECT_TRUE(Harness::wait_until([&] { return read_text(started) == "x-quillaret-wait:Bericht?token=abc\n"; }, 20s))
            << read_text(started);
    });
    ASSERT_EQ(seen->answers.size(), 2u);
    EXPECT_FALSE(seen->answers[0].first);
    EXPECT_EQ(seen->answers[0].first.error().message, "refusing to open a local file: URL");
    EXPECT_TRUE(seen->answers[0].second) << "answered on another thread";
    EXPECT_TRUE(seen->answers[1].first) << seen->answers[1].first.error().message;
    EXPECT_TRUE(seen->answers[1].second) << "answered on another thread";
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// ---------------------------------------------------------------------------------------------
// The second processes the tests above start: this program again, with the part to play as its
// first argument. They run no tests.

namespace {

int setup_fails_child() {
    Harness harness;
    harness.config.setup = [](platform::App&) -> platform::Result<void> { return platform::fail("Kaputt"); };
    harness.run([](Harness&) {});
    std::_Exit(3);  // never reached: a failed setup ends the process
}

int second_instance_child() {
    Harness harness;
    harness.config.identifier = std::getenv("QUILLARET_GTK_ID");
    harness.config.services.emplace_back(platform::SingleInstanceService{
        [](platform::App&, std::vector<std::string>, std::string) {}});
    harness.run([](Harness&) {});
    std::_Exit(3);  // never reached: the first instance took the arguments
}

int launch_urls_child() {
    Harness harness;
    harness.config.services.emplace_back(platform::DeepLinkService{{"quillaret"}});
    harness.run([](Harness& h) {
        auto urls = h.backend->launch_urls();
        std::printf("URLS:%s\n", urls ? nlohmann::json(*urls).dump().c_str() : "error");
        std::fflush(stdout);
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view part = argc > 1 ? argv[1] : "";
    if (part == "--child=setup-fails") return setup_fails_child();
    if (part == "--child=second-instance") return second_instance_child();
    if (part == "--child=launch-urls") return launch_urls_child();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
