// The application menu as GTK builds it: per window, an accelerator group and a popup menu with
// the same items (F10 opens it). The menu is not shown as a bar: a bar above the web views would
// push the title-bar page down from the top of the window.
#pragma once

#include "platform/gtk/gtk_backend.hpp"

namespace quillaret::platform::gtk {

struct GtkBackend::MenuState {
    MenuBar bar;
    MenuEventHandler on_menu_event;
};

// The text of a predefined item when the caller gives none.
std::string default_menu_text(PredefinedMenuItem item);

}  // namespace quillaret::platform::gtk
