// New windows: a page's window.open requests go to the new-window hook, the window made for one
// takes the geometry the page asked for, and a page may close the window it was opened in.
#include <cmath>

#include "platform/boundary.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/window_fit.hpp"

namespace quillaret::platform::gtk {

namespace {

std::string text_of(const char* uri) { return uri != nullptr ? uri : ""; }

struct GtkRelatedView final : RelatedView {
    explicit GtkRelatedView(WebKitWebView* requesting) : view(share(requesting)) {}
    ~GtkRelatedView() override {
        // The last holder may be any thread; the reference is dropped on the main thread.
        g_idle_add(
            [](gpointer object) -> gboolean {
                take(static_cast<WebKitWebView*>(object));
                return G_SOURCE_REMOVE;
            },
            view.release());
    }
    Owned<WebKitWebView> view;
};

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    if (record.dead) return nullptr;
    NewWindowEvent request;
    request.uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    request.has_hook = static_cast<bool>(record.on_new_window);
    GtkBackend& backend = *record.backend;
    const LoadStep step = record.load.new_window_requested(request);
    backend.carry_out(record, step);
    if (step.verdict != Verdict::ask) return nullptr;
    WindowFeatures features;
    // The requested position and size are known only once the new view is ready to show; the
    // backend applies them to the new window then.
    features.related = make_related(view);
    NewWindowHook hook = record.on_new_window;
    NewWindowAnswer answer = hook(step.question->address, step.question->context, std::move(features));
    if (!answer.created_window) return nullptr;
    WindowRecord* window = backend.find_window(*answer.created_window);
    WebviewRecord* created =
        window != nullptr && window->webviews.size() == 1 ? backend.find_webview(window->webviews.front()) : nullptr;
    CreatedWindow made;
    made.window_found = window != nullptr;
    made.web_view_count = window != nullptr ? window->webviews.size() : 0;
    made.view_found = created != nullptr;
    made.related_to_requester = created != nullptr && created->related_to == view;
    if (!hand_over_created_view(made)) return nullptr;
    created->load.created_for_request(step.question->address);
    return GTK_WIDGET(created->view);
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    if (record.dead || !record.apply_requested_geometry) return;
    WindowRecord* window = record.backend->find_window(record.window_label);
    if (window == nullptr) return;
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // The page chose these numbers: the window is fitted onto the work areas of the screens.
    std::optional<LogicalPosition> position;
    std::optional<LogicalSize> size;
    if (geometry.x != 0 || geometry.y != 0) position = LogicalPosition{double(geometry.x), double(geometry.y)};
    if (geometry.width != 0 || geometry.height != 0) {
        size = LogicalSize{double(geometry.width), double(geometry.height)};
    } else {
        // No size asked for: the window's own default size is fitted like a requested one, so
        // that a page's position, or a small screen, never leaves part of it off the screen.
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
        size = LogicalSize{double(width), double(height)};
    }
    // The position is the frame's and the size the client area's: the frame's decoration (once
    // the window manager has framed the window) is taken off each area, so that all of the
    // window, title bar included, fits.
    int decoration_width = 0;
    int decoration_height = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(window->window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        decoration_width = std::max(0, frame.width - gdk_window_get_width(gdk));
        decoration_height = std::max(0, frame.height - gdk_window_get_height(gdk));
    }
    std::vector<LogicalRect> areas;
    GdkDisplay* display = gtk_widget_get_display(window->window);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            areas.push_back({double(area.x), double(area.y), double(area.width - decoration_width),
                             double(area.height - decoration_height)});
        }
    }
    const FittedGeometry fitted = fit_requested_geometry(position, size, areas);
    if (fitted.size) {
        gtk_window_resize(GTK_WINDOW(window->window), to_logical(fitted.size->width),
                          to_logical(fitted.size->height));
    }
    if (fitted.position) {
        gtk_window_move(GTK_WINDOW(window->window), to_logical(fitted.position->x),
                        to_logical(fitted.position->y));
    }
}

void on_close(WebKitWebView*, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    // A page may close the window it was opened in (window.close() after window.open), but
    // never a window that holds other web views.
    if (record.dead) return;
    WindowRecord* window = record.backend->find_window(record.window_label);
    if (window != nullptr && window->webview_window) gtk_widget_destroy(window->window);
}

// The entry from WebKit. A hook that throws has made no window.
GtkWidget* on_create_guarded(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    return guard_boundary("new-window", "a new-window request",
                          [&] { return on_create(view, action, data); }, static_cast<GtkWidget*>(nullptr));
}

}  // namespace

std::shared_ptr<RelatedView> make_related(WebKitWebView* view) { return std::make_shared<GtkRelatedView>(view); }

WebKitWebView* related_view(const std::shared_ptr<RelatedView>& handle) {
    const auto* related = dynamic_cast<const GtkRelatedView*>(handle.get());
    return related != nullptr ? related->view.get() : nullptr;
}

void connect_new_windows(WebviewRecord& record) {
    g_signal_connect(record.view, "create", G_CALLBACK(on_create_guarded), &record);
    g_signal_connect(record.view, "ready-to-show", G_CALLBACK(on_ready_to_show), &record);
    g_signal_connect(record.view, "close", G_CALLBACK(on_close), &record);
}

}  // namespace quillaret::platform::gtk
