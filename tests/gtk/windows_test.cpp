// The GTK backend's real windows and web views, each test on its own X display (see
// CMakeLists.txt): window events, web-view bounds checked on screenshots, the local pages and
// each view's own initialization script.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/webview_policy.hpp"
#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::WebviewConfig;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Windows

TEST(GtkWindow, CreatedHiddenThenShownWithTitle) {
    Harness harness;
    harness.pages.add("/blank.html", page(""));
    harness.run([](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        EXPECT_TRUE(b.has_window("main"));
        EXPECT_FALSE(b.has_window("other"));
        const std::string search = "xdotool search --onlyvisible --name '^Testfenster — Zeiterfassung$'";
        EXPECT_EQ(run_command(search), "") << "a hidden window is not on screen";
        ASSERT_TRUE(b.show_window("main"));
        std::string found;
        EXPECT_TRUE(Harness::wait_until([&] {
            found = run_command(search);
            return !found.empty();
        }));
        auto size = b.inner_size("main");
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (PhysicalSize{800, 500}));
        auto scale = b.scale_factor("main");
        ASSERT_TRUE(scale);
        EXPECT_EQ(*scale, 1.0);
        EXPECT_EQ(b.create_window(main_window()).error().message, "a window labelled main already exists");
        EXPECT_EQ(b.show_window("nowhere").error().message, "window nowhere not found");
    });
    EXPECT_EQ(harness.run_status, 0);
}

TEST(GtkWindow, ResizeAndMoveReportPhysicalValuesOnce) {
    // Declared before the harness: its windows (and their handlers) go when the harness goes.
    std::mutex mutex;
    std::vector<platform::WindowEvent> events;
    Harness harness;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.set_window_event_handler("main", [&](const platform::WindowEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        }));
        ASSERT_TRUE(b.show_window("main"));
        auto resized_to = [&](PhysicalSize size) {
            std::lock_guard lock(mutex);
            return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                auto* r = std::get_if<platform::WindowResized>(&e);
                return r != nullptr && r->size == size;
            });
        };
        ASSERT_TRUE(Harness::wait_until([&] { return resized_to({800, 500}) > 0; }));
        ASSERT_TRUE(b.set_inner_size("main", {1000, 700}));
        ASSERT_TRUE(Harness::wait_until([&] { return resized_to({1000, 700}) > 0; }));
        EXPECT_EQ(*b.inner_size("main"), (PhysicalSize{1000, 700}));

        ASSERT_TRUE(b.set_outer_position("main", {200, 150}));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::any_of(events.begin(), events.end(), [](const auto& e) {
                auto* m = std::get_if<platform::WindowMoved>(&e);
                return m != nullptr && m->position == PhysicalPosition{200, 150};
            });
        }));
        // The window manager answers requests in order: every configure event of the resize
        // came before the one of the move, and so did any report of the size it caused.
        EXPECT_EQ(resized_to({1000, 700}), 1) << "the same size is reported once";
        EXPECT_EQ(*b.outer_position("main"), (PhysicalPosition{200, 150}));
        // The window manager's frame lies around the client area.
        auto inner = *b.inner_position("main");
        auto outer_size = *b.outer_size("main");
        EXPECT_GE(inner.x, 200);
        EXPECT_GT(inner.y, 150);
        EXPECT_GE(outer_size.width, 1000u);
        EXPECT_GT(outer_size.height, 700u);
        EXPECT_FALSE(*b.is_minimized("main"));
        EXPECT_FALSE(*b.is_maximized("main"));
        ASSERT_TRUE(b.maximize_window("main"));
        EXPECT_TRUE(Harness::wait_until([&] { return *b.is_maximized("main"); }));
        ASSERT_TRUE(b.unmaximize_window("main"));
        EXPECT_TRUE(Harness::wait_until([&] { return !*b.is_maximized("main"); }));
    });
}

TEST(GtkWindow, MonitorsAreTheScreen) {
    Harness harness;
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        auto monitors = h.backend->available_monitors("main");
        ASSERT_TRUE(monitors);
        ASSERT_EQ(monitors->size(), 1u);
        EXPECT_EQ((*monitors)[0].position, (PhysicalPosition{0, 0}));
        const auto screen = x_screen_size();
        ASSERT_TRUE(screen);
        EXPECT_EQ((*monitors)[0].size, *screen);
        EXPECT_EQ((*monitors)[0].scale_factor, 1.0);
    });
}

// ---------------------------------------------------------------------------------------------
// Web views, bounds and the local pages

TEST(GtkWebview, TwoWebviewsAtTheirBoundsOnScreen) {
    Harness harness;
    harness.pages.add("/titlebar.html", colour_page("#ff0000", "titlebar"));
    harness.pages.add("/content.html", colour_page("#0000ff", "content"));
    harness.run([](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window()));
        ASSERT_TRUE(b.add_webview("main", webview("titlebar", "titlebar.html", {0, 0}, {800, 40})));
        ASSERT_TRUE(b.add_webview("main", webview("content", "content.html", {0, 40}, {800, 460})));
        EXPECT_TRUE(b.has_webview("content"));
        ASSERT_TRUE(b.show_window("main"));
        ASSERT_TRUE(h.wait_report("painted"));
        ASSERT_EQ(h.reports("painted").size() >= 1, true);
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("painted").size() == 2; }));

        auto check = [&](int title_height) {
            std::optional<Screenshot> shot;
            bool ok = Harness::wait_until([&] {
                shot = Screenshot::take("bounds");
                if (!shot) return false;
                PhysicalPosition o = client_origin(h, "main");
                return close_to(shot->pixel(o.x + 100, o.y + 5), 0xff0000) &&
                       close_to(shot->pixel(o.x + 100, o.y + title_height - 3), 0xff0000) &&
                       close_to(shot->pixel(o.x + 100, o.y + title_height + 3), 0x0000ff) &&
                       close_to(shot->pixel(o.x + 700, o.y + 450), 0x0000ff);
            }, 15s);
            EXPECT_TRUE(ok) << "see " << (shot ? shot->path : std::string("no screenshot"));
        };
        check(40);
        // The title bar grows to 100 pixels, the content moves down below it.
        ASSERT_TRUE(b.set_webview_bounds("titlebar", {0, 0}, {800, 100}));
        ASSERT_TRUE(b.set_webview_bounds("content", {0, 100}, {800, 400}));
        check(100);
        // A web view narrower than the window leaves the window's own background beside it.
        ASSERT_TRUE(b.set_webview_bounds("content", {0, 100}, {400, 400}));
        std::optional<Screenshot> shot;
        EXPECT_TRUE(Harness::wait_until([&] {
            shot = Screenshot::take("narrow");
            PhysicalPosition o = client_origin(h, "main");
            return shot && close_to(shot->pixel(o.x + 200, o.y + 300), 0x0000ff) &&
                   !close_to(shot->pixel(o.x + 600, o.y + 300), 0x0000ff);
        }, 15s)) << (shot ? shot->path : "");
        EXPECT_EQ(b.set_webview_bounds("nowhere", {0, 0}, {1, 1}).error().message, "webview nowhere not found");
    });
}

TEST(GtkWebview, LocalSchemeServesPagesAndAnswers404) {
    Harness harness;
    harness.pages.add("/index.html", page(R"(<title>Verbinden</title><p id=t>Grüße</p><script>
      fetch('app://localhost/missing.html').then(function (r) {
        return report('missing', r.status);
      }, function (e) { return report('missing', 'error: ' + e); });
      fetch('app://localhost/index.html').then(function (r) {
        return report('type', r.headers.get('content-type'));
      });
      report('loaded', {href: location.href, text: document.getElementById('t').textContent,
                        title: document.title, secure: window.isSecureContext});
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Seiten", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "index.html", {0, 0}, {800, 500})));
        auto loaded = h.wait_report("loaded");
        ASSERT_TRUE(loaded);
        EXPECT_EQ((*loaded)["href"], "app://localhost/index.html");
        EXPECT_EQ((*loaded)["text"], "Grüße");
        EXPECT_EQ((*loaded)["title"], "Verbinden");
        EXPECT_EQ((*loaded)["secure"], true);
        auto missing = h.wait_report("missing");
        ASSERT_TRUE(missing);
        EXPECT_EQ(*missing, 404);
        auto type = h.wait_report("type");
        ASSERT_TRUE(type);
        EXPECT_EQ(*type, "text/html; charset=utf-8");
    });
}

TEST(GtkWebview, EachViewRunsOnlyItsOwnInitializationScript) {
    Harness harness;
    const std::string probe = page(R"(<script>
      report(document.title, {content: window.__contentScript === true, titlebar: window.__titlebarScript === true});
    </script>)");
    harness.pages.add("/titlebar.html", "<title>titlebar</title>" + probe);
    harness.pages.add("/content.html", "<title>content</title>" + probe);
    harness.run([](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Skripte", true)));
        WebviewConfig titlebar = webview("titlebar", "titlebar.html", {0, 0}, {800, 40});
        titlebar.initialization_script = "window.__titlebarScript = true;";
        WebviewConfig content = webview("content", "content.html", {0, 40}, {800, 460});
        content.initialization_script = "window.__contentScript = true;";
        ASSERT_TRUE(b.add_webview("main", titlebar));
        ASSERT_TRUE(b.add_webview("main", content));
        auto in_titlebar = h.wait_report("titlebar");
        auto in_content = h.wait_report("content");
        ASSERT_TRUE(in_titlebar);
        ASSERT_TRUE(in_content);
        EXPECT_EQ(*in_titlebar, nlohmann::json({{"content", false}, {"titlebar", true}}));
        EXPECT_EQ(*in_content, nlohmann::json({{"content", true}, {"titlebar", false}}));
        // And each view's calls are its own.
        for (const SeenCall& call : h.authorized()) {
            EXPECT_EQ(call.page, "app://localhost/" + call.webview + ".html");
        }
    });
}

// The title bar's first page waits while the content asks for its first document, so that the
// web process they share handles the content's response first; but a content server that does
// not answer keeps the title bar blank no longer than a moment, and a title bar sent elsewhere
// while it waits never shows the page it was held with.
TEST(GtkWebview, TheTitleBarsFirstPageWaitsForTheContentOnlyBriefly) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    HttpServer server({{"/langsam", {200, "text/html; charset=utf-8", "<p>Inhalt</p>", {}, [answered] {
                           answered.wait_for(60s);
                       }}}});
    // The server's thread is let go whatever the test's outcome.
    struct Release {
        std::promise<void>& answer;
        ~Release() { answer.set_value(); }
    } release{answer};

    Harness harness;
    harness.pages.add("/bar.html", page("<script>report('bar', 1);</script>"));
    harness.pages.add("/elsewhere.html", page("<script>report('elsewhere', 1);</script>"));
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        auto slow_content = [&](const char* label) {
            WebviewConfig content = webview(label, "", {0, 40}, {800, 460});
            content.url = platform::WebviewUrl::external(server.url("/langsam"));
            return content;
        };
        auto titlebar = [](const char* label) {
            WebviewConfig config = webview(label, "bar.html", {0, 0}, {800, 40});
            config.window_titlebar = true;
            return config;
        };

        // Both views are added in one turn of the loop, as the program adds them.
        auto open_window = [&](platform::WindowConfig window, const char* bar, const char* content,
                               const std::function<platform::Result<void>()>& then) {
            return b.on_main([&]() -> platform::Result<void> {
                if (auto made = b.create_window(window); !made) return made;
                if (auto added = b.add_webview(window.label, titlebar(bar)); !added) return added;
                if (auto added = b.add_webview(window.label, slow_content(content)); !added) return added;
                return then();
            });
        };
        ASSERT_TRUE(open_window(main_window("Titelleiste", true), "titlebar", "content", [] { return platform::Result<void>{}; }));
        ASSERT_TRUE(h.wait_report("bar")) << "the title bar waited for a response that does not come";
        EXPECT_EQ(server.requested(), std::vector<std::string>{"/langsam"}) << "the content was asked for";

        platform::WindowConfig second = main_window("Zweites Fenster", true);
        second.label = "second";
        ASSERT_TRUE(open_window(second, "titlebar-2", "content-2", [&] {
            return b.navigate("titlebar-2", *url::Url::parse("app://localhost/elsewhere.html"));
        }));
        ASSERT_TRUE(h.wait_report("elsewhere"));
        // The page it was held with never comes after. Watched for the hold's whole limit,
        // counted from here although the hold began before the second window was opened, and
        // half a second more, in which a local page let go at the limit would load and report.
        EXPECT_FALSE(Harness::wait_until([&] { return h.reports("bar").size() > 1; },
                                         platform::first_page_hold_limit + 500ms));
        EXPECT_EQ(h.reports("bar").size(), 1u);
    });
}
