// References that do not keep what they name, for what may outlive it: a download (the engine
// keeps it and its web context while they are in use), a timer, an answer the engine gives later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

// A web view, for a timer or an answer that may come after the view or its backend has gone.
// It names that one view: not another made later under the same label.
class WeakView {
public:
    explicit WeakView(WebviewRecord& record)
        : m_backend(*record.backend), m_label(record.label), m_serial(record.serial) {}

    // The view, while it and its backend live. Main thread only.
    WebviewRecord* get() {
        GtkBackend* backend = m_backend.get();
        WebviewRecord* record = backend != nullptr ? backend->find_webview(m_label) : nullptr;
        return record != nullptr && record->serial == m_serial ? record : nullptr;
    }

private:
    WeakBackend m_backend;
    std::string m_label;
    std::uint64_t m_serial;
};

// Runs `then` with the view once `delay` has passed, unless the view or its backend has gone
// first; the timer's source, to remove it earlier.
guint after_delay(WebviewRecord& record, std::chrono::milliseconds delay, std::function<void(WebviewRecord&)> then);

}  // namespace quillaret::platform::gtk
