#include "platform/gtk/appearance.hpp"

#include <gtk/gtk.h>

#include "platform/gtk/owned.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quillaret::platform::gtk {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* colour_scheme_key = "color-scheme";
constexpr int portal_timeout_ms = 5000;

// GTK's dark preference as the program started (the desktop's GTK settings), and what the
// portal says: none until it answers, or when it has no preference.
bool g_gtk_prefers_dark = false;
std::optional<bool> g_portal_prefers_dark;

void set_prefer_dark(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if ((current != FALSE) != dark) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
}

// The portal decides when it has a preference; otherwise GTK's own settings do.
void apply() { set_prefer_dark(g_portal_prefers_dark.value_or(g_gtk_prefers_dark)); }

// The portal's value: 0 no preference, 1 dark, 2 light; anything else is ignored.
void apply_colour_scheme(GVariant* value) {
    Owned<GVariant> inner = share(value);
    // Read wraps the value in one more variant than ReadOne does.
    while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) {
        inner = take(g_variant_get_variant(inner.get()));
    }
    if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) {
        switch (g_variant_get_uint32(inner.get())) {
            case 0: g_portal_prefers_dark.reset(); break;
            case 1: g_portal_prefers_dark = true; break;
            case 2: g_portal_prefers_dark = false; break;
            default: break;
        }
        apply();
    }
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* raw_value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw_value);
    Owned<GVariant> value = take(raw_value);
    if (std::string_view(name_space) == appearance_namespace && std::string_view(key) == colour_scheme_key) {
        apply_colour_scheme(value.get());
    }
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    const bool read_one = data != nullptr;
    GError* raw_error = nullptr;
    Owned<GVariant> reply = take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    Owned<GError> error = take(raw_error);
    if (reply == nullptr) {
        // Portals before version 2 know only Read.
        const bool unknown =
            error != nullptr && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        if (read_one && unknown) {
            g_dbus_connection_call(G_DBUS_CONNECTION(source), portal_name, portal_path,
                                   settings_interface, "Read",
                                   g_variant_new("(ss)", appearance_namespace, colour_scheme_key),
                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                   portal_timeout_ms, nullptr, on_read, nullptr);
            return;
        }
        // No portal, or none that knows the setting: GTK's own preference stands, also over
        // what a portal said to an earlier backend of this process.
        g_portal_prefers_dark.reset();
        apply();
        return;
    }
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    Owned<GVariant> value = take(raw_value);
    apply_colour_scheme(value.get());
}

void read_colour_scheme(GDBusConnection* bus) {
    g_dbus_connection_call(bus, portal_name, portal_path, settings_interface, "ReadOne",
                           g_variant_new("(ss)", appearance_namespace, colour_scheme_key),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           portal_timeout_ms, nullptr, on_read, GINT_TO_POINTER(1));
}

// `first`: the process's first backend, which subscribes to changes.
void on_bus(GObject*, GAsyncResult* result, gpointer first) {
    Owned<GDBusConnection> bus = take(g_bus_get_finish(result, nullptr));
    if (bus == nullptr) return;
    if (first == nullptr) {
        // The subscription is in place already: only the current value is asked for.
        read_colour_scheme(bus.get());
        return;
    }
    // A session bus that goes away takes the portal with it, not the program.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    g_dbus_connection_signal_subscribe(bus.get(), portal_name, settings_interface, "SettingChanged",
                                       portal_path, appearance_namespace,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr,
                                       nullptr);
    read_colour_scheme(bus.get());
    // The connection and the subscription last as long as the process: its reference is kept.
    static_cast<void>(bus.release());
}

// A session bus is asked for only when one is announced: without one, GIO would try to start a
// bus of its own.
bool session_bus_announced() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    std::string socket = std::string(runtime) + "/bus";
    return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

}  // namespace

void follow_desktop_appearance() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    // GTK's own preference is read once, before this code has changed the setting; the
    // subscription to the portal lasts as long as the process. A later backend of the same
    // process (tests build several) asks the portal again: a portal that started since the
    // first read announces no change, and its value is what the new windows must show.
    static bool started = false;
    const bool first = !started;
    started = true;
    if (first) {
        gboolean prefer_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        g_gtk_prefers_dark = prefer_dark != FALSE;
    }
    if (session_bus_announced()) {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, first ? GINT_TO_POINTER(1) : nullptr);
    }
}

}  // namespace quillaret::platform::gtk
