// Web views: the shared web context, the local-page scheme, loading, the navigation, new-window
// and download hooks, evaluation and printing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/window_commands.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/url/redact.hpp"
#include "platform/window_fit.hpp"

namespace quillaret::platform::gtk {

namespace {

constexpr std::uint64_t related_view_tag = 0x7175696c6c726576ull;

// The requesting web view of a page's new-window request, handed to the new-window hook as
// WindowFeatures::related and given back with the new web view's configuration.
struct RelatedView {
    std::uint64_t tag = related_view_tag;
    WebKitWebView* view = nullptr;
};

std::shared_ptr<void> make_related(WebKitWebView* view) {
    auto* related = new RelatedView{related_view_tag, WEBKIT_WEB_VIEW(g_object_ref(view))};
    return std::shared_ptr<void>(related, [](void* data) {
        auto* held = static_cast<RelatedView*>(data);
        // The last holder may be any thread; the reference is dropped on the main thread.
        g_idle_add(
            [](gpointer object) -> gboolean {
                g_object_unref(object);
                return G_SOURCE_REMOVE;
            },
            held->view);
        delete held;
    });
}

WebKitWebView* related_view(const std::shared_ptr<void>& handle) {
    if (!handle) return nullptr;
    auto* related = static_cast<RelatedView*>(handle.get());
    return related->tag == related_view_tag ? related->view : nullptr;
}

// Creates `folder` (and any missing parents) and makes it the user's alone (0700). False when it
// is not a folder of this user's, or cannot be made private.
bool make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    return (info.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// Creates `file` if need be and makes it readable and writable by the user alone (0600). SQLite
// gives its journal files the mode of the database file.
bool make_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                    ((info.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    return ok;
}

std::string webview_not_found(std::string_view label) {
    return "webview " + std::string(label) + " not found";
}

int to_logical(double value) { return static_cast<int>(std::lround(value)); }

// ---- the local-page scheme

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const char* content_type, std::string body) {
    auto* text = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // Also as a header, so that pages reading the response's headers see it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    auto parsed = url::Url::parse(webkit_uri_scheme_request_get_uri(request));
    std::optional<std::string> page;
    if (parsed && parsed->host() == local_page_host) {
        std::string key = url::percent_decode(parsed->path());
        if (key.empty()) key = "/";
        page = load_page(backend->config().pages, key);
    }
    if (!page) {
        finish_with(request, 404, "Not Found", "text/plain; charset=utf-8", "Not Found");
        return;
    }
    finish_with(request, 200, "OK", "text/html; charset=utf-8", std::move(*page));
}

// ---- navigation

// WebKit hands the decision an address as it was given when it cannot parse it either (a load of
// raw text), and the two parsers could still part on some address. The hooks only ever judge
// URLs that our parser reads, so one it refuses is never loaded.
void refuse_unparseable(std::string_view area, const char* uri) {
    log::err("[desktop][" + std::string(area) + "] Refused a URL that does not parse: " +
             url::redact_url_str(uri != nullptr ? uri : ""));
}

// Schemes whose documents the web view fetches itself, so that a main-frame load of them
// reaches the response stage, where WebKit says whether it is the main frame's document.
bool loads_itself(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == local_page_scheme ||
           scheme == "data" || scheme == "blob" || scheme == "about";
}

// Addresses are compared without their fragment: a request does not always carry it.
std::string load_key(const url::Url& address) {
    url::Url copy = address;
    copy.set_fragment(std::nullopt);
    return copy.str();
}

bool user_initiated(WebKitNavigationAction* action) {
    switch (webkit_navigation_action_get_navigation_type(action)) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return true;
        default:
            return webkit_navigation_action_is_user_gesture(action) != FALSE;
    }
}

// WebKitGTK does not say, when a navigation is requested, whether it is for the main frame or a
// subframe. So a navigation is put to the hook when it is requested if it comes from the user
// (a link, a form: if that happened in a frame, the user still meant to go there) or is for a
// scheme the web view cannot load (mail, telephone, the program's own links...); every other
// navigation is put to the hook when its response arrives, and then only for the main frame's
// document. Redirects reach the hook with their final address.
gboolean on_navigation_action(WebviewRecord& record, WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto parsed = url::Url::parse(uri != nullptr ? uri : "");
    if (!parsed) {
        refuse_unparseable("nav", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!record.on_navigation) return FALSE;
    const bool redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    if (!redirect && record.shell_load && *record.shell_load == load_key(*parsed)) return FALSE;
    if (loads_itself(parsed->scheme()) && !user_initiated(action)) return FALSE;
    NavigationHook hook = record.on_navigation;
    if (!hook(*parsed)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    record.decided_load = load_key(*parsed);
    webkit_policy_decision_use(decision);
    return TRUE;
}

gboolean on_response(WebviewRecord& record, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!record.on_navigation || !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        return FALSE;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    auto parsed = url::Url::parse(uri != nullptr ? uri : "");
    if (!parsed) {
        refuse_unparseable("nav", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    std::optional<std::string> shell_load = std::exchange(record.shell_load, std::nullopt);
    std::optional<std::string> decided = std::exchange(record.decided_load, std::nullopt);
    const std::string key = load_key(*parsed);
    if ((shell_load && *shell_load == key) || (decided && *decided == key)) {
        return FALSE;  // started by the shell, or already allowed, and not redirected since
    }
    NavigationHook hook = record.on_navigation;
    if (!hook(*parsed)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;  // WebKit shows the document, or downloads what it cannot show
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    if (record.dead) return FALSE;
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            return on_navigation_action(record, decision);
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // The request goes on to "create", where the new-window hook decides.
            webkit_policy_decision_use(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            return on_response(record, decision);
        default:
            return FALSE;
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            record.provisional = true;
            break;
        case WEBKIT_LOAD_COMMITTED: {
            record.provisional = false;
            const char* uri = webkit_web_view_get_uri(view);
            record.committed_uri = uri != nullptr ? uri : "";
            record.shell_load.reset();
            record.decided_load.reset();
            // A new document: only it may call from now on, once it has its identity.
            record.backend->begin_document(record);
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            record.provisional = false;
            // Again, for a document that had not yet taken the identity when it was sent.
            record.backend->send_document_identity(record);
            break;
        default:
            break;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    record.provisional = false;
    record.shell_load.reset();
    record.decided_load.reset();
    return FALSE;
}

void on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    // Moves within the document shown (history.pushState, fragments) count at once; the start
    // of a navigation to another document counts only once it is committed. A move within a
    // document never leaves its origin: an address of another origin is a navigation that has
    // not committed (one the shell requested, or one the page's leave dialog stopped).
    if (record.provisional) return;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
    auto now = url::Url::parse(record.committed_uri);
    auto next = url::Url::parse(uri != nullptr ? uri : "");
    if (!now || !next || now->scheme() != next->scheme() || now->host() != next->host() ||
        now->port() != next->port()) {
        return;
    }
    record.committed_uri = next->str();
}

// ---- new windows

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    if (record.dead || !record.on_new_window) return nullptr;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto parsed = url::Url::parse(uri != nullptr ? uri : "");
    if (!parsed) {
        refuse_unparseable("new-window", uri);
        return nullptr;
    }
    WindowFeatures features;
    // The requested position and size are known only once the new view is ready to show; the
    // backend applies them to the new window then.
    features.related = make_related(view);
    NewWindowHook hook = record.on_new_window;
    NewWindowAnswer answer = hook(*parsed, std::move(features));
    if (!answer.created_window) return nullptr;
    GtkBackend& backend = *record.backend;
    WindowRecord* window = backend.find_window(*answer.created_window);
    if (window == nullptr || window->webviews.size() != 1) return nullptr;
    WebviewRecord* created = backend.find_webview(window->webviews.front());
    if (created == nullptr) return nullptr;
    // WebKit can hand the page only a view created as related to the requesting one.
    if (created->related_to != view) return nullptr;
    created->shell_load = load_key(*parsed);
    return GTK_WIDGET(created->view);
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    if (record.dead || !record.apply_requested_geometry) return;
    WindowRecord* window = record.backend->find_window(record.window_label);
    if (window == nullptr) return;
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // The page chose these numbers: the window is fitted onto the work areas of the screens.
    std::optional<LogicalPosition> position;
    std::optional<LogicalSize> size;
    if (geometry.x != 0 || geometry.y != 0) position = LogicalPosition{double(geometry.x), double(geometry.y)};
    if (geometry.width != 0 || geometry.height != 0) {
        size = LogicalSize{double(geometry.width), double(geometry.height)};
    }
    // The position is the frame's and the size the client area's: the frame's decoration (once
    // the window manager has framed the window) is taken off each area, so that all of the
    // window, title bar included, fits.
    int decoration_width = 0;
    int decoration_height = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(window->window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        decoration_width = std::max(0, frame.width - gdk_window_get_width(gdk));
        decoration_height = std::max(0, frame.height - gdk_window_get_height(gdk));
    }
    std::vector<LogicalRect> areas;
    GdkDisplay* display = gtk_widget_get_display(window->window);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            areas.push_back({double(area.x), double(area.y), double(area.width - decoration_width),
                             double(area.height - decoration_height)});
        }
    }
    const FittedGeometry fitted = fit_requested_geometry(position, size, areas);
    if (fitted.size) {
        gtk_window_resize(GTK_WINDOW(window->window), to_logical(fitted.size->width),
                          to_logical(fitted.size->height));
    }
    if (fitted.position) {
        gtk_window_move(GTK_WINDOW(window->window), to_logical(fitted.position->x),
                        to_logical(fitted.position->y));
    }
}

void on_close(WebKitWebView*, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    // A page may close the window it was opened in (window.close() after window.open), but
    // never a window that holds other web views.
    if (record.dead) return;
    WindowRecord* window = record.backend->find_window(record.window_label);
    if (window != nullptr && window->webview_window) gtk_widget_destroy(window->window);
}

// ---- downloads

struct DownloadRecord {
    GtkBackend* backend = nullptr;
    std::string url;
    std::string webview;
    std::optional<std::filesystem::path> destination;
    std::optional<std::filesystem::path> private_folder;  // made for the proposed path
    bool refused = false;
    bool reported = false;
};

DownloadHook download_hook(GtkBackend& backend, const DownloadRecord& download) {
    WebviewRecord* record = backend.find_webview(download.webview);
    return record != nullptr ? record->on_download : DownloadHook{};
}

void report_finished(DownloadRecord& download, bool success) {
    if (download.refused || download.reported || download.webview.empty()) return;
    download.reported = true;
    DownloadHook hook = download_hook(*download.backend, download);
    if (!hook) return;
    DownloadEvent event = DownloadFinished{download.url, download.destination, success, {}};
    hook(event);
}

std::string safe_file_name(const char* suggested) {
    std::string name = suggested != nullptr ? suggested : "";
    std::size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "download";
    return name;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto& record = *static_cast<DownloadRecord*>(data);
    DownloadHook hook = download_hook(*record.backend, record);
    if (!hook) {
        // No hook (or no web view of ours behind the download): the file would land wherever
        // the web view likes, a place nobody chose. It is not written at all.
        record.refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    // The proposal lies in a folder of its own that only this user can enter, so that no other
    // process can prepare the path before the file is written there.
    std::filesystem::path folder = record.backend->temp_dir();
    std::string pattern = (folder / "quillaret-download-XXXXXX").string();
    std::filesystem::path proposed;
    if (char* made = g_mkdtemp_full(pattern.data(), 0700); made != nullptr) {
        record.private_folder = std::filesystem::path(made);
        proposed = *record.private_folder / safe_file_name(suggested);
    } else {
        proposed = folder / safe_file_name(suggested);
    }
    DownloadEvent event = DownloadRequested{record.url, proposed};
    bool go = hook(event);
    std::filesystem::path destination = std::get<DownloadRequested>(event).destination;
    if (record.private_folder && destination.parent_path() != *record.private_folder) {
        std::error_code ignored;
        std::filesystem::remove(*record.private_folder, ignored);
        record.private_folder.reset();
    }
    gchar* destination_uri =
        destination.is_absolute() ? g_filename_to_uri(destination.c_str(), nullptr, nullptr) : nullptr;
    if (!go || destination_uri == nullptr) {
        // Refused, or a destination the web view cannot write to: the download stops here, and
        // the folder made for the proposal (still empty) goes with it.
        if (record.private_folder) {
            std::error_code ignored;
            std::filesystem::remove(*record.private_folder, ignored);
            record.private_folder.reset();
        }
        record.refused = go == false;
        if (go) record.destination = destination;
        webkit_download_cancel(download);
        g_free(destination_uri);
        return TRUE;
    }
    record.destination = destination;
    webkit_download_set_destination(download, destination_uri);
    g_free(destination_uri);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    report_finished(*static_cast<DownloadRecord*>(data), false);
}

void on_download_finished(WebKitDownload*, gpointer data) {
    report_finished(*static_cast<DownloadRecord*>(data), true);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    auto* record = new DownloadRecord;
    record->backend = backend;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    record->url = uri != nullptr ? uri : "";
    if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        if (WebviewRecord* owner = backend->find_webview(view)) record->webview = owner->label;
    }
    g_object_set_data_full(G_OBJECT(download), "quillaret-download", record,
                           [](gpointer held) { delete static_cast<DownloadRecord*>(held); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), record);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), record);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), record);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and creation

WebviewRecord* GtkBackend::find_webview(std::string_view label) {
    auto found = m_webviews.find(label);
    if (found == m_webviews.end() || found->second->dead) return nullptr;
    return found->second.get();
}

WebviewRecord* GtkBackend::find_webview(WebKitWebView* view) {
    for (auto& [label, record] : m_webviews) {
        if (record->view == view && !record->dead) return record.get();
    }
    return nullptr;
}

void GtkBackend::ensure_web_context() {
    if (m_context != nullptr) return;
    auto env = paths::process_environment();
    auto data = paths::data_dir(m_config.identifier, env);
    auto cache = paths::cache_dir(m_config.identifier, env);
    if (data && cache) {
        const std::filesystem::path webkit_data = *data / "webkit";
        std::string data_path = webkit_data.string();
        std::string cache_path = (*cache / "webkit").string();
        // The data folder holds the user's session: cookies and the pages' local storage.
        const bool private_data = make_private_folder(*data) && make_private_folder(webkit_data);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data_path.c_str(), "base-cache-directory", cache_path.c_str(),
            nullptr);
        m_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // Cookies with an expiry are kept across runs, so that a signed-in user stays signed
        // in; session cookies are never written and end with the run, as in every browser.
        // Only in a folder and file no one else can read: otherwise they stay in memory.
        const std::filesystem::path cookies = webkit_data / "cookies.sqlite";
        if (private_data && make_private_file(cookies)) {
            webkit_cookie_manager_set_persistent_storage(
                webkit_web_context_get_cookie_manager(m_context), cookies.c_str(),
                WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
    } else {
        m_context = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(m_context, std::string(local_page_scheme).c_str(),
                                           serve_local_page, this, nullptr);
    // A secure context, so that the local pages may use what browsers keep for secure
    // origins; not CORS-enabled and not "local": other origins gain no access to the pages.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(m_context), std::string(local_page_scheme).c_str());
    g_signal_connect(m_context, "download-started", G_CALLBACK(on_download_started), this);
}

Result<WebviewRecord*> GtkBackend::make_webview(WindowRecord& window, const WebviewConfig& config) {
    if (m_webviews.contains(config.label)) {
        return fail("a webview labelled " + config.label + " already exists");
    }
    WebKitWebView* related = related_view(config.related);
    if (config.related && related == nullptr) return fail("the related web view is not one of this backend's");
    ensure_web_context();

    auto record = std::make_unique<WebviewRecord>();
    record->backend = this;
    record->label = config.label;
    record->window_label = window.label;
    record->on_navigation = config.on_navigation;
    record->on_new_window = config.on_new_window;
    record->on_download = config.on_download;
    record->content = webkit_user_content_manager_new();

    // The bridge comes first, so that the page's own initialization script can already use it.
    attach_bridge(*record);
    if (config.initialization_script) {
        WebKitUserScript* init = webkit_user_script_new(
            config.initialization_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(record->content, init);
        webkit_user_script_unref(init);
    }

    // The web views of one window share one web process: a later view is created as related to
    // the window's first one. A web process holds its own copy of the engine: a second one for
    // the title bar added about a quarter to the memory of the whole program.
    // What is given up is separation between the two: a fault in either page's process takes
    // both down, and a page that took over the process could reach the other's memory. Both
    // belong to the same window, and the title bar is our own local page. The process is all
    // they share: each view keeps its own content manager, scripts, document identities and
    // settings, and the page a call is admitted for is still the one the native side knows for
    // the calling view.
    WebKitWebView* process_peer = related;
    if (process_peer == nullptr) {
        for (const std::string& label : window.webviews) {
            if (WebviewRecord* sibling = find_webview(label)) {
                process_peer = sibling->view;
                break;
            }
        }
    }
    // Every view is given a content manager of its own. WebKit keeps to it, except for a view
    // that it hands to a page's window.open: that page runs its opener's scripts and posts
    // through its opener's message handler, whatever is set here. The bridge therefore tells
    // the calling view by the identity each view's documents receive, not by the manager.
    GObject* object = process_peer != nullptr
                          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", process_peer,
                                                  "user-content-manager", record->content, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                                  "user-content-manager", record->content, nullptr));
    record->view = WEBKIT_WEB_VIEW(object);
    record->apply_requested_geometry = related != nullptr;
    record->related_to = related;
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    // window.open reaches the new-window hook even without a click; the hook decides.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    WebviewRecord* raw = record.get();
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(record->view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(record->view, "ready-to-show", G_CALLBACK(on_ready_to_show), raw);
    g_signal_connect(record->view, "close", G_CALLBACK(on_close), raw);
    g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(record->view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(record->view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
    watch_drag_regions(*record);  // after the bridge script, which its script uses

    if (window.layout != nullptr) {
        gtk_widget_set_size_request(GTK_WIDGET(record->view),
                                    std::max(1, to_logical(config.size.width)),
                                    std::max(1, to_logical(config.size.height)));
        gtk_layout_put(GTK_LAYOUT(window.layout), GTK_WIDGET(record->view),
                       to_logical(config.position.x), to_logical(config.position.y));
    } else {
        gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(record->view));
    }
    gtk_widget_show(GTK_WIDGET(record->view));
    window.webviews.push_back(config.label);
    m_webviews.emplace(config.label, std::move(record));
    return raw;
}

void GtkBackend::load_first_page(WebviewRecord& record, const WebviewUrl& url) {
    std::string address;
    if (url.kind == WebviewUrl::Kind::app) {
        std::string path = url.value;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        address = std::string(local_page_scheme) + "://" + std::string(local_page_host) + "/" + path;
    } else {
        address = url.value;
    }
    auto parsed = url::Url::parse(address);
    std::string href = parsed ? parsed->str() : address;
    record.shell_load = parsed ? load_key(*parsed) : address;
    // Until it commits, the document shown (if any) stays the one calls are judged by.
    record.provisional = true;
    webkit_web_view_load_uri(record.view, href.c_str());
}

void GtkBackend::forget_webview(WebviewRecord& record) {
    if (record.dead) return;
    record.dead = true;
    g_signal_handlers_disconnect_by_data(record.view, &record);
    end_documents(record);
    // The content manager keeps its message handler: views made for this view's window.open
    // requests still post through it.
    g_object_unref(record.content);
    record.content = nullptr;
    auto found = m_webviews.find(record.label);
    if (found != m_webviews.end()) {
        m_dead_webviews.push_back(std::move(found->second));
        m_webviews.erase(found);
    }
    schedule_reap();
}

// ---------------------------------------------------------------------------------------------
// Backend operations

#define WITH_WEBVIEW(label)                                      \
    WebviewRecord* record = find_webview(label);                 \
    if (record == nullptr) return fail(webview_not_found(label))

Result<void> GtkBackend::add_webview(std::string_view window_label, const WebviewConfig& config) {
    return QUILLARET_ON_MAIN(void, {
        WindowRecord* window = find_window(window_label);
        if (window == nullptr) return fail("window " + std::string(window_label) + " not found");
        if (window->webview_window) {
            return fail("window " + std::string(window_label) + " holds a single web view");
        }
        auto made = make_webview(*window, config);
        if (!made) return std::unexpected(made.error());
        load_first_page(**made, config.url);
        return {};
    });
}

Result<void> GtkBackend::create_webview_window(const WindowConfig& window_config,
                                               const WebviewConfig& webview_config) {
    return QUILLARET_ON_MAIN(void, {
        if (m_webviews.contains(webview_config.label)) {
            return fail("a webview labelled " + webview_config.label + " already exists");
        }
        if (webview_config.related && related_view(webview_config.related) == nullptr) {
            return fail("the related web view is not one of this backend's");
        }
        auto window = make_window(window_config, true);
        if (!window) return std::unexpected(window.error());
        auto made = make_webview(**window, webview_config);
        if (!made) {
            gtk_widget_destroy((*window)->window);
            return std::unexpected(made.error());
        }
        // A view made for a page's request is loaded by WebKit with the page's address once
        // the request has been answered; any other is loaded here.
        if (!webview_config.related) load_first_page(**made, webview_config.url);
        if (window_config.visible) gtk_widget_show((*window)->window);
        return {};
    });
}

bool GtkBackend::has_webview(std::string_view label) {
    return m_main.call([&] { return find_webview(label) != nullptr; }, false);
}

Result<void> GtkBackend::set_webview_bounds(std::string_view label, LogicalPosition position,
                                            LogicalSize size) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WEBVIEW(label);
        WindowRecord* window = find_window(record->window_label);
        if (window == nullptr || window->layout == nullptr) return {};  // fills its window
        gtk_widget_set_size_request(GTK_WIDGET(record->view), std::max(1, to_logical(size.width)),
                                    std::max(1, to_logical(size.height)));
        gtk_layout_move(GTK_LAYOUT(window->layout), GTK_WIDGET(record->view),
                        to_logical(position.x), to_logical(position.y));
        return {};
    });
}

Result<void> GtkBackend::eval(std::string_view label, std::string_view script) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WEBVIEW(label);
        webkit_web_view_evaluate_javascript(record->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

Result<void> GtkBackend::navigate(std::string_view label, const url::Url& target) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WEBVIEW(label);
        record->shell_load = load_key(target);
        // The page on screen stays what its calls are judged by until the new one commits:
        // the requested address is not its address, also when the page's leave dialog keeps it.
        record->provisional = true;
        webkit_web_view_load_uri(record->view, target.str().c_str());
        return {};
    });
}

Result<void> GtkBackend::print(std::string_view label) {
    return QUILLARET_ON_MAIN(void, {
        WITH_WEBVIEW(label);
        WebKitPrintOperation* operation = webkit_print_operation_new(record->view);
        // Failures that come while the dialog runs are returned; later ones (the printer
        // giving up after the job was sent) have no caller left to tell.
        auto* failure = new std::optional<std::string>;
        g_object_set_data_full(G_OBJECT(operation), "quillaret-failure", failure, [](gpointer held) {
            delete static_cast<std::optional<std::string>*>(held);
        });
        g_signal_connect(operation, "failed",
                         G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer held) {
                             *static_cast<std::optional<std::string>*>(held) =
                                 error != nullptr ? error->message : "printing failed";
                         }),
                         failure);
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(record->view));
        GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
        webkit_print_operation_run_dialog(operation, parent);
        std::optional<std::string> error = *failure;
        g_object_unref(operation);
        if (error) return fail(*error);
        return {};
    });
}

}  // namespace quillaret::platform::gtk
