// The local-page scheme: the program's own pages, served from memory.
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/webview_parts.hpp"

namespace quillaret::platform::gtk {

namespace {

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const char* content_type, std::string body) {
    auto* text = new std::string(std::move(body));
    Owned<GBytes> bytes = take(g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        text));
    Owned<GInputStream> stream = take(g_memory_input_stream_new_from_bytes(bytes.get()));
    Owned<WebKitURISchemeResponse> response =
        take(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    // Also as a header, so that pages reading the response's headers see it. The response takes
    // the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
    const PageTable& pages = *static_cast<const PageTable*>(data);
    std::optional<std::string> page;
    if (auto key = local_page_key(webkit_uri_scheme_request_get_uri(request))) page = load_page(pages, *key);
    if (!page) {
        finish_with(request, 404, "Not Found", "text/plain; charset=utf-8", "Not Found");
        return;
    }
    finish_with(request, 200, "OK", "text/html; charset=utf-8", std::move(*page));
}

}  // namespace

void register_local_pages(WebKitWebContext* context, GtkBackend& backend) {
    // The scheme cannot be taken back from the context, which may outlive the backend: it holds
    // its own copy of the page table (the pages themselves are the program's constants).
    webkit_web_context_register_uri_scheme(
        context, std::string(local_page_scheme).c_str(), serve_local_page, new PageTable(backend.config().pages),
        [](gpointer held) { delete static_cast<PageTable*>(held); });
    // A secure context, so that the local pages may use what browsers keep for secure
    // origins; not CORS-enabled and not "local": other origins gain no access to the pages.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), std::string(local_page_scheme).c_str());
}

}  // namespace quillaret::platform::gtk
