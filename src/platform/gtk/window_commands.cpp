// The window commands pages may call, and how a press on a drag region becomes a window move.
//
// A press on a drag region reaches the page first; its drag-region script then asks for
// `start_dragging`. The move itself is handed to the window manager only once the pointer has
// left the press's spot by GTK's drag threshold, with the press's own position and time, so the
// window follows the whole way from where the button went down. Handing it over on the press
// would let the window manager take the button's release, and the page would never see a click
// or a double-click on the bar.
#include "platform/gtk/owned.hpp"
#include "platform/gtk/window_commands.hpp"
#include "platform/text/text.hpp"

#include <cmath>

namespace quillaret::platform::gtk {

namespace {

constexpr const char* pointer_key = "quillaret-drag-pointer";

// What the view saw of the primary button; main thread only.
struct PointerState {
    bool held = false;   // pressed on this view and not released since
    bool armed = false;  // the page asked to move the window from this press
    double press_x_root = 0;
    double press_y_root = 0;
    guint32 press_time = 0;
    double x_root = 0;  // the pointer's latest position while held
    double y_root = 0;
};

PointerState* pointer_state(WebKitWebView* view) {
    return static_cast<PointerState*>(g_object_get_data(G_OBJECT(view), pointer_key));
}

bool past_threshold(GtkWidget* widget, const PointerState& state) {
    return gtk_drag_check_threshold(widget, static_cast<gint>(std::lround(state.press_x_root)),
                                    static_cast<gint>(std::lround(state.press_y_root)),
                                    static_cast<gint>(std::lround(state.x_root)),
                                    static_cast<gint>(std::lround(state.y_root))) != FALSE;
}

void begin_move(GtkWidget* view, PointerState& state) {
    state.armed = false;
    // The window manager holds the pointer from now on; the release goes to it, not to us.
    state.held = false;
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    if (!GTK_IS_WINDOW(toplevel)) return;
    gtk_window_begin_move_drag(GTK_WINDOW(toplevel), GDK_BUTTON_PRIMARY,
                               static_cast<gint>(std::lround(state.press_x_root)),
                               static_cast<gint>(std::lround(state.press_y_root)), state.press_time);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<PointerState*>(data);
    // The second press of a double-click arrives twice: as a press and as a double press.
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
    state = PointerState{};
    state.held = true;
    state.press_x_root = state.x_root = event->x_root;
    state.press_y_root = state.y_root = event->y_root;
    state.press_time = event->time;
    return FALSE;  // the page sees every press
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<PointerState*>(data);
    if (event->button == GDK_BUTTON_PRIMARY) state = PointerState{};
    return FALSE;
}

gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto& state = *static_cast<PointerState*>(data);
    if (!state.held) return FALSE;
    if ((event->state & GDK_BUTTON1_MASK) == 0) {
        state = PointerState{};  // released where we could not see it
        return FALSE;
    }
    state.x_root = event->x_root;
    state.y_root = event->y_root;
    if (state.armed && past_threshold(view, state)) {
        begin_move(view, state);
        return TRUE;
    }
    return FALSE;
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    *static_cast<PointerState*>(data) = PointerState{};
    return FALSE;
}

void start_dragging(GtkBackend& backend, const Invoke& call) {
    WebviewRecord* record = backend.find_webview(call.webview_label);
    PointerState* state = record != nullptr ? pointer_state(record->view) : nullptr;
    if (state == nullptr) {
        call.responder.reject("webview " + call.webview_label + " not found");
        return;
    }
    // Only a press the user is still making on this very view may move its window.
    if (!state->held) {
        call.responder.reject(std::string("the primary button is not held down on this web view"));
        return;
    }
    state->armed = true;
    // The pointer may have travelled while the page's request was on its way.
    if (past_threshold(GTK_WIDGET(record->view), *state)) begin_move(GTK_WIDGET(record->view), *state);
    call.responder.resolve(nullptr);
}

void toggle_maximize(GtkBackend& backend, const Invoke& call) {
    auto maximized = backend.is_maximized(call.window_label);
    if (!maximized) {
        call.responder.reject(maximized.error().message);
        return;
    }
    Result<void> done = *maximized ? backend.unmaximize_window(call.window_label)
                                   : backend.maximize_window(call.window_label);
    if (!done) {
        call.responder.reject(done.error().message);
        return;
    }
    call.responder.resolve(nullptr);
}

// NAME is replaced by the attribute, COMMAND by the start command. The script keeps its own
// references, taken before any page script runs; a page that replaces them later changes
// nothing: it can at most ask for a move, which the native side grants only during a real press.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var bridge = window.__quillaretBridge;
  var invoke = bridge ? bridge.invoke : undefined;
  if (typeof invoke !== "function") return;
  var apply = Reflect.apply;
  var hasAttribute = Element.prototype.hasAttribute;
  var then = Promise.prototype.then;
  var ElementCtor = Element;
  function ignore() {}
  window.addEventListener("mousedown", function (event) {
    // The primary button, directly on a drag region: not on a button or an icon inside it.
    if (!event.isTrusted || event.button !== 0) return;
    var target = event.target;
    if (!(target instanceof ElementCtor) || !apply(hasAttribute, target, ["NAME"])) return;
    apply(then, apply(invoke, bridge, ["COMMAND", {}]), [ignore, ignore]);
  }, true);
})();
)JS";

}  // namespace

std::string drag_region_script() {
    std::string script(script_template);
    text::replace_all(script, "NAME", drag_region_attribute);
    text::replace_all(script, "COMMAND", start_dragging_command);
    return script;
}

void watch_drag_regions(WebviewRecord& record) {
    add_document_start_script(record, drag_region_script());

    auto* state = new PointerState;
    g_object_set_data_full(G_OBJECT(record.view), pointer_key, state,
                           [](gpointer held) { delete static_cast<PointerState*>(held); });
    GtkWidget* view = GTK_WIDGET(record.view);
    gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_POINTER_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), state);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), state);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "grab-broken-event", G_CALLBACK(on_grab_broken), state);
}

bool answer_window_command(GtkBackend& backend, Invoke& call) {
    if (call.command == start_dragging_command) {
        start_dragging(backend, call);
        return true;
    }
    if (call.command == toggle_maximize_command) {
        toggle_maximize(backend, call);
        return true;
    }
    return false;
}

}  // namespace quillaret::platform::gtk
