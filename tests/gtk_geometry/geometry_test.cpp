// The GTK backend under a real window manager (openbox on Xvfb): what it reports as a window's
// outer rectangle, that a geometry read from one window and applied to the next puts it on the
// same pixels, that showing and maximising on the main thread return with their events already
// delivered, and that the web views of one window share a web process but nothing else.
//
// The bodies run on the main thread inside the setup step, as the program's own setup does:
// that is where showing and maximising wait for the window manager.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../gtk/unit_support.hpp"
#include "platform/gtk/gtk_backend.hpp"

using namespace quillaret;
using namespace std::chrono_literals;
using platform::App;
using platform::LogicalPosition;
using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Result;
using platform::gtk::GtkBackend;

namespace quillaret::platform {

// Failure messages show sizes and positions as numbers.
void PrintTo(const PhysicalSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }
void PrintTo(const PhysicalPosition& position, std::ostream* out) {
    *out << "(" << position.x << ", " << position.y << ")";
}

}  // namespace quillaret::platform

namespace {

std::string run_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        pclose(pipe);
    }
    return output;
}

// Runs the main loop from inside the setup step until `done` holds.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        g_usleep(5000);
    }
}

// What the X server says about a window, asked by another client (xwininfo).
struct ScreenRect {
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
    bool viewable = false;
    unsigned long parent = 0;
    unsigned long root = 0;
    bool operator==(const ScreenRect& other) const {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};

std::ostream& operator<<(std::ostream& out, const ScreenRect& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

int number_after(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
}

unsigned long id_after(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + label.size(), nullptr, 16);
}

ScreenRect x_geometry(unsigned long xid) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", xid);
    const std::string info = run_command(std::string("xwininfo -id ") + id + " 2>/dev/null");
    const std::string tree = run_command(std::string("xwininfo -children -id ") + id + " 2>/dev/null");
    ScreenRect g;
    g.x = number_after(info, "Absolute upper-left X:");
    g.y = number_after(info, "Absolute upper-left Y:");
    g.width = number_after(info, "Width:");
    g.height = number_after(info, "Height:");
    g.viewable = info.find("Map State: IsViewable") != std::string::npos;
    g.root = id_after(tree, "Root window id: ");
    g.parent = id_after(tree, "Parent window id: ");
    return g;
}

// The window manager's frame: the ancestor of the client window that is a child of the root.
ScreenRect frame_of(unsigned long xid) {
    ScreenRect g = x_geometry(xid);
    for (int depth = 0; depth < 8 && g.parent != 0 && g.parent != g.root; ++depth) {
        xid = g.parent;
        g = x_geometry(xid);
    }
    return g;
}

unsigned long xid_of(GtkBackend& backend, const std::string& label) {
    platform::gtk::WindowRecord* record = backend.find_window(label);
    if (record == nullptr) return 0;
    GdkWindow* gdk = gtk_widget_get_window(record->window);
    return gdk != nullptr ? gdk_x11_window_get_xid(gdk) : 0;
}

platform::WindowConfig window_config(std::string label, double width, double height) {
    platform::WindowConfig config;
    config.label = label;
    config.title = "Geometrie " + label;
    config.inner_size = LogicalSize{width, height};
    config.min_inner_size = LogicalSize{400, 300};
    config.visible = false;
    return config;
}

// One application on the GTK backend, its body run by the setup step.
class Program {
public:
    Program() : backend(GtkBackend::create()), app(backend) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillaret-geometry-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data())) m_home = made;
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
            std::error_code ignored;
            std::filesystem::create_directories(m_home / name, ignored);
            setenv(name, (m_home / name).c_str(), 1);
        }
        config.identifier = "com.quillaret.geometrytest";
    }

    ~Program() {
        gtk_testing::destroy_toplevel_windows();
        std::error_code ignored;
        if (!m_home.empty()) std::filesystem::remove_all(m_home, ignored);
    }

    void add_page(std::string key, const std::string& html) {
        std::size_t size = BrotliEncoderMaxCompressedSize(html.size());
        auto buffer = std::make_unique<std::vector<std::uint8_t>>(size);
        ASSERT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                        BROTLI_MODE_TEXT, html.size(),
                                        reinterpret_cast<const std::uint8_t*>(html.data()), &size,
                                        buffer->data()),
                  BROTLI_TRUE);
        buffer->resize(size);
        m_keys.push_back(std::make_unique<std::string>(std::move(key)));
        m_pages.push_back({*m_keys.back(), std::span<const std::uint8_t>(*buffer)});
        m_storage.push_back(std::move(buffer));
    }

    void run(std::function<void(GtkBackend&)> body) {
        // Windows mapped before the window manager runs get no frame: wait for it to announce
        // itself on the root window.
        ASSERT_TRUE(pump_until(
            [] {
                return run_command("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                           .find("window id") != std::string::npos;
            },
            10s));
        config.pages = m_pages;
        config.setup = [this, body](App&) -> Result<void> {
            body(*backend);
            backend->request_exit(0);
            return {};
        };
        auto built = backend->build(app, config);
        ASSERT_TRUE(built) << built.error().message;
        EXPECT_EQ(backend->run(app, [](App&, platform::RunEvent) {}), 0);
    }

    std::shared_ptr<GtkBackend> backend;
    App app;
    platform::BuildConfig config;

private:
    std::filesystem::path m_home;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> m_storage;
    std::vector<std::unique_ptr<std::string>> m_keys;
    std::vector<platform::EmbeddedPage> m_pages;
};

// Window events as the handler saw them, with whether the window counted as maximised then.
struct SeenEvent {
    platform::WindowEvent event;
    bool maximized = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(GtkGeometry, ShowCallsBackOnScreenWithTheOuterRectangleAboveTheClient) {
    Program program;
    program.run([](GtkBackend& b) {
        ASSERT_TRUE(b.create_window(window_config("main", 800, 500)));
        bool shown = false;
        ASSERT_TRUE(b.show_window("main", [&] { shown = true; }));
        // The call ran no loop of its own: its callback comes from the main loop, later.
        EXPECT_FALSE(shown);
        ASSERT_TRUE(pump_until([&] { return shown; }));

        // Nothing else was waited for here: when the callback came, the window was on screen,
        // inside the frame the window manager placed.
        const unsigned long xid = xid_of(b, "main");
        ASSERT_NE(xid, 0u);
        const ScreenRect client = x_geometry(xid);
        const ScreenRect frame = frame_of(xid);
        ASSERT_TRUE(client.viewable) << "show_window returned before the window was mapped";
        ASSERT_NE(frame.parent, 0u);
        ASSERT_EQ(client.width, 800);
        ASSERT_EQ(client.height, 500);
        // The frame has borders at the sides and below, and a title strip above.
        ASSERT_GT(frame.width, client.width) << "frame " << frame << ", client " << client;
        ASSERT_GT(client.y, frame.y);

        EXPECT_EQ(*b.inner_position("main"), (PhysicalPosition{client.x, client.y}));
        EXPECT_EQ(*b.outer_position("main"), (PhysicalPosition{frame.x, frame.y}));
        // The client's width, and its height with the strip above it: taking the strip off
        // again gives exactly the size that is applied to the client at the next start.
        const int strip = client.y - frame.y;
        EXPECT_EQ(*b.outer_size("main"), (PhysicalSize{800, static_cast<std::uint32_t>(500 + strip)}));
        EXPECT_EQ(*b.inner_size("main"), (PhysicalSize{800, 500}));
    });
}

TEST(GtkGeometry, GeometryReadAndAppliedPutsTheWindowBackOnTheSamePixels) {
    Program program;
    program.run([](GtkBackend& b) {
        ASSERT_TRUE(b.create_window(window_config("first", 800, 500)));
        bool shown = false;
        ASSERT_TRUE(b.show_window("first", [&] { shown = true; }));
        ASSERT_TRUE(pump_until([&] { return shown; }));
        ASSERT_TRUE(b.set_inner_size("first", {1000, 700}));
        ASSERT_TRUE(b.set_outer_position("first", {150, 120}));
        ASSERT_TRUE(pump_until([&] {
            return *b.inner_size("first") == PhysicalSize{1000, 700} &&
                   *b.outer_position("first") == PhysicalPosition{150, 120};
        })) << "the window manager did not move and resize the window";
        const ScreenRect left = x_geometry(xid_of(b, "first"));

        // What the window state saves: the outer position, and the outer size less the strip
        // between the outer top and the client's top.
        const PhysicalPosition position = *b.outer_position("first");
        const PhysicalSize outer = *b.outer_size("first");
        const std::int32_t strip = b.inner_position("first")->y - position.y;
        const PhysicalSize saved{outer.width, outer.height - static_cast<std::uint32_t>(strip)};
        EXPECT_EQ(saved, (PhysicalSize{1000, 700}));

        // The next start: a new hidden window, the saved size as its client size, the saved
        // position as its outer position, then shown.
        ASSERT_TRUE(b.create_window(window_config("again", 1280, 840)));
        ASSERT_TRUE(b.set_inner_size("again", saved));
        ASSERT_TRUE(b.set_outer_position("again", position));
        bool again = false;
        ASSERT_TRUE(b.show_window("again", [&] { again = true; }));
        ASSERT_TRUE(pump_until([&] { return again; }));
        const ScreenRect reopened = x_geometry(xid_of(b, "again"));
        EXPECT_EQ(reopened, left) << "reopened at " << reopened << ", left at " << left;
        EXPECT_EQ(*b.outer_position("again"), position);
        EXPECT_EQ(*b.outer_size("again"), outer);
    });
}

TEST(GtkGeometry, MaximiseDeliversItsEventsAsMaximised) {
    Program program;
    program.run([](GtkBackend& b) {
        // The handler outlives this body (the window is destroyed after it): it holds its own.
        struct Seen {
            std::mutex mutex;
            std::vector<SeenEvent> events;
        };
        auto shared = std::make_shared<Seen>();
        std::mutex& mutex = shared->mutex;
        std::vector<SeenEvent>& seen = shared->events;
        ASSERT_TRUE(b.create_window(window_config("main", 1000, 700)));
        ASSERT_TRUE(b.set_outer_position("main", {200, 150}));
        ASSERT_TRUE(b.set_window_event_handler("main", [shared, &b](const platform::WindowEvent& event) {
            const bool maximized = b.is_maximized("main").value_or(false);
            std::lock_guard lock(shared->mutex);
            shared->events.push_back({event, maximized});
        }));
        ASSERT_TRUE(b.show_window("main"));
        pump_until([] { return false; }, 300ms);  // the events of showing
        const PhysicalPosition normal_position = *b.outer_position("main");

        auto large_resizes = [&](std::size_t from) {
            std::vector<SeenEvent> found;
            std::lock_guard lock(mutex);
            for (std::size_t i = from; i < seen.size(); ++i) {
                const auto* resized = std::get_if<platform::WindowResized>(&seen[i].event);
                // Larger than the normal 1000 by 700 both ways: the maximised size, whatever the screen.
                if (resized != nullptr && resized->size.width > 1000 && resized->size.height > 700) {
                    found.push_back(seen[i]);
                }
            }
            return found;
        };
        auto moves_while_normal = [&](std::size_t from) {
            std::lock_guard lock(mutex);
            std::size_t count = 0;
            for (std::size_t i = from; i < seen.size(); ++i) {
                if (std::holds_alternative<platform::WindowMoved>(seen[i].event) && !seen[i].maximized) {
                    ++count;
                }
            }
            return count;
        };
        auto seen_count = [&] {
            std::lock_guard lock(mutex);
            return seen.size();
        };

        // The call returns at once; its callback comes once the maximised size has been
        // delivered, and every event of it saw the window already maximised.
        std::size_t before = seen_count();
        bool maximised = false;
        ASSERT_TRUE(b.maximize_window("main", [&] { maximised = true; }));
        EXPECT_FALSE(maximised) << "the call ran a loop of its own";
        ASSERT_TRUE(pump_until([&] { return maximised; }));
        EXPECT_TRUE(*b.is_maximized("main"));
        auto large = large_resizes(before);
        ASSERT_FALSE(large.empty()) << "maximize_window called back before the new size was delivered";
        for (const SeenEvent& event : large) EXPECT_TRUE(event.maximized);
        EXPECT_EQ(moves_while_normal(before), 0u);

        ASSERT_TRUE(b.unmaximize_window("main"));
        ASSERT_TRUE(pump_until([&] {
            return !*b.is_maximized("main") && *b.inner_size("main") == PhysicalSize{1000, 700} &&
                   *b.outer_position("main") == normal_position;
        }));

        // From another thread the call does not wait, but what the maximise brings is still
        // delivered only once the window counts as maximised.
        before = seen_count();
        std::atomic<bool> returned{false};
        std::thread other([&] {
            EXPECT_TRUE(b.maximize_window("main"));
            returned = true;
        });
        const bool done = pump_until([&] { return returned && !large_resizes(before).empty(); });
        other.join();
        ASSERT_TRUE(done);
        for (const SeenEvent& event : large_resizes(before)) EXPECT_TRUE(event.maximized);
        EXPECT_EQ(moves_while_normal(before), 0u);
    });
}

// ---------------------------------------------------------------------------------------------

namespace {

// The web processes among this process's children.
std::vector<int> web_processes() {
    std::vector<int> found;
    const std::string parent = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t close = line.rfind(')');
        const std::size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == parent && name.starts_with("WebKitWebProces")) found.push_back(std::stoi(pid));
    }
    return found;
}

constexpr const char* report_page = R"(<!doctype html><script>
  window.__quillaretBridge.invoke('where', {marker: typeof window.__contentMarker})
    .then(function (answer) { return window.__quillaretBridge.invoke('answered', {answer: answer}); });
</script>)";

}  // namespace

TEST(GtkWebProcess, ViewsOfOneWindowShareAProcessButNotScriptsOrIdentity) {
    Program program;
    program.add_page("/top.html", report_page);
    program.add_page("/content.html", report_page);

    struct Call {
        std::string command;
        std::string webview;
        nlohmann::json args;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> judged;  // web view, page
    program.config.command_handler = [&](platform::Invoke& call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back({call.command, call.webview_label, call.args.value_or(nlohmann::json())});
        }
        call.responder.resolve(call.webview_label);
        return true;
    };
    program.config.authorize = [&](const platform::CallSite& site) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        judged.emplace_back(std::string(site.webview_label), site.page ? site.page->str() : "");
        return std::nullopt;
    };
    auto find = [&](const std::string& command, const std::string& webview) -> std::optional<Call> {
        std::lock_guard lock(mutex);
        for (const Call& call : calls) {
            if (call.command == command && call.webview == webview) return call;
        }
        return std::nullopt;
    };

    program.run([&](GtkBackend& b) {
        auto view = [](std::string label, std::string page, double y, double height) {
            platform::WebviewConfig config;
            config.label = std::move(label);
            config.url = platform::WebviewUrl::app_page(std::move(page));
            config.position = LogicalPosition{0, y};
            config.size = LogicalSize{800, height};
            return config;
        };
        ASSERT_TRUE(b.create_window(window_config("main", 800, 500)));
        ASSERT_TRUE(b.add_webview("main", view("titlebar", "top.html", 0, 40)));
        auto content = view("content", "content.html", 40, 460);
        content.initialization_script = "window.__contentMarker = 1;";
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(b.create_window(window_config("second", 800, 500)));
        ASSERT_TRUE(b.add_webview("second", view("other", "top.html", 0, 500)));
        ASSERT_TRUE(b.show_window("main"));
        ASSERT_TRUE(b.show_window("second"));

        const bool all = pump_until([&] {
            return find("answered", "titlebar") && find("answered", "content") && find("answered", "other");
        }, 30s);
        ASSERT_TRUE(all) << "not every page reached the native side";

        // Two windows, two web processes: the title bar and the content of one window share one.
        EXPECT_EQ(web_processes().size(), 2u);

        // Each view ran its own scripts only, was answered as itself, and was judged for its own
        // page.
        EXPECT_EQ(find("where", "titlebar")->args["marker"], "undefined");
        EXPECT_EQ(find("where", "content")->args["marker"], "number");
        EXPECT_EQ(find("where", "other")->args["marker"], "undefined");
        for (const char* label : {"titlebar", "content", "other"}) {
            EXPECT_EQ(find("answered", label)->args["answer"], label);
        }
        std::lock_guard lock(mutex);
        for (const auto& [webview, page] : judged) {
            SCOPED_TRACE(webview);
            EXPECT_EQ(page, webview == "content" ? "app://localhost/content.html"
                                                 : "app://localhost/top.html");
        }
    });
}
