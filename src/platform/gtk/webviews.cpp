// Web views: their records and creation, the first load, and the backend's web-view operations
// (bounds, evaluation, navigation, printing). The engine's signals are connected by the parts in
// webview_parts.hpp, one file per concern.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/boundary.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/gtk/weak_backend.hpp"
#include "platform/gtk/window_commands.hpp"

namespace quillaret::platform::gtk {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point moment) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moment);
}

// The hold's timer's reference to its view, whose backend may be gone when it fires.
struct HoldTicket {
    WeakBackend backend;
    std::string label;
};

gboolean on_hold_timer(gpointer data) {
    auto& ticket = *static_cast<HoldTicket*>(data);
    GtkBackend* backend = ticket.backend.get();
    WebviewRecord* record = backend != nullptr ? backend->find_webview(ticket.label) : nullptr;
    if (record != nullptr && record->held_first_page) {
        record->held_first_page->timer = 0;  // this source ends by returning
        guard_boundary("window", "the title bar's first page", [&] { backend->check_held_first_page(*record); });
    }
    return G_SOURCE_REMOVE;
}

// Ends the view's hold, its timer with it; the page it held, if any.
std::optional<WebviewUrl> take_held_first_page(WebviewRecord& record) {
    if (!record.held_first_page) return std::nullopt;
    if (record.held_first_page->timer != 0) g_source_remove(record.held_first_page->timer);
    WebviewUrl url = std::move(record.held_first_page->url);
    record.held_first_page.reset();
    return url;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and creation

WebviewRecord* GtkBackend::find_webview(std::string_view label) {
    auto found = m_webviews.find(label);
    if (found == m_webviews.end() || found->second->dead) return nullptr;
    return found->second.get();
}

Result<WebviewRecord*> GtkBackend::webview_named(std::string_view label) {
    WebviewRecord* record = find_webview(label);
    if (record == nullptr) return fail("webview " + std::string(label) + " not found");
    return record;
}

WebviewRecord* GtkBackend::find_webview(WebKitWebView* view) {
    for (auto& [label, record] : m_webviews) {
        if (record->view == view && !record->dead) return record.get();
    }
    return nullptr;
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
    record->content = take(webkit_user_content_manager_new());

    // The bridge comes first, so that the page's own initialization script can already use it.
    attach_bridge(*record);
    if (config.initialization_script) {
        add_document_start_script(*record, *config.initialization_script);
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
                                                  "user-content-manager", record->content.get(), nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                                  "user-content-manager", record->content.get(), nullptr));
    record->view = WEBKIT_WEB_VIEW(object);
    record->apply_requested_geometry = related != nullptr;
    record->related_to = related;
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    // window.open reaches the new-window hook even without a click; the hook decides.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (config.window_titlebar) {
        // A static strip of our own page gains nothing from a compositor of its own: drawn by
        // the CPU it is on screen a quarter of a second sooner on a machine without a GPU
        // driver, and the process it shares with the content holds no second GL context.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    WebviewRecord* raw = record.get();
    connect_navigation(*raw);
    connect_new_windows(*raw);
    watch_drag_regions(*record);  // after the bridge script, which its script uses

    if (window.layout != nullptr && config.window_titlebar) {
        install_titlebar(window, *record, std::max(1, to_logical(config.size.height)));
    } else if (window.layout != nullptr) {
        gtk_layout_put(GTK_LAYOUT(window.layout), GTK_WIDGET(record->view), 0, 0);
        place_webview(window, *record, config.position, config.size);
    } else {
        gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(record->view));
    }
    gtk_widget_show(GTK_WIDGET(record->view));
    window.webviews.push_back(config.label);
    m_webviews.emplace(config.label, std::move(record));
    return raw;
}

void GtkBackend::load_first_page(WebviewRecord& record, const WebviewUrl& url) {
    const std::string address = url.kind == WebviewUrl::Kind::app ? local_page_address(url.value) : url.value;
    auto parsed = url::Url::parse(address);
    // Never a script address: it would run in whatever the view shows (nothing yet, here).
    if (parsed && parsed->scheme() == "javascript") return;
    std::string href = parsed ? parsed->str() : address;
    record.shell_load = parsed ? load_key(*parsed) : address;
    // Until it commits, the document shown (if any) stays the one calls are judged by.
    record.provisional = true;
    record.first_page_waiting = true;
    webkit_web_view_load_uri(record.view, href.c_str());
}

void GtkBackend::hold_first_page(WebviewRecord& record, const WebviewUrl& url) {
    record.held_first_page = WebviewRecord::HeldFirstPage{url, Clock::now(), 0};
    // Looked at once the caller is done: the window's content view is added after its title bar.
    recheck_held_first_page(record, std::chrono::milliseconds(0));
}

void GtkBackend::recheck_held_first_page(WebviewRecord& record, std::chrono::milliseconds after) {
    if (!record.held_first_page) return;
    if (record.held_first_page->timer != 0) g_source_remove(record.held_first_page->timer);
    record.held_first_page->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(after.count()), on_hold_timer,
        new HoldTicket{WeakBackend(*this), record.label}, [](gpointer data) { delete static_cast<HoldTicket*>(data); });
}

void GtkBackend::check_held_first_page(WebviewRecord& record) {
    if (!record.held_first_page || record.dead) return;
    FirstPageHold hold;
    hold.since_held = since(record.held_first_page->since);
    if (WindowRecord* window = find_window(record.window_label)) {
        for (const std::string& label : window->webviews) {
            WebviewRecord* other = find_webview(label);
            if (other == nullptr || other == &record || !other->first_page_waiting) continue;
            hold.content_waiting = true;
            // The earliest start counts.
            if (other->first_page_started) {
                const auto started = since(*other->first_page_started);
                if (!hold.since_content_started || started > *hold.since_content_started) {
                    hold.since_content_started = started;
                }
            }
        }
    }
    if (auto wait = first_page_wait(hold)) {
        recheck_held_first_page(record, *wait);
        return;
    }
    if (auto url = take_held_first_page(record)) load_first_page(record, *url);
}

void GtkBackend::first_page_progressed(WebviewRecord& record) {
    WindowRecord* window = find_window(record.window_label);
    if (window == nullptr) return;
    for (const std::string& label : window->webviews) {
        WebviewRecord* other = find_webview(label);
        // Not from within the engine's signal: the held page follows what it reported.
        if (other != nullptr && other->held_first_page) recheck_held_first_page(*other, std::chrono::milliseconds(0));
    }
}

void add_document_start_script(WebviewRecord& record, const std::string& source, const char* world) {
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    Owned<WebKitUserScript> script =
        take(world != nullptr
                 ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, nullptr, nullptr)
                 : webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr));
    webkit_user_content_manager_add_script(record.content.get(), script.get());
}

void GtkBackend::forget_webview(WebviewRecord& record) {
    if (record.dead) return;
    record.dead = true;
    take_held_first_page(record);
    g_signal_handlers_disconnect_by_data(record.view, &record);
    end_documents(record);
    // The content manager keeps its message handler: views made for this view's window.open
    // requests still post through it.
    record.content.reset();
    auto found = m_webviews.find(record.label);
    if (found != m_webviews.end()) {
        m_dead_webviews.push_back(std::move(found->second));
        m_webviews.erase(found);
    }
    schedule_reap();
    if (record.first_page_waiting) first_page_progressed(record);
}

// ---------------------------------------------------------------------------------------------
// Backend operations

Result<void> GtkBackend::add_webview(std::string_view window_label, const WebviewConfig& config) {
    return with_window(window_label, [&](WindowRecord& window) -> Result<void> {
        if (window.webview_window) {
            return fail("window " + std::string(window_label) + " holds a single web view");
        }
        auto made = make_webview(window, config);
        if (!made) return std::unexpected(made.error());
        if (config.window_titlebar) {
            hold_first_page(**made, config.url);
        } else {
            load_first_page(**made, config.url);
        }
        return {};
    });
}

Result<void> GtkBackend::create_webview_window(const WindowConfig& window_config,
                                               const WebviewConfig& webview_config) {
    return on_main([&]() -> Result<void> {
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
    return with_webview(label, [&](WebviewRecord& record) -> Result<void> {
        WindowRecord* window = find_window(record.window_label);
        if (window == nullptr || window->layout == nullptr) return {};  // fills its window
        place_webview(*window, record, position, size);
        return {};
    });
}

Result<void> GtkBackend::eval(std::string_view label, std::string_view script) {
    return with_webview(label, [&](WebviewRecord& record) -> Result<void> {
        webkit_web_view_evaluate_javascript(record.view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

Result<void> GtkBackend::navigate(std::string_view label, const url::Url& target) {
    // Loaded by the engine, a script address would run in the page shown, as the page.
    if (target.scheme() == "javascript") return fail("refusing to load a script address");
    return with_webview(label, [&](WebviewRecord& record) -> Result<void> {
        // A held first page is not loaded over this one later.
        take_held_first_page(record);
        record.shell_load = load_key(target);
        // The page on screen stays what its calls are judged by until the new one commits:
        // the requested address is not its address, also when the page's leave dialog keeps it.
        record.provisional = true;
        webkit_web_view_load_uri(record.view, target.str().c_str());
        return {};
    });
}

Result<void> GtkBackend::reload(std::string_view label) {
    return with_webview(label, [&](WebviewRecord& record) -> Result<void> {
        if (auto held = take_held_first_page(record)) {
            // Nothing is shown yet: the page to show again is the one held back.
            load_first_page(record, *held);
            return {};
        }
        if (!record.failed_uri) {
            // The page's own reload: it may ask before it leaves, and posts its form again.
            constexpr std::string_view script = "window.location.reload()";
            webkit_web_view_evaluate_javascript(record.view, script.data(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            return {};
        }
        // A navigation like any the page starts: the navigation hook judges the address again.
        const std::string address = *record.failed_uri;
        record.failed_uri.reset();
        record.error_page_pending = false;
        record.provisional = true;
        webkit_web_view_load_uri(record.view, address.c_str());
        return {};
    });
}

Result<void> GtkBackend::print(std::string_view label) {
    return with_webview(label, [&](WebviewRecord& record) -> Result<void> {
        show_print_dialog(record.view);
        return {};
    });
}

}  // namespace quillaret::platform::gtk
