// A reference to the backend that does not keep it, for what may outlive it: a download (the
// engine keeps it and its web context while they are in use), an answer the engine gives later.
#pragma once

#include <glib-object.h>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"

namespace quillaret::platform::gtk {

class WeakBackend {
public:
    explicit WeakBackend(GtkBackend& backend) { g_weak_ref_init(&m_lifetime, backend.lifetime()); }
    WeakBackend(const WeakBackend&) = delete;
    WeakBackend& operator=(const WeakBackend&) = delete;
    ~WeakBackend() { g_weak_ref_clear(&m_lifetime); }

    // The backend, or none once it is gone. Main thread only, where the backend is destroyed:
    // it cannot go while the caller uses it.
    GtkBackend* get() {
        Owned<GObject> alive = take(static_cast<GObject*>(g_weak_ref_get(&m_lifetime)));
        return alive != nullptr ? &GtkBackend::of_lifetime(alive.get()) : nullptr;
    }

private:
    GWeakRef m_lifetime;
};

}  // namespace quillaret::platform::gtk
