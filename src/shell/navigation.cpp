#include "shell/navigation.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "platform/log.hpp"
#include "platform/text/text.hpp"
#include "platform/url/redact.hpp"
#include "quillaret/deployment.hpp"

namespace quillaret::shell {

namespace {

// The hosts the policy knows, in lower case, worked out once. Hosts are compared whole: no
// sub-domain, suffix or prefix counts.
struct PolicyHosts {
    std::string app;    // of the built-in origin, never of the QUILLARET_APP_URL override
    std::string api;
    std::string local;  // the local pages' host in their http and https form
    std::array<std::string, deployment::signin_hosts.size()> signin;
};

const PolicyHosts& policy_hosts() {
    static const PolicyHosts hosts = [] {
        PolicyHosts made;
        if (auto origin = url::Url::parse(deployment::app_origin)) {
            made.app = text::ascii_lower(origin->host());
        }
        made.api = text::ascii_lower(deployment::api_host);
        made.local = text::ascii_lower(deployment::local_page_http_host);
        for (std::size_t i = 0; i < made.signin.size(); ++i) {
            made.signin[i] = text::ascii_lower(deployment::signin_hosts[i]);
        }
        return made;
    }();
    return hosts;
}

// `host` equals `lower` (a lower-case, non-empty setting) when ASCII case is ignored.
bool host_is(std::string_view host, std::string_view lower) {
    if (lower.empty() || host.size() != lower.size()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_internal_host(std::string_view host) {
    const PolicyHosts& hosts = policy_hosts();
    return host_is(host, hosts.app) || host_is(host, hosts.api) || host_is(host, hosts.local);
}

bool is_signin_host(std::string_view host) {
    for (const std::string& signin : policy_hosts().signin) {
        if (host_is(host, signin)) return true;
    }
    return false;
}

// Read on every sign-in navigation, so that a change while the program runs applies at once.
bool oauth_external() {
    const char* value = std::getenv("QUILLARET_OAUTH_EXTERNAL");
    return value != nullptr && std::string_view(value) == "1";
}

// The opener's error text may quote the address it was given, which the page chose: the quote
// becomes the redacted form, and the rest is escaped like any other outside text.
std::string opener_error_for_log(std::string_view message, const url::Url& url) {
    const std::string& whole = url.str();
    const std::string redacted = url::redact_url(url);
    std::string out;
    std::size_t start = 0;
    for (std::size_t found = message.find(whole); !whole.empty() && found != std::string_view::npos;
         found = message.find(whole, start)) {
        out += log::page_text(message.substr(start, found - start));
        out += redacted;
        start = found + whole.size();
    }
    out += log::page_text(message.substr(start));
    return out;
}

bool refuse(platform::App& app, const url::Url& url) {
    open_in_system_browser(app, url);
    return false;
}

// Refused, and handed to nobody.
bool refuse_quietly(std::string_view why, const url::Url& url) {
    log::err("[desktop][nav] Refused " + std::string(why) + ": " + url::redact_url(url));
    return false;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A blob: address names the origin that made it in its path ("blob:https://host/uuid"); a
// document of the application's own making is one of an internal origin.
bool is_internal_blob(const url::Url& url) {
    auto inner = url::Url::parse(url.path());
    if (!inner) return false;
    const std::string_view scheme = inner->scheme();
    if (scheme == platform::local_page_scheme) return true;
    return is_web_scheme(scheme) && inner->has_host() && is_internal_host(inner->host());
}

}  // namespace

bool is_internal_app_host(const url::Url& url) {
    if (url.scheme() == platform::local_page_scheme) return true;
    // The scheme plays no part: an ftp or ws URL on the application's host counts as internal.
    return is_internal_host(url.host());
}

bool may_become_child_window(const url::Url& url) {
    const std::string_view scheme = url.scheme();
    return (scheme == platform::local_page_scheme || is_web_scheme(scheme)) && is_internal_app_host(url);
}

bool is_desktop_program_scheme(std::string_view scheme) {
    return !is_web_scheme(scheme) && scheme != platform::local_page_scheme && scheme != "about" &&
           scheme != "data" && scheme != "blob" && scheme != "javascript" && scheme != "file" && !scheme.empty();
}

bool handle_navigation(platform::App& app, const url::Url& url, const platform::NavigationContext& context) {
    const std::string_view scheme = url.scheme();
    const bool top = context.target == platform::NavigationTarget::top_document;
    // A script address runs in whatever document loads it: never loaded, never handed on.
    if (scheme == "javascript") return refuse_quietly("a script address", url);
    if (scheme == platform::local_page_scheme) return true;
    if (scheme == "about") return top ? refuse_quietly("a top-level about: document", url) : true;
    // Frames may show data: and blob: documents; as the window's own document they could pose
    // as the application under its title bar. Browsers refuse top-level data: documents too.
    if (scheme == "data") return top ? refuse_quietly("a top-level data: document", url) : true;
    if (scheme == "blob") {
        if (!top || is_internal_blob(url)) return true;
        return refuse_quietly("a top-level blob: document of another origin", url);
    }
    if (!is_web_scheme(scheme)) {
        // Only the user's own click, form or key in the window's own page may start a desktop
        // program: never a frame, a script by itself, or an address the shell was asked to load.
        if (top && context.user_initiated && !context.shell_load) return refuse(app, url);
        return refuse_quietly("to start a desktop program for a frame or script", url);
    }
    const std::string_view host = url.host();
    if (!url.has_host() || host.empty()) return refuse(app, url);
    if (is_internal_host(host)) return true;
    if (is_signin_host(host)) {
        if (oauth_external()) return refuse(app, url);
        log::out("[desktop][nav] Allowing OAuth IdP in-webview: " + url::redact_url(url));
        return true;
    }
    return refuse(app, url);
}

void open_in_system_browser(platform::App& app, const url::Url& url) {
    const std::string redacted = url::redact_url(url);
    log::out("[desktop][external] Opening in system browser: " + redacted);
    // The handler gets the whole URL: query and fragment are the page's to pass on. Its outcome
    // arrives later, on the main thread: the desktop may take long to find and start it.
    app.backend().open_url(url.str(), [redacted, url](platform::Result<void> opened) {
        if (!opened) {
            log::err("[desktop][external] Failed opening " + redacted + ": " +
                     opener_error_for_log(opened.error().message, url));
        }
    });
}

platform::NavigationHook forward_navigation_request(platform::App app) {
    return [app](const url::Url& url, const platform::NavigationContext& context) mutable {
        return handle_navigation(app, url, context);
    };
}

platform::Result<void> load_through_policy(platform::App& app, std::string_view label, const url::Url& url) {
    const platform::NavigationContext shell_load{platform::NavigationTarget::top_document, false, true};
    if (!handle_navigation(app, url, shell_load)) return platform::fail("refused by the navigation policy");
    return app.backend().navigate(label, url);
}

}  // namespace quillaret::shell
