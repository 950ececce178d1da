// A window's own title bar: a header bar (GTK's client-side decorations) that holds the title-bar
// web view, the menu button and GTK's window buttons, placed as the desktop's decoration layout
// says. The window manager draws no frame above it; GTK lets the window's edges resize it.
#include <cmath>
#include <string>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"

namespace quillaret::platform::gtk {

namespace {

constexpr const char* titlebar_class = "quillaret-titlebar";
constexpr const char* dark_class = "quillaret-dark";

// The header bar is exactly as high as the page and shows, beside it, the page's own colours:
// its background and the line along its bottom edge, light or dark.
constexpr const char* titlebar_css = R"CSS(
headerbar.quillaret-titlebar,
headerbar.quillaret-titlebar:backdrop {
  min-height: 0;
  margin: 0;
  padding: 0 4px 0 0;
  border: none;
  border-radius: 0;
  background: #f6f6f7;
  box-shadow: inset 0 -1px rgba(29, 29, 29, 0.08);
}
headerbar.quillaret-titlebar.quillaret-dark,
headerbar.quillaret-titlebar.quillaret-dark:backdrop {
  background: #191b1f;
  box-shadow: inset 0 -1px rgba(255, 255, 255, 0.08);
}
headerbar.quillaret-titlebar button {
  margin-top: 0;
  margin-bottom: 0;
}
)CSS";

void install_css() {
    static bool installed = false;
    if (installed) return;
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    installed = true;
    Owned<GtkCssProvider> provider = take(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), titlebar_css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The theme's text colour says whether it is a dark one (a light text) or a light one; the bar's
// background follows, as the page does, and GTK's buttons on it are drawn by the same theme.
void on_style_updated(GtkWidget* header, gpointer) {
    GtkStyleContext* style = gtk_widget_get_style_context(header);
    GdkRGBA colour{};
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
    const double luminance = 0.2126 * colour.red + 0.7152 * colour.green + 0.0722 * colour.blue;
    const bool dark = luminance > 0.5;
    if (dark != (gtk_style_context_has_class(style, dark_class) != FALSE)) {
        if (dark) {
            gtk_style_context_add_class(style, dark_class);
        } else {
            gtk_style_context_remove_class(style, dark_class);
        }
    }
}

// A press on the page is the page's alone: it decides what moves the window (its drag regions,
// through the window command) and what maximises it (its double-click). GTK moves a window by
// a drag anywhere in its title bar unless the widget under the pointer follows the pointer
// itself; this gesture, which never claims anything, says that the page does, so that a drag
// that begins on one of the page's buttons moves nothing.
void let_the_page_have_its_presses(GtkWidget* page) {
    GtkGesture* gesture = gtk_gesture_drag_new(page);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
    g_object_set_data_full(G_OBJECT(page), "quillaret-page-presses", gesture, g_object_unref);
}

}  // namespace

void GtkBackend::install_titlebar(WindowRecord& window, WebviewRecord& view, int height) {
    install_css();
    // The size GTK is to give the window counts from below the title bar from now on.
    int width = 0;
    int full_height = 0;
    gtk_window_get_size(GTK_WINDOW(window.window), &width, &full_height);

    GtkWidget* header = gtk_header_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(header), titlebar_class);
    // GTK's window buttons, on the side and in the order of the desktop's decoration layout.
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_set_has_subtitle(GTK_HEADER_BAR(header), FALSE);
    g_object_set(header, "spacing", 0, nullptr);
    g_signal_connect(header, "style-updated", G_CALLBACK(on_style_updated), nullptr);

    // The page fills the bar up to the buttons; it never asks for more width than a pixel, so
    // that the window can always be made narrower.
    GtkWidget* page = GTK_WIDGET(view.view);
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_size_request(page, 1, height);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), page);
    let_the_page_have_its_presses(page);

    // The menu, for the mouse: at the end of the bar, next to the window buttons.
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, "Menü");
    GtkWidget* icon = gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_container_add(GTK_CONTAINER(button), icon);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);

    // GTK gives the window the header bar's title: the window keeps its own (the page shows
    // it, and the desktop's task lists and window switchers name the window by it).
    const gchar* title = gtk_window_get_title(GTK_WINDOW(window.window));
    const std::string kept = title != nullptr ? title : "";
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), kept.c_str());
    gtk_widget_show_all(header);
    gtk_window_set_titlebar(GTK_WINDOW(window.window), header);

    window.header = header;
    window.menu_button = button;
    window.titlebar_view = view.label;
    window.titlebar_height = height;
    gtk_window_resize(GTK_WINDOW(window.window), std::max(1, width),
                      std::max(1, full_height - height));
    // The minimum size, too, was meant for the whole client area.
    if (window.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = std::max(1, to_logical(window.min_inner_size->width));
        geometry.min_height = std::max(1, to_logical(window.min_inner_size->height) - height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &geometry,
                                      GDK_HINT_MIN_SIZE);
    }
    attach_menu(window);
}

void GtkBackend::place_webview(WindowRecord& window, WebviewRecord& view, LogicalPosition position,
                               LogicalSize size) {
    GtkWidget* widget = GTK_WIDGET(view.view);
    if (view.label == window.titlebar_view) {
        // It spans the bar whatever width it is given; only its height is its own.
        const int height = std::max(1, to_logical(size.height));
        gtk_widget_set_size_request(widget, 1, height);
        window.titlebar_height = height;
        return;
    }
    gtk_widget_set_size_request(widget, std::max(1, to_logical(size.width)),
                                std::max(1, to_logical(size.height)));
    gtk_layout_move(GTK_LAYOUT(window.layout), widget, to_logical(position.x),
                    to_logical(position.y) - window.titlebar_height);
}

}  // namespace quillaret::platform::gtk
