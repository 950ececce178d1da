// Windows: creation, queries, changes and the events they report.
#include <cmath>

#include "platform/gtk/gtk_backend.hpp"

namespace quillaret::platform::gtk {

namespace {

constexpr int default_width = 800;
constexpr int default_height = 600;

std::string window_not_found(std::string_view label) {
    return "window " + std::string(label) + " not found";
}

int to_logical(double value) { return static_cast<int>(std::lround(value)); }

std::uint32_t to_physical_length(double logical, double scale) {
    double value = std::round(logical * scale);
    return value <= 0 ? 0u : static_cast<std::uint32_t>(value);
}

std::int32_t to_physical_coordinate(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

// The window's client area in logical pixels: the size it has on screen once mapped, or the
// size it will be given when it is shown.
void logical_inner_size(GtkWidget* window, int& width, int& height) {
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->report(*record, WindowCloseRequested{});
    return FALSE;  // the close goes ahead
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->window_destroyed(*record);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    GtkBackend& backend = *record->backend;
    double scale = backend.scale_of(*record);
    PhysicalSize size{to_physical_length(event->width, scale),
                      to_physical_length(event->height, scale)};
    if (record->reported_size != size) {
        record->reported_size = size;
        backend.report(*record, WindowResized{size});
    }
    if (record->dead) return FALSE;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk != nullptr) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        PhysicalPosition position{to_physical_coordinate(frame.x, scale),
                                  to_physical_coordinate(frame.y, scale)};
        if (record->reported_position != position) {
            record->reported_position = position;
            backend.report(*record, WindowMoved{position});
        }
    }
    return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    int scale = gtk_widget_get_scale_factor(record->window);
    if (scale == record->reported_scale) return;
    record->reported_scale = scale;
    int width = 0;
    int height = 0;
    logical_inner_size(record->window, width, height);
    PhysicalSize size{to_physical_length(width, scale), to_physical_length(height, scale)};
    record->reported_size = size;
    record->backend->report(*record, WindowScaleFactorChanged{static_cast<double>(scale), size});
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->report(*record, WindowFocused{true});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->report(*record, WindowFocused{false});
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WindowRecord*>(data)->state = event->new_window_state;
    return FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

WindowRecord* GtkBackend::find_window(std::string_view label) {
    auto found = m_windows.find(label);
    if (found == m_windows.end() || found->second->dead) return nullptr;
    return found->second.get();
}

double GtkBackend::scale_of(const WindowRecord& window) const {
    int scale = gtk_widget_get_scale_factor(window.window);
    return scale > 0 ? scale : 1;
}

Result<WindowRecord*> GtkBackend::make_window(const WindowConfig& config, bool webview_window) {
    if (m_windows.contains(config.label)) {
        return fail("a window labelled " + config.label + " already exists");
    }
    auto record = std::make_unique<WindowRecord>();
    record->backend = this;
    record->label = config.label;
    record->webview_window = webview_window;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    record->window = window;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    int width = default_width;
    int height = default_height;
    if (config.inner_size) {
        width = std::max(1, to_logical(config.inner_size->width));
        height = std::max(1, to_logical(config.inner_size->height));
    }
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (config.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = std::max(1, to_logical(config.min_inner_size->width));
        geometry.min_height = std::max(1, to_logical(config.min_inner_size->height));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.position) {
        gtk_window_move(GTK_WINDOW(window), to_logical(config.position->x),
                        to_logical(config.position->y));
    }
    if (!webview_window) {
        record->layout = gtk_layout_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(window), record->layout);
        gtk_widget_show(record->layout);
    }
    record->reported_scale = gtk_widget_get_scale_factor(window);

    WindowRecord* raw = record.get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
    m_windows.emplace(config.label, std::move(record));
    if (!webview_window) apply_menu_bar(*raw);
    return raw;
}

void GtkBackend::report(WindowRecord& window, const WindowEvent& event) {
    if (window.dead || !window.handler) return;
    // A copy: the handler may replace itself, or close the window, while it runs.
    WindowEventHandler handler = window.handler;
    handler(event);
}

void GtkBackend::window_destroyed(WindowRecord& window) {
    if (window.dead) return;
    report(window, WindowDestroyed{});
    window.dead = true;
    g_signal_handlers_disconnect_by_data(window.window, &window);
    for (const std::string& label : window.webviews) {
        auto found = m_webviews.find(label);
        if (found != m_webviews.end()) forget_webview(*found->second);
    }
    if (window.accelerators != nullptr) {
        g_object_unref(window.accelerators);
        window.accelerators = nullptr;
    }
    if (window.menu != nullptr) {
        gtk_widget_destroy(window.menu);
        g_object_unref(window.menu);
        window.menu = nullptr;
    }
    // The record may still be in use further up this call (a hook that closed its own window):
    // it is freed once the main loop is back in control.
    auto found = m_windows.find(window.label);
    if (found != m_windows.end()) {
        m_dead_windows.push_back(std::move(found->second));
        m_windows.erase(found);
    }
    schedule_reap();
    if (m_windows.empty()) finish_loop(true);
}

void GtkBackend::schedule_reap() {
    if (m_reap_scheduled) return;
    m_reap_scheduled = true;
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            self->m_reap_scheduled = false;
            self->m_dead_windows.clear();
            self->m_dead_webviews.clear();
            return G_SOURCE_REMOVE;
        },
        this);
}

// ---------------------------------------------------------------------------------------------
// Backend operations

#define WITH_WINDOW(label)                                           \
    WindowRecord* record = find_window(label);                       \
    if (record == nullptr) return fail(window_not_found(label))

Result<void> GtkBackend::create_window(const WindowConfig& config) {
    return QUILLARET_ON_MAIN(void, {
        auto made = make_window(config, false);
        if (!made) return std::unexpected(made.error());
        if (config.visible) gtk_widget_show((*made)->window);
        return {};
    });
}

bool GtkBackend::has_window(std::string_view label) {
    return m_main.call([&] { return find_window(label) != nullptr; }, false);
}

Result<void> GtkBackend::set_window_event_handler(std::string_view label,
                                                  WindowEventHandler handler) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        record->handler = std::move(handler);
        return {};
    });
}

Result<void> GtkBackend::show_window(std::string_view label) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        gtk_widget_show(record->window);
        return {};
    });
}

Result<void> GtkBackend::focus_window(std::string_view label) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        gtk_window_present(GTK_WINDOW(record->window));
        return {};
    });
}

Result<void> GtkBackend::unminimize_window(std::string_view label) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        gtk_window_deiconify(GTK_WINDOW(record->window));
        return {};
    });
}

Result<void> GtkBackend::maximize_window(std::string_view label) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        gtk_window_maximize(GTK_WINDOW(record->window));
        return {};
    });
}

Result<void> GtkBackend::unmaximize_window(std::string_view label) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        gtk_window_unmaximize(GTK_WINDOW(record->window));
        return {};
    });
}

Result<bool> GtkBackend::is_maximized(std::string_view label) {
    return QUILLARET_ON_MAIN(bool, {
        WITH_WINDOW(label);
        return gtk_window_is_maximized(GTK_WINDOW(record->window)) != FALSE;
    });
}

Result<bool> GtkBackend::is_minimized(std::string_view label) {
    return QUILLARET_ON_MAIN(bool, {
        WITH_WINDOW(label);
        GdkWindow* gdk = gtk_widget_get_window(record->window);
        GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : record->state;
        return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<double> GtkBackend::scale_factor(std::string_view label) {
    return QUILLARET_ON_MAIN(double, {
        WITH_WINDOW(label);
        return scale_of(*record);
    });
}

Result<PhysicalSize> GtkBackend::inner_size(std::string_view label) {
    return QUILLARET_ON_MAIN(PhysicalSize, {
        WITH_WINDOW(label);
        int width = 0;
        int height = 0;
        logical_inner_size(record->window, width, height);
        double scale = scale_of(*record);
        return PhysicalSize{to_physical_length(width, scale), to_physical_length(height, scale)};
    });
}

Result<PhysicalSize> GtkBackend::outer_size(std::string_view label) {
    return QUILLARET_ON_MAIN(PhysicalSize, {
        WITH_WINDOW(label);
        double scale = scale_of(*record);
        GdkWindow* gdk = gtk_widget_get_window(record->window);
        if (gdk == nullptr || !gtk_widget_get_mapped(record->window)) {
            // Not on screen yet: no frame is known, the window is its client area.
            int width = 0;
            int height = 0;
            logical_inner_size(record->window, width, height);
            return PhysicalSize{to_physical_length(width, scale), to_physical_length(height, scale)};
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return PhysicalSize{to_physical_length(frame.width, scale),
                            to_physical_length(frame.height, scale)};
    });
}

Result<PhysicalPosition> GtkBackend::outer_position(std::string_view label) {
    return QUILLARET_ON_MAIN(PhysicalPosition, {
        WITH_WINDOW(label);
        double scale = scale_of(*record);
        GdkWindow* gdk = gtk_widget_get_window(record->window);
        if (gdk == nullptr || !gtk_widget_get_mapped(record->window)) {
            int x = 0;
            int y = 0;
            gtk_window_get_position(GTK_WINDOW(record->window), &x, &y);
            return PhysicalPosition{to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return PhysicalPosition{to_physical_coordinate(frame.x, scale),
                                to_physical_coordinate(frame.y, scale)};
    });
}

Result<PhysicalPosition> GtkBackend::inner_position(std::string_view label) {
    return QUILLARET_ON_MAIN(PhysicalPosition, {
        WITH_WINDOW(label);
        double scale = scale_of(*record);
        GdkWindow* gdk = gtk_widget_get_window(record->window);
        int x = 0;
        int y = 0;
        if (gdk == nullptr || !gtk_widget_get_mapped(record->window)) {
            gtk_window_get_position(GTK_WINDOW(record->window), &x, &y);
        } else {
            gdk_window_get_origin(gdk, &x, &y);
        }
        return PhysicalPosition{to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
    });
}

Result<void> GtkBackend::set_inner_size(std::string_view label, PhysicalSize size) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        double scale = scale_of(*record);
        int width = std::max(1, to_logical(size.width / scale));
        int height = std::max(1, to_logical(size.height / scale));
        gtk_window_resize(GTK_WINDOW(record->window), width, height);
        return {};
    });
}

Result<void> GtkBackend::set_outer_position(std::string_view label, PhysicalPosition position) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WINDOW(label);
        double scale = scale_of(*record);
        gtk_window_move(GTK_WINDOW(record->window), to_logical(position.x / scale),
                        to_logical(position.y / scale));
        return {};
    });
}

Result<std::vector<Monitor>> GtkBackend::available_monitors(std::string_view label) {
    return QUILLARET_ON_MAIN(std::vector<Monitor>, {
        WITH_WINDOW(label);
        GdkDisplay* display = gtk_widget_get_display(record->window);
        std::vector<Monitor> monitors;
        int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            if (monitor == nullptr) continue;
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            const char* model = gdk_monitor_get_model(monitor);
            Monitor entry;
            entry.name = model != nullptr ? model : "monitor-" + std::to_string(i);
            entry.position = {to_physical_coordinate(area.x, scale),
                              to_physical_coordinate(area.y, scale)};
            entry.size = {to_physical_length(area.width, scale),
                          to_physical_length(area.height, scale)};
            entry.scale_factor = scale;
            monitors.push_back(std::move(entry));
        }
        return monitors;
    });
}

}  // namespace quillaret::platform::gtk
