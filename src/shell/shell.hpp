// The desktop shell: start-up, the main window and its two web views.
#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {

// Height of the `titlebar` web view and top edge of the `content` web view, logical pixels.
inline constexpr double TITLEBAR_HEIGHT = 40;
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view TITLEBAR_WEBVIEW = "titlebar";
inline constexpr std::string_view CONTENT_WEBVIEW = "content";

// The setup step: runs once when the event loop has started. Every error it returns is fatal.
platform::Result<void> setup_application(platform::App& app);

// Opens window `main` as at start: the saved geometry, the title bar, `content` loading
// `content_url`, the window's event handler; shows it and, once it is on screen, finishes the
// restoring and runs `then` (may be empty). Every error it returns comes before the window is
// shown.
platform::Result<void> open_main_window(platform::App& app, platform::WebviewUrl content_url,
                                        std::function<void()> then);

// Lays out `titlebar` and `content` for an inner size of window `main` in logical pixels.
void sync_child_webview_bounds(platform::App& app, double width, double height);

// Unminimises, shows and focuses window `main`; nothing when it is gone.
void focus_main_window(platform::App& app);

void handle_run_event(platform::App& app, platform::RunEvent event);

// The first page of the content web view, chosen from the environment; writes the boot line.
platform::WebviewUrl choose_content_url();

// The title of window `main` (and of child windows).
std::string main_window_title();

// The content page script, injected into `content` and every child window.
std::string_view content_page_script();

}  // namespace quillaret::shell
