/*
 * Starts the desktop shell and lays out its main window. `setup_application` installs the menu bar
 * and the updater, then opens window `main` with the content URL chosen from the environment; any
 * error along the way ends setup. The window is created hidden, given its saved geometry, and
 * filled with the title-bar web view on top and the content web view below it, with navigation,
 * new-window and download hooks. Once it is shown, restoring finishes and the launch links, then
 * later opened links, go to the deep-link handlers. On exit the window state is captured and
 * flushed.
 */
#include <cmath>
#include <cstdlib>

#include "context/context.hpp"
#include "downloads/download_tracker.hpp"
#include "downloads/webview_downloads.hpp"
#include "platform/log.hpp"
#include "platform/text/text.hpp"
#include "platform/url/redact.hpp"
#include "quillaret/deployment.hpp"
#include "shell/child_windows.hpp"
#include "shell/deep_links.hpp"
#include "shell/menu.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"
#include "shell/updates.hpp"
#include "shell/window_state.hpp"

namespace quillaret::shell {

using platform::App;
using platform::LogicalPosition;
using platform::LogicalSize;
using platform::Result;

namespace {

// Lays the web views out for the first time: the inner size in logical pixels, or the fall-back
// layout when the window cannot tell its size.
struct FirstLayout {
    // 800 is the 840 of the window's default inner height less the 40-pixel title bar.
    double width = 1280;
    double content_height = 800;
};

// Divides the inner size by the scale factor (1.0 when unknown) and takes the title bar off the
// height, each result at least 1: an inner 2560×1680 at scale 2 gives width 1280 and content
// height 840−40 = 800.
FirstLayout first_layout(App& app) {
    auto& backend = app.backend();
    const double scale = backend.scale_factor(MAIN_WINDOW).value_or(1.0);
    auto inner = backend.inner_size(MAIN_WINDOW);
    if (!inner) return {};
    const double width = inner->width / scale;
    const double content = std::max(inner->height / scale - TITLEBAR_HEIGHT, 1.0);
    return {std::max(width, 1.0), content};
}

// An unset variable and one that is not valid UTF-8 both come back as null, so callers treat both
// alike.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return nullptr;
    return value;
}

}  // namespace

std::string main_window_title() {
    return "quillaret \u2014 " + std::string(deployment::tagline);
}

platform::WebviewUrl choose_content_url() {
    // The spike harness, set by exactly "1", wins over any QUILLARET_APP_URL.
    if (const char* spike = environment("QUILLARET_SPIKE_LOCAL"); spike && std::string_view(spike) == "1") {
        log::out("[desktop][boot] Loading local Day-1 Spike harness (web/spike.html)");
        return platform::WebviewUrl::app_page("spike.html");
    }
    if (const char* raw = environment("QUILLARET_APP_URL")) {
        const std::string_view trimmed = text::trim(raw);
        // A value that is empty after trimming counts as unset and logs nothing; one that does not
        // parse logs an error and falls through to the built-in origin.
        if (!trimmed.empty()) {
            auto parsed = url::Url::parse(trimmed);
            if (parsed) {
                log::out("[desktop][boot] Loading target URL: " + url::redact_url(*parsed));
                return platform::WebviewUrl::external(parsed->str());
            }
            log::err("[desktop][boot] Invalid QUILLARET_APP_URL: " +
                     std::string(url::describe(parsed.error())) + "; falling back to " +
                     std::string(deployment::app_origin));
        }
    }
    // The built-in origin is used in its parsed form when it parses; otherwise the raw string is
    // loaded and redacted as text.
    auto origin = url::Url::parse(deployment::app_origin);
    const std::string target = origin ? origin->str() : std::string(deployment::app_origin);
    log::out("[desktop][boot] Loading target URL: " +
             (origin ? url::redact_url(*origin) : url::redact_url_str(target)));
    return platform::WebviewUrl::external(target);
}

// NaN becomes 1; the height is raised to at least 41 before the title bar is taken off, so
// `content` is never under 1 high: a height of 30 gives 41−40 = 1, 840 gives 800. Only web views
// that exist are moved, and errors are ignored.
void sync_child_webview_bounds(App& app, double width, double height) {
    auto& backend = app.backend();
    const double w = std::isnan(width) ? 1.0 : std::max(width, 1.0);
    const double c = std::isnan(height) ? 1.0 : std::max(std::max(height, 41.0) - TITLEBAR_HEIGHT, 1.0);
    if (backend.has_webview(TITLEBAR_WEBVIEW)) {
        (void)backend.set_webview_bounds(TITLEBAR_WEBVIEW, {0, 0}, {w, TITLEBAR_HEIGHT});
    }
    if (backend.has_webview(CONTENT_WEBVIEW)) {
        (void)backend.set_webview_bounds(CONTENT_WEBVIEW, {0, TITLEBAR_HEIGHT}, {w, c});
    }
}

// Unminimises before showing and focusing; every step's error is ignored.
void focus_main_window(App& app) {
    auto& backend = app.backend();
    if (!backend.has_window(MAIN_WINDOW)) return;
    (void)backend.unminimize_window(MAIN_WINDOW);
    (void)backend.show_window(MAIN_WINDOW);
    (void)backend.focus_window(MAIN_WINDOW);
}

Result<void> open_main_window(App& app, platform::WebviewUrl content_url,
                              std::function<void()> then) {
    auto& backend = app.backend();

    // Saved geometry: read it and hold it while the window is being restored.
    const std::optional<PersistedWindowState> saved = read_saved_geometry(app);
    // Restoring begins before the window exists, whether or not geometry was saved.
    begin_restoring(app, saved);

    platform::WindowConfig window;
    window.label = std::string(MAIN_WINDOW);
    window.title = main_window_title();
    window.inner_size = LogicalSize{1280, 840};
    window.min_inner_size = LogicalSize{920, 640};
    // Hidden until the geometry is applied and both web views are in place.
    window.visible = false;
    if (auto created = backend.create_window(window); !created) return created;

    // Applied before `first_layout`, so the first layout uses the restored size.
    if (saved) apply_saved_geometry(app, *saved);

    const FirstLayout layout = first_layout(app);

    platform::WebviewConfig titlebar;
    titlebar.label = std::string(TITLEBAR_WEBVIEW);
    titlebar.url = platform::WebviewUrl::app_page("titlebar.html");
    titlebar.position = LogicalPosition{0, 0};
    titlebar.size = LogicalSize{layout.width, TITLEBAR_HEIGHT};
    // The page is the window's title bar: no other is drawn above it.
    titlebar.window_titlebar = true;
    if (auto added = backend.add_webview(MAIN_WINDOW, titlebar); !added) return added;

    platform::WebviewConfig content;
    content.label = std::string(CONTENT_WEBVIEW);
    content.url = std::move(content_url);
    content.position = LogicalPosition{0, TITLEBAR_HEIGHT};
    content.size = LogicalSize{layout.width, layout.content_height};
    // Only `content` gets the page script and the navigation, new-window and download hooks; the
    // title bar has none.
    content.initialization_script = std::string(content_page_script());
    content.on_navigation = forward_navigation_request(app);
    content.on_new_window = [app](const url::Url& url, const platform::NavigationContext& context,
                                  platform::WindowFeatures features) mutable {
        return handle_new_window(app, url, context, std::move(features));
    };
    content.on_download = downloads::make_download_hook(app);
    if (auto added = backend.add_webview(MAIN_WINDOW, content); !added) return added;

    (void)backend.set_window_event_handler(
        MAIN_WINDOW, [app](const platform::WindowEvent& event) mutable {
            handle_main_window_event(app, event);
        });

    // The rest follows once the window is on screen, without waiting for it here.
    return backend.show_window(MAIN_WINDOW, [app, saved, then = std::move(then)]() mutable {
        finish_restoring(app, saved, std::move(then));
    });
}

// The menu bar, then the updater: an error from either returns before the main window is opened.
Result<void> setup_application(App& app) {
    if (auto menu = install_menu_bar(app, app.state<context::ApplicationContext>().config); !menu) {
        return menu;
    }
    if (auto updater = add_updater(app); !updater) return updater;

    // Links of the own scheme that launched the program, then the ones opened from now on.
    return open_main_window(app, choose_content_url(), [app]() mutable {
        auto& backend = app.backend();
        if (auto launch = backend.launch_urls()) {
            std::vector<url::Url> links;
            for (const std::string& text : *launch) {
                // Launch arguments that do not parse as URLs are dropped; the handler runs only
                // when at least one is left.
                if (auto link = url::Url::parse(text)) links.push_back(std::move(*link));
            }
            if (!links.empty()) handle_deep_links(app, links);
        }
        backend.on_open_urls(
            [app](std::string_view payload) mutable { handle_open_url_event(app, payload); });
    });
}

// Both exit events capture and flush the window state, so a requested exit followed by the exit
// itself does it twice; `ready` does nothing.
void handle_run_event(App& app, platform::RunEvent event) {
    switch (event) {
        case platform::RunEvent::exit_requested:
        case platform::RunEvent::exit: capture_and_flush_main_window_state(app); break;
        case platform::RunEvent::ready: break;
    }
}

}  // namespace quillaret::shell
