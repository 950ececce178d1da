// Owning pointers for GLib, GObject and WebKit references.
//
// Each reference the backend holds is released exactly once, by its owner going away, on every
// path out of a function: no hand-written unref calls to keep in step with early returns.
#pragma once

#include <memory>
#include <type_traits>

#include <glib-object.h>
#include <webkit2/webkit2.h>

namespace quillaret::platform::gtk {

template <typename T>
struct Release {
    void operator()(T* held) const {
        if constexpr (std::is_same_v<T, GVariant>) {
            g_variant_unref(held);
        } else if constexpr (std::is_same_v<T, GBytes>) {
            g_bytes_unref(held);
        } else if constexpr (std::is_same_v<T, GError>) {
            g_error_free(held);
        } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, guchar>) {
            g_free(held);
        } else if constexpr (std::is_same_v<T, GMainLoop>) {
            g_main_loop_unref(held);
        } else if constexpr (std::is_same_v<T, WebKitScriptMessageReply>) {
            webkit_script_message_reply_unref(held);
        } else if constexpr (std::is_same_v<T, WebKitUserScript>) {
            webkit_user_script_unref(held);
        } else {
            g_object_unref(held);  // any GObject
        }
    }
};

template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// Takes over a reference the caller was given (a "transfer full" result).
template <typename T>
Owned<T> take(T* held) {
    return Owned<T>(held);
}

// Adds a reference of its own to an object someone else holds.
template <typename T>
Owned<T> share(T* held) {
    if (held == nullptr) return Owned<T>();
    if constexpr (std::is_same_v<T, GVariant>) {
        g_variant_ref(held);
    } else if constexpr (std::is_same_v<T, GBytes>) {
        g_bytes_ref(held);
    } else if constexpr (std::is_same_v<T, WebKitScriptMessageReply>) {
        webkit_script_message_reply_ref(held);
    } else if constexpr (std::is_same_v<T, WebKitUserScript>) {
        webkit_user_script_ref(held);
    } else {
        static_assert(!std::is_same_v<T, GError> && !std::is_same_v<T, char> &&
                          !std::is_same_v<T, guchar> &&
                          !std::is_same_v<T, GMainLoop>,
                      "not shared");
        g_object_ref(held);
    }
    return Owned<T>(held);
}

}  // namespace quillaret::platform::gtk
