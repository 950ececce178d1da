// The parts of a web view's glue, one file each, that make_webview (webviews.cpp) puts together.
// Each connects the engine's signals for one concern and leaves the rules to webview_policy.hpp.
#pragma once

#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/webview_policy.hpp"

namespace quillaret::platform::gtk {

class GtkBackend;
struct WebviewRecord;

// ---- local_pages.cpp: the local-page scheme, served from the program's pages.
void register_local_pages(WebKitWebContext* context, GtkBackend& backend);

// ---- navigation.cpp: the navigation hook at request and response, and the document shown.
void connect_navigation(WebviewRecord& record);
// Logs the refusal of an address our parser does not read (`area`: "nav", "new-window").
void refuse_unparseable(std::string_view area, const char* uri);

// ---- new_windows.cpp: a page's new-window requests, the geometry it asked for, window.close().
void connect_new_windows(WebviewRecord& record);
// The requesting web view of a page's new-window request, handed to the new-window hook as
// WindowFeatures::related and given back with the new web view's configuration.
std::shared_ptr<RelatedView> make_related(WebKitWebView* view);
// The requesting view of such a handle; none for a handle of another backend.
WebKitWebView* related_view(const std::shared_ptr<RelatedView>& handle);

// ---- print.cpp: the print dialog, and printing with what the user chose there.
void show_print_dialog(WebKitWebView* view);

// ---- webview_downloads.cpp: downloads of every view of the context, through the view's hook.
void watch_downloads(WebKitWebContext* context, GtkBackend& backend);

}  // namespace quillaret::platform::gtk
