// The platform's window commands that pages call through the command bridge, and the drag
// regions of pages: elements carrying the attribute `data-quillaret-drag-region` move the
// window when pressed and dragged with the primary button.
//
// The page decides where a press landed; the native side decides whether a move happens: only
// while the primary button it saw pressed on that very web view is still held, so a page can
// never move its window on its own.
//
// A double-click on a drag region does nothing here: maximising is the page's business (the
// title bar's own double-click rule calls `toggle_maximize_main`). Were both to react, one
// double-click would maximise and at once restore the window. `internal_toggle_maximize`
// remains for pages that ask for it themselves.
#pragma once

#include <string>

#include "platform/gtk/gtk_backend.hpp"

namespace quillaret::platform::gtk {

inline constexpr std::string_view drag_region_attribute = "data-quillaret-drag-region";
inline constexpr std::string_view start_dragging_command = "plugin:window|start_dragging";
inline constexpr std::string_view toggle_maximize_command = "plugin:window|internal_toggle_maximize";

// The page side of drag regions, injected into the top frame of every web view after the
// bridge script.
std::string drag_region_script();

// Adds the drag-region script to the view's content manager and watches the view's pointer
// buttons. Called once per web view, after the view exists and before its first load.
void watch_drag_regions(WebviewRecord& record);

// Answers `call` when it names one of the window commands above (the bridge has admitted it);
// false for any other command. Main thread only.
bool answer_window_command(GtkBackend& backend, Invoke& call);

}  // namespace quillaret::platform::gtk
