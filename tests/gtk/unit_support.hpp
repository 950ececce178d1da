// Small helpers the GTK backend's tests share.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quillaret::gtk_testing {

using namespace std::chrono_literals;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Wakes the default main context wherever it waits; any thread may call it. Whatever makes the
// condition of an iterate_until() true from another thread calls it afterwards.
inline void wake_main_loop() { g_main_context_wakeup(g_main_context_default()); }

// Runs the default main context on the calling thread, which must be the one running GTK, until
// `done` holds or `limit` has passed. Between events it sleeps: a condition the loop's own work
// sets is seen right after that work, one set on another thread as soon as that thread calls
// wake_main_loop() (a wake-up that comes before the loop sleeps is kept for it).
inline bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    bool late = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return done();
}

// Destroys the process's top-level windows, so that a later test in the same process sees none,
// and lets the loop finish what that set off; on the thread that runs GTK. Only windows of the
// top-level type: popups (the tooltip window above all) belong to GTK, which keeps them for the
// process and uses them again; destroyed here, the next tooltip crashes. The list holds no
// references, and a dialog goes with its parent: each window is held until all have gone.
inline void destroy_toplevel_windows() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) g_object_ref(item->data);
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (gtk_window_get_window_type(GTK_WINDOW(item->data)) != GTK_WINDOW_TOPLEVEL) continue;
        gtk_widget_destroy(GTK_WIDGET(item->data));
    }
    g_list_free_full(toplevels, g_object_unref);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace quillaret::gtk_testing
