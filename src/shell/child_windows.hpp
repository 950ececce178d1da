// New-window requests and child windows. window.open and links with a target of their own ask
// the `content` web view for a new window: internal URLs (`is_internal_app_host`) get a child
// window of their own, every other URL goes to the system browser. A child window never opens
// windows itself: its internal requests load in window `main` instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace quillaret::shell {

// Numbers the child windows of this process, from 1. A number is taken before the window is
// built and is spent even when building fails; numbers are never reused.
extern std::atomic<std::uint64_t> CHILD_WINDOW_SEQ;

// The new-window hook of `content`. Main thread. A foreign web address goes to the system
// browser only when the user started the request; any other address that opens no window of the
// shell's (mail, a desktop program's scheme) goes to the desktop only when the user's own
// activation in the window's top document asked for it.
platform::NewWindowAnswer handle_new_window(platform::App& app, const url::Url& url,
                                            const platform::NavigationContext& context,
                                            platform::WindowFeatures features);

// Builds window "child-N" showing `url`, with the main window's title, the content page script
// and the navigation, download and new-window hooks, placed and sized by the request's features
// (fitted onto the screens). Gives the window's label, or none when building failed (logged).
std::optional<std::string> spawn_child_window(platform::App& app, const url::Url& url,
                                              platform::WindowFeatures features);

// The new-window hook of every child window: always denies. An internal URL is loaded into
// `content` and window `main` is brought to the front; any other goes to the system browser.
platform::NewWindowAnswer handle_child_new_window(platform::App& app, const url::Url& url,
                                                  const platform::NavigationContext& context,
                                                  platform::WindowFeatures features);

}  // namespace quillaret::shell
