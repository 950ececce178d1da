// The German menu bar and what its items do.
//
// On Linux the application menu holds About, the update item and Quit: the hide and show-all
// items of other desktops have no meaning here (the window manager minimises windows itself),
// so they are left out, as other Linux programs do.
#pragma once

#include <string_view>

#include "context/context.hpp"
#include "platform/platform.hpp"

namespace quillaret::shell {

// The menu bar for a configuration: the update item only when it has an `updater` section.
platform::MenuBar build_menu_bar(const context::ConfigurationRecord& config);

// Builds the menu bar, installs it and subscribes `forward_menu_event`; an error is fatal.
platform::Result<void> install_menu_bar(platform::App& app,
                                        const context::ConfigurationRecord& config);

// The menu event callback: hands the item id and the window to `handle_menu_event`.
void forward_menu_event(platform::App& app, std::string_view id, std::string_view window);

// Performs the action of a menu item id chosen in `window`; unknown ids do nothing. Reload,
// back, forward, the sidebar and print act on the web view of that window: `content` in window
// `main`, a child window's own web view in a child window. Main thread.
void handle_menu_event(platform::App& app, std::string_view id,
                       std::string_view window = "main");

}  // namespace quillaret::shell
