// Web views: their records and creation, and the backend's web-view operations (the first page,
// bounds, evaluation, navigation, reload, printing); what becomes of their loads is decided by
// each view's load state. The engine's signals are connected by the parts in webview_parts.hpp,
// one file per concern.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/gtk/window_commands.hpp"

namespace quillaret::platform::gtk {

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
    record->load = LoadState(static_cast<bool>(config.on_navigation));
    static std::uint64_t serials = 0;  // main thread only
    record->serial = ++serials;
    record->content = take(webkit_user_content_manager_new());

    // The bridge comes first, so that the page's own initialization script can already use it.
    attach_bridge(*record);
    if (config.on_navigation || config.on_new_window) {
        // What the user activates in the top document, for the hooks to know who asked.
        const std::string world(activation_world);
        add_document_start_script(*record, activation_script(), world.c_str());
    }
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
    carry_out(record, record.load.view_gone());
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
        WebviewRecord& record = **made;
        carry_out(record, config.window_titlebar ? record.load.hold_first_page(config.url, LoadClock::now())
                                                 : record.load.first_page(config.url));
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
        if (!webview_config.related) {
            carry_out(**made, (*made)->load.first_page(webview_config.url));
        }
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
        carry_out(record, record.load.shell_navigate(target));
        return {};
    });
}

Result<void> GtkBackend::reload(std::string_view label) {
    return with_webview(label, [&](WebviewRecord& record) -> Result<void> {
        carry_out(record, record.load.reload());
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
