// Owning pointers for GLib, GObject and WebKit references.
//
// Each reference the backend holds is released exactly once, by its owner going away, on every
// path out of a function: no hand-written unref calls to keep in step with early returns.
//
// Each type says below how it is released (and, where it can be, shared): a type named nowhere
// there does not compile. No fallback guesses that something is a GObject: a boxed type or a
// plain structure given to g_object_unref would crash at run time.
#pragma once

#include <memory>

#include <glib-object.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

namespace quillaret::platform::gtk {

namespace detail {

template <typename T>
inline constexpr bool never = false;

// Types freed with `release`; no second reference can be taken.
template <auto release>
struct Freed {
    template <typename T>
    static void unref(T* held) {
        release(held);
    }
};

// Reference-counted types with their own pair of functions.
template <auto release, auto acquire>
struct Counted {
    template <typename T>
    static void unref(T* held) {
        release(held);
    }
    template <typename T>
    static void ref(T* held) {
        acquire(held);
    }
};

// GObject types.
struct Object {
    static void unref(gpointer held) { g_object_unref(held); }
    static void ref(gpointer held) { g_object_ref(held); }
};

}  // namespace detail

template <typename T>
struct Reference {
    static_assert(detail::never<T>, "no release is known for this type: name it below");
};

template <> struct Reference<char> : detail::Freed<g_free> {};
template <> struct Reference<guchar> : detail::Freed<g_free> {};
template <> struct Reference<GError> : detail::Freed<g_error_free> {};
template <> struct Reference<GMainLoop> : detail::Freed<g_main_loop_unref> {};
template <> struct Reference<GVariant> : detail::Counted<g_variant_unref, g_variant_ref> {};
template <> struct Reference<GBytes> : detail::Counted<g_bytes_unref, g_bytes_ref> {};
template <> struct Reference<WebKitScriptMessageReply>
    : detail::Counted<webkit_script_message_reply_unref, webkit_script_message_reply_ref> {};
template <> struct Reference<WebKitUserScript> : detail::Counted<webkit_user_script_unref, webkit_user_script_ref> {};

template <> struct Reference<GObject> : detail::Object {};
template <> struct Reference<GDBusConnection> : detail::Object {};
template <> struct Reference<GInputStream> : detail::Object {};
template <> struct Reference<GdkPixbuf> : detail::Object {};
template <> struct Reference<GtkAccelGroup> : detail::Object {};
template <> struct Reference<GtkCssProvider> : detail::Object {};
template <> struct Reference<GtkFileChooserNative> : detail::Object {};
template <> struct Reference<GtkPrintSettings> : detail::Object {};
template <> struct Reference<GtkWidget> : detail::Object {};
template <> struct Reference<JSCContext> : detail::Object {};
template <> struct Reference<JSCValue> : detail::Object {};
template <> struct Reference<WebKitDownload> : detail::Object {};
template <> struct Reference<WebKitPrintOperation> : detail::Object {};
template <> struct Reference<WebKitURISchemeResponse> : detail::Object {};
template <> struct Reference<WebKitUserContentManager> : detail::Object {};
template <> struct Reference<WebKitWebContext> : detail::Object {};
template <> struct Reference<WebKitWebView> : detail::Object {};
template <> struct Reference<WebKitWebsiteDataManager> : detail::Object {};

template <typename T>
struct Release {
    void operator()(T* held) const { Reference<T>::unref(held); }
};

template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// Takes over a reference the caller was given (a "transfer full" result).
template <typename T>
Owned<T> take(T* held) {
    return Owned<T>(held);
}

// Adds a reference of its own to an object someone else holds. Only for types that count
// references: a GError or a string has no second owner.
template <typename T>
Owned<T> share(T* held) {
    if (held == nullptr) return Owned<T>();
    Reference<T>::ref(held);
    return Owned<T>(held);
}

}  // namespace quillaret::platform::gtk
