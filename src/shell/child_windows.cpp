#include "shell/child_windows.hpp"

#include "downloads/webview_downloads.hpp"
#include "platform/log.hpp"
#include "platform/url/redact.hpp"
#include "platform/window_fit.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"

namespace quillaret::shell {

std::atomic<std::uint64_t> CHILD_WINDOW_SEQ{1};

namespace {

// The page's requested geometry, fitted onto the screens of window `main` (the window the
// request came from).
platform::FittedGeometry fitted_features(platform::App& app,
                                         const platform::WindowFeatures& features) {
    std::vector<platform::LogicalRect> areas;
    if (auto monitors = app.backend().available_monitors(MAIN_WINDOW)) {
        areas = platform::logical_areas(*monitors);
    }
    return platform::fit_requested_geometry(features.position, features.size, areas);
}

// A request that opens no window of the shell's. A foreign web address goes to the system
// browser when the user started the request (a page's script alone could open it any number of
// times); an address of a desktop program's scheme goes to the desktop only when the user's own
// activation in the window's top document asked for it, since only that says the page itself,
// not a frame in it, asked. Anything else (a script, a data: or blob: document, a file) is
// refused. Every refusal is logged, redacted.
platform::NewWindowAnswer outside_request(platform::App& app, const url::Url& url,
                                          const platform::NavigationContext& context) {
    const std::string_view scheme = url.scheme();
    if (scheme == "http" || scheme == "https") {
        if (is_internal_app_host(url)) {
            log::err("[desktop][new-window] Refused: " + url::redact_url(url));
        } else if (context.user_initiated) {
            open_in_system_browser(app, url);
        } else {
            log::err("[desktop][new-window] Refused without a click of the user: " + url::redact_url(url));
        }
    } else if (context.target == platform::NavigationTarget::top_document && context.user_initiated &&
               is_desktop_program_scheme(scheme)) {
        open_in_system_browser(app, url);
    } else {
        log::err("[desktop][new-window] Refused: " + url::redact_url(url));
    }
    return platform::NewWindowAnswer::deny();
}

// A child window's first page is a navigation of that window's own top document, which the
// shell loads: the navigation policy has its say as for any other.
bool child_may_load(platform::App& app, const url::Url& url) {
    const platform::NavigationContext first_page{platform::NavigationTarget::top_document, false, true};
    return handle_navigation(app, url, first_page);
}

}  // namespace

platform::NewWindowAnswer handle_new_window(platform::App& app, const url::Url& url,
                                            const platform::NavigationContext& context,
                                            platform::WindowFeatures features) {
    // Only the application's own web pages and the local pages become child windows.
    if (!may_become_child_window(url)) return outside_request(app, url, context);  // features released
    if (!child_may_load(app, url)) return platform::NewWindowAnswer::deny();
    log::out("[desktop][new-window] Opening internal window: " + url::redact_url(url));
    auto label = spawn_child_window(app, url, std::move(features));
    if (!label) return platform::NewWindowAnswer::deny();
    return platform::NewWindowAnswer::create(std::move(*label));
}

std::optional<std::string> spawn_child_window(platform::App& app, const url::Url& url,
                                              platform::WindowFeatures features) {
    const std::uint64_t number = CHILD_WINDOW_SEQ.fetch_add(1);
    const std::string label = "child-" + std::to_string(number);

    // Nothing else is set: no minimum size, no hidden start; the platform's defaults apply.
    const platform::FittedGeometry geometry = fitted_features(app, features);
    platform::WindowConfig window;
    window.label = label;
    window.title = main_window_title();
    window.position = geometry.position;
    window.inner_size = geometry.size;

    platform::WebviewConfig webview;
    webview.label = label;
    webview.url = platform::WebviewUrl::external(url.str());
    webview.initialization_script = std::string(content_page_script());
    webview.on_navigation = forward_navigation_request(app);
    webview.on_download = downloads::make_download_hook(app);
    webview.on_new_window = [app](const url::Url& requested, const platform::NavigationContext& context,
                                  platform::WindowFeatures more) mutable {
        return handle_child_new_window(app, requested, context, std::move(more));
    };
    // The page's window.open receives the new view only when it was made from the requesting
    // view's configuration.
    webview.related = std::move(features.related);

    if (auto built = app.backend().create_webview_window(window, webview); !built) {
        log::err("[desktop][window] Failed creating child window for " + url::redact_url(url) +
                 ": " + built.error().message);
        return std::nullopt;
    }
    return label;
}

// The request's features are released when this returns: no window is made for them.
platform::NewWindowAnswer handle_child_new_window(platform::App& app, const url::Url& url,
                                                  const platform::NavigationContext& context,
                                                  platform::WindowFeatures) {
    if (!may_become_child_window(url)) return outside_request(app, url, context);
    // With window `main` closed there is neither `content` nor a window to bring forward. The
    // address goes to `content` only as `content`'s own navigation policy allows.
    if (app.backend().has_webview(CONTENT_WEBVIEW)) (void)load_through_policy(app, CONTENT_WEBVIEW, url);
    focus_main_window(app);
    return platform::NewWindowAnswer::deny();
}

}  // namespace quillaret::shell
