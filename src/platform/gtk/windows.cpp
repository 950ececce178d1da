// Windows: creation, queries, changes and the events they report.
#include <algorithm>
#include <cmath>

#include "platform/gtk/gtk_backend.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quillaret::platform::gtk {

namespace {

constexpr int default_width = 800;
constexpr int default_height = 600;

// How long showing and maximising wait for the window manager at most; it usually answers
// within milliseconds, and a call never waits longer than this for one that does not.
constexpr std::chrono::milliseconds show_wait_limit{2000};
constexpr std::chrono::milliseconds maximize_wait_limit{2000};
// A hold of reports that nothing else ends (the window manager never maximises the window) ends
// after this long, and what it held is reported then.
constexpr std::chrono::milliseconds hold_limit{2000};

std::uint32_t to_physical_length(double logical, double scale) {
    double value = std::round(logical * scale);
    return value <= 0 ? 0u : static_cast<std::uint32_t>(value);
}

std::int32_t to_physical_coordinate(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

// The window's client area in logical pixels: the size it has on screen once mapped, or the
// size it will be given when it is shown. The window's own title bar counts as client area, as
// the web views are laid out from the top of the title bar; GTK counts only what lies below it.
void logical_inner_size(const WindowRecord& record, int& width, int& height) {
    gtk_window_get_size(GTK_WINDOW(record.window), &width, &height);
    if (record.header != nullptr) height += record.titlebar_height;
}

// Where the client area (title bar included) begins inside the window's own surface: at the
// surface's corner, unless GTK draws a border or shadow around a window with its own title bar.
void client_offset(const WindowRecord& record, int& x, int& y) {
    x = 0;
    y = 0;
    if (record.header == nullptr || !gtk_widget_get_realized(record.header)) return;
    gtk_widget_translate_coordinates(record.header, record.window, 0, 0, &x, &y);
    x = std::max(0, x);
    y = std::max(0, y);
}

// Its client area's top-left corner on the screen, once mapped.
void client_origin(const WindowRecord& record, int& x, int& y) {
    GdkWindow* gdk = gtk_widget_get_window(record.window);
    if (gdk == nullptr || !record.on_screen) {
        gtk_window_get_position(GTK_WINDOW(record.window), &x, &y);
        return;
    }
    gdk_window_get_origin(gdk, &x, &y);
    int dx = 0;
    int dy = 0;
    client_offset(record, dx, dy);
    x += dx;
    y += dy;
}

GdkWindowState current_state(const WindowRecord& record) {
    // GDK updates a window's state as soon as it reads the window manager's change, before the
    // window-state event that announces it is delivered: this is the newest state there is.
    GdkWindow* gdk = gtk_widget_get_window(record.window);
    return gdk != nullptr ? gdk_window_get_state(gdk) : record.state;
}

bool maximized_now(const WindowRecord& record) {
    return (current_state(record) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

// The window's outer rectangle, in logical pixels, as the window state saves and restores it.
//
// The saved size is applied at the next start as the size of the client area, the saved height
// after taking off the strip between the outer top and the client area's top (the native title
// bar). So the rectangle extends from the client area only upwards, by that strip: the window
// manager's side and bottom borders have no counterpart in the client area's size, and counting
// them made the window grow by their width at every start.
// Its left and top are the frame's: with the default (north-west) gravity a move puts the
// frame's corner where it is told, so the corner read here and applied at the next start puts
// the window back on the very same pixel (the client's own left edge would drift right by the
// border's width at every start).
struct OuterRectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

//
// A window with its own title bar has no frame of the window manager's; its corner is that of
// its surface (which may hold a border or a shadow GTK draws around it), so that moving the
// window there at the next start puts it back on the same pixels.
OuterRectangle outer_rectangle(const WindowRecord& record) {
    OuterRectangle outer;
    logical_inner_size(record, outer.width, outer.height);
    GdkWindow* gdk = gtk_widget_get_window(record.window);
    if (gdk == nullptr || !record.on_screen) {
        // Not on screen yet: no frame is known, the window is its client area where it will go.
        gtk_window_get_position(GTK_WINDOW(record.window), &outer.x, &outer.y);
        return outer;
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int client_x = 0;
    int client_y = 0;
    client_origin(record, client_x, client_y);
    outer.x = frame.x;
    outer.y = frame.y;
    outer.height += std::max(0, client_y - frame.y);
    return outer;
}

// Whether the window manager has said how large its frame is, when it is one that says so.
bool frame_known(GdkWindow* gdk) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(gdk)) {
        GdkAtom extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
        if (!gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk), extents)) return true;
        GdkAtom type = GDK_NONE;
        int format = 0;
        int length = 0;
        guchar* data = nullptr;
        const gboolean found =
            gdk_property_get(gdk, extents, gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE,
                             &type, &format, &length, &data);
        Owned<guchar> held = take(data);
        return found && length > 0;
    }
#endif
    (void)gdk;
    return true;
}

// Reports what the newest configure event changed: the size, then the position.
void report_geometry(WindowRecord& record) {
    GtkBackend& backend = *record.backend;
    if (record.configured_size && record.reported_size != record.configured_size) {
        record.reported_size = record.configured_size;
        backend.report(record, WindowResized{*record.configured_size});
    }
    if (record.dead) return;
    if (record.configured_position && record.reported_position != record.configured_position) {
        record.reported_position = record.configured_position;
        backend.report(record, WindowMoved{*record.configured_position});
    }
}

void release_reports(WindowRecord& record) {
    if (record.hold_timeout != 0) {
        g_source_remove(record.hold_timeout);
        record.hold_timeout = 0;
    }
    if (!record.reports_held) return;
    record.reports_held = false;
    report_geometry(record);
}

void hold_reports(WindowRecord& record) {
    record.reports_held = true;
    if (record.hold_timeout != 0) g_source_remove(record.hold_timeout);
    record.hold_timeout = g_timeout_add(
        static_cast<guint>(hold_limit.count()),
        [](gpointer data) -> gboolean {
            auto* held = static_cast<WindowRecord*>(data);
            held->hold_timeout = 0;
            release_reports(*held);
            return G_SOURCE_REMOVE;
        },
        &record);
}

void apply_min_size(const WindowRecord& record) {
    if (!record.min_inner_size) return;
    GdkGeometry geometry{};
    geometry.min_width = std::max(1, to_logical(record.min_inner_size->width));
    geometry.min_height =
        std::max(1, to_logical(record.min_inner_size->height) - record.titlebar_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(record.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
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
    ++record->configure_count;
    int width = event->width;
    int height = event->height;
    // The surface of a window with its own title bar may hold GTK's border around the client.
    if (record->header != nullptr) logical_inner_size(*record, width, height);
    record->configured_size = PhysicalSize{to_physical_length(width, scale),
                                           to_physical_length(height, scale)};
    if (gtk_widget_get_window(widget) != nullptr) {
        OuterRectangle outer = outer_rectangle(*record);
        record->configured_position = PhysicalPosition{to_physical_coordinate(outer.x, scale),
                                                       to_physical_coordinate(outer.y, scale)};
    }
    if (!record->reports_held) report_geometry(*record);
    if (!record->dead) backend.settle_waits(*record);
    return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->on_screen = true;
    record->backend->settle_waits(*record);
    return FALSE;
}

// The window manager says how large its frame is through a property of the window.
gboolean on_property(GtkWidget*, GdkEventProperty*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (!record->waits.empty()) record->backend->settle_waits(*record);
    return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowRecord*>(data)->on_screen = false;
    return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    int scale = gtk_widget_get_scale_factor(record->window);
    if (scale == record->reported_scale) return;
    record->reported_scale = scale;
    int width = 0;
    int height = 0;
    logical_inner_size(*record, width, height);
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
    auto* record = static_cast<WindowRecord*>(data);
    record->state = event->new_window_state;
    // The maximise we asked for has happened: what its configure events brought can go out now.
    if (record->reports_held && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        release_reports(*record);
    }
    if (!record->dead) record->backend->settle_waits(*record);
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

Result<WindowRecord*> GtkBackend::window_named(std::string_view label) {
    WindowRecord* record = find_window(label);
    if (record == nullptr) return fail("window " + std::string(label) + " not found");
    return record;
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
    record->min_inner_size = config.min_inner_size;
    apply_min_size(*record);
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
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), raw);
    g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), raw);
    g_signal_connect(window, "property-notify-event", G_CALLBACK(on_property), raw);
    m_windows.emplace(config.label, std::move(record));
    // Every window has the menu and its keys, child windows included.
    apply_menu_bar(*raw);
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
    detach_window(window);
    for (const std::string& label : window.webviews) {
        auto found = m_webviews.find(label);
        if (found != m_webviews.end()) forget_webview(*found->second);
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

void GtkBackend::detach_window(WindowRecord& window) {
    g_signal_handlers_disconnect_by_data(window.window, &window);
    if (window.hold_timeout != 0) {
        g_source_remove(window.hold_timeout);
        window.hold_timeout = 0;
    }
    // What waited for the window learns that it is gone (once the queue is closed: nothing).
    while (!window.waits.empty()) finish_wait(*window.waits.front());
    drop_menu(window);  // its items hold the backend
}

void GtkBackend::schedule_reap() {
    if (m_reap_source != 0) return;
    m_reap_source = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            self->m_reap_source = 0;
            self->m_dead_windows.clear();
            self->m_dead_webviews.clear();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkBackend::when_window(WindowRecord& window, std::function<bool(WindowRecord&)> done,
                             std::function<void()> then, std::chrono::milliseconds limit) {
    auto wait = std::make_unique<WindowWait>();
    wait->done = std::move(done);
    wait->then = std::move(then);
    wait->window = &window;
    WindowWait* raw = wait.get();
    wait->timeout = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
            auto* expired = static_cast<WindowWait*>(data);
            expired->timeout = 0;
            expired->window->backend->finish_wait(*expired);
            return G_SOURCE_REMOVE;
        },
        raw);
    window.waits.push_back(std::move(wait));
    settle_waits(window);
}

void GtkBackend::settle_waits(WindowRecord& window) {
    // A copy of the list: finishing a wait changes it.
    std::vector<WindowWait*> pending;
    for (const auto& wait : window.waits) pending.push_back(wait.get());
    for (WindowWait* wait : pending) {
        if (wait->done(window)) finish_wait(*wait);
    }
}

void GtkBackend::finish_wait(WindowWait& wait) {
    WindowRecord& window = *wait.window;
    if (wait.timeout != 0) {
        g_source_remove(wait.timeout);
        wait.timeout = 0;
    }
    std::function<void()> then = std::move(wait.then);
    auto found = std::find_if(window.waits.begin(), window.waits.end(),
                              [&](const auto& held) { return held.get() == &wait; });
    if (found != window.waits.end()) window.waits.erase(found);  // `wait` is gone from here on
    // Queued rather than run inside the window's event: what it does may change the window.
    if (then) m_main.post(std::move(then));
}

// ---------------------------------------------------------------------------------------------
// Backend operations

Result<void> GtkBackend::create_window(const WindowConfig& config) {
    return on_main([&]() -> Result<void> {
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
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        record.handler = std::move(handler);
        return {};
    });
}

Result<void> GtkBackend::show_window(std::string_view label, std::function<void()> then) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        gtk_widget_show(record.window);
        // What comes next (where is the window, how large is its frame) has a real answer only
        // once the window is mapped and the window manager has framed it.
        when_window(
            record,
            [](WindowRecord& window) {
                GdkWindow* gdk = gtk_widget_get_window(window.window);
                return window.on_screen && gdk != nullptr && frame_known(gdk);
            },
            std::move(then), show_wait_limit);
        return {};
    });
}

Result<void> GtkBackend::focus_window(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        gtk_window_present(GTK_WINDOW(record.window));
        return {};
    });
}

Result<void> GtkBackend::unminimize_window(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        gtk_window_deiconify(GTK_WINDOW(record.window));
        return {};
    });
}

Result<void> GtkBackend::maximize_window(std::string_view label, std::function<void()> then) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        if (!record.on_screen || maximized_now(record)) {
            // Hidden: the window is shown maximised. Already maximised: nothing will change.
            gtk_window_maximize(GTK_WINDOW(record.window));
            if (then) m_main.post(std::move(then));
            return {};
        }
        // The window manager may send the new size before it says that the window is now
        // maximised; a handler asking then would take the maximised size for the normal one.
        hold_reports(record);
        const unsigned configures = record.configure_count;
        gtk_window_maximize(GTK_WINDOW(record.window));
        std::string name(label);
        when_window(
            record,
            [configures](WindowRecord& window) {
                return maximized_now(window) && window.configure_count != configures;
            },
            [this, name, then = std::move(then)] {
                if (WindowRecord* window = find_window(name)) release_reports(*window);
                if (then) then();
            },
            maximize_wait_limit);
        return {};
    });
}

Result<void> GtkBackend::unmaximize_window(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        gtk_window_unmaximize(GTK_WINDOW(record.window));
        return {};
    });
}

Result<bool> GtkBackend::is_maximized(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<bool> {
        return maximized_now(record);
    });
}

Result<bool> GtkBackend::is_minimized(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<bool> {
        return (current_state(record) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<double> GtkBackend::scale_factor(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<double> {
        return scale_of(record);
    });
}

Result<PhysicalSize> GtkBackend::inner_size(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<PhysicalSize> {
        int width = 0;
        int height = 0;
        logical_inner_size(record, width, height);
        double scale = scale_of(record);
        return PhysicalSize{to_physical_length(width, scale), to_physical_length(height, scale)};
    });
}

Result<PhysicalSize> GtkBackend::outer_size(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<PhysicalSize> {
        double scale = scale_of(record);
        OuterRectangle outer = outer_rectangle(record);
        return PhysicalSize{to_physical_length(outer.width, scale),
                            to_physical_length(outer.height, scale)};
    });
}

Result<PhysicalPosition> GtkBackend::outer_position(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<PhysicalPosition> {
        double scale = scale_of(record);
        OuterRectangle outer = outer_rectangle(record);
        return PhysicalPosition{to_physical_coordinate(outer.x, scale),
                                to_physical_coordinate(outer.y, scale)};
    });
}

Result<PhysicalPosition> GtkBackend::inner_position(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<PhysicalPosition> {
        double scale = scale_of(record);
        int x = 0;
        int y = 0;
        client_origin(record, x, y);
        return PhysicalPosition{to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
    });
}

Result<void> GtkBackend::set_inner_size(std::string_view label, PhysicalSize size) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        double scale = scale_of(record);
        int width = std::max(1, to_logical(size.width / scale));
        int height = std::max(1, to_logical(size.height / scale) - record.titlebar_height);
        gtk_window_resize(GTK_WINDOW(record.window), width, height);
        return {};
    });
}

Result<void> GtkBackend::set_outer_position(std::string_view label, PhysicalPosition position) {
    return with_window(label, [&](WindowRecord& record) -> Result<void> {
        double scale = scale_of(record);
        gtk_window_move(GTK_WINDOW(record.window), to_logical(position.x / scale),
                        to_logical(position.y / scale));
        return {};
    });
}

Result<std::vector<Monitor>> GtkBackend::available_monitors(std::string_view label) {
    return with_window(label, [&](WindowRecord& record) -> Result<std::vector<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(record.window);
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
