// Navigation: the navigation hook asked when a navigation is requested or when its response
// arrives (webview_policy.hpp says which), and the document the view shows.
#include <memory>

#include "platform/boundary.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/weak_backend.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/log.hpp"
#include "platform/url/redact.hpp"

namespace quillaret::platform::gtk {

namespace {

std::optional<url::Url> parse_uri(const char* uri) {
    auto parsed = url::Url::parse(uri != nullptr ? uri : "");
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

PendingLoads pending_loads(const WebviewRecord& record) {
    return PendingLoads{record.shell_load, record.decided_load};
}

// ---- confirming that the top document asked for an address the engine cannot show

// How long the main frame's failure to show a tried address may take before the address counts
// as a frame's. Generous: a late failure only means a refusal.
constexpr guint confirm_timeout_ms = 5000;
// The isolated world the probe runs in: the page's scripts cannot reach or change it.
constexpr const char* probe_world = "quillaret-navigation-probe";

std::uint64_t next_confirm_serial() {
    static std::uint64_t serial = 0;  // main thread only
    return ++serial;
}

// Asks the hook about `href` with what was learnt.
void ask_hook(WebviewRecord& record, const std::string& href, NavigationTarget target) {
    auto address = url::Url::parse(href);
    if (!address || !record.on_navigation) return;
    NavigationHook hook = record.on_navigation;
    (void)hook(*address, NavigationContext{target, true, false});
}

// Ends the view's confirmation, if any, and its timer; returns what was being confirmed.
std::optional<WebviewRecord::Confirming> end_confirming(WebviewRecord& record) {
    if (!record.confirming) return std::nullopt;
    WebviewRecord::Confirming confirming = std::move(*record.confirming);
    record.confirming.reset();
    if (confirming.timeout != 0) g_source_remove(confirming.timeout);
    return confirming;
}

// The tried address never failed in the main frame: a frame asked for it.
void settle_as_frame(WebviewRecord& record) {
    if (auto confirming = end_confirming(record)) ask_hook(record, confirming->href, NavigationTarget::frame);
}

// The timer's and the probe's hold on the backend, which may be gone when they fire.
struct ConfirmTicket {
    WeakBackend backend;
    std::string label;
    std::uint64_t serial;
};

gboolean on_confirm_timeout(gpointer data) {
    auto& ticket = *static_cast<ConfirmTicket*>(data);
    GtkBackend* backend = ticket.backend.get();
    WebviewRecord* record = backend != nullptr ? backend->find_webview(ticket.label) : nullptr;
    if (record != nullptr && record->confirming && record->confirming->serial == ticket.serial) {
        record->confirming->timeout = 0;  // this source ends by returning
        guard_boundary("nav", "a navigation decision", [&] { settle_as_frame(*record); });
    }
    return G_SOURCE_REMOVE;
}

void start_confirming(WebviewRecord& record, const url::Url& address) {
    settle_as_frame(record);  // one at a time: an earlier one that never failed was a frame's
    const std::uint64_t serial = next_confirm_serial();
    auto* ticket = new ConfirmTicket{WeakBackend(*record.backend), record.label, serial};
    const guint timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, confirm_timeout_ms, on_confirm_timeout, ticket,
        [](gpointer data) { delete static_cast<ConfirmTicket*>(data); });
    record.confirming = WebviewRecord::Confirming{address.str(), load_key(address), serial, timeout};
}

struct ProbeTicket {
    WeakBackend backend;
    std::string href;
};

void on_probe_done(GObject* object, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ProbeTicket> ticket(static_cast<ProbeTicket*>(data));
    GError* raw_error = nullptr;
    Owned<JSCValue> value =
        take(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &raw_error));
    Owned<GError> error = take(raw_error);  // a failed probe counts as no answer
    TopDocumentCheck check;
    check.main_frame_failed = true;
    if (value != nullptr && jsc_value_is_string(value.get())) {
        Owned<char> text = take(jsc_value_to_string(value.get()));
        check.probe_answer = text != nullptr ? text.get() : "";
    }
    GtkBackend* backend = ticket->backend.get();
    WebviewRecord* record = backend != nullptr ? backend->find_webview(WEBKIT_WEB_VIEW(object)) : nullptr;
    if (record == nullptr) return;
    guard_boundary("nav", "a navigation decision",
                   [&] { ask_hook(*record, ticket->href, confirmed_target(check)); });
}

// The main frame failed to show the address being confirmed: the top document navigated. The
// probe says whether the navigation was its own.
bool confirm_main_frame_failure(WebviewRecord& record, const char* failing_uri) {
    if (!record.confirming) return false;
    auto failed = url::Url::parse(failing_uri != nullptr ? failing_uri : "");
    if (!failed || load_key(*failed) != record.confirming->key) return false;
    WebviewRecord::Confirming confirming = *end_confirming(record);
    const std::string script = top_document_probe_script(confirming.href);
    webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()),
                                        probe_world, nullptr, nullptr, on_probe_done,
                                        new ProbeTicket{WeakBackend(*record.backend), std::move(confirming.href)});
    return true;
}

gboolean on_navigation_action(WebviewRecord& record, WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request;
    request.address = parse_uri(uri);
    request.kind = navigation_kind(action);
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    request.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    request.has_hook = static_cast<bool>(record.on_navigation);
    request.pending = pending_loads(record);
    switch (decide_navigation(request)) {
        case NavigationDecision::load:
        case NavigationDecision::ask_at_response:
            return FALSE;
        case NavigationDecision::refuse:
            if (!request.address) refuse_unparseable("nav", uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case NavigationDecision::confirm_top_document:
            start_confirming(record, *request.address);
            webkit_policy_decision_use(decision);
            return TRUE;
        case NavigationDecision::ask_now:
            break;
    }
    NavigationHook hook = record.on_navigation;
    if (!hook(*request.address, request_context(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    record.decided_load = load_key(*request.address);
    webkit_policy_decision_use(decision);
    return TRUE;
}

// The view's first page has its answer, whichever: a title bar held for it need wait no longer.
void first_page_ended(WebviewRecord& record) {
    if (!record.first_page_waiting) return;
    record.first_page_waiting = false;
    record.backend->first_page_progressed(record);
}

gboolean on_response(WebviewRecord& record, WebKitPolicyDecision* decision) {
    auto* policy = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(policy));
    NavigationResponse response;
    response.address = parse_uri(uri);
    response.main_frame_main_resource = webkit_response_policy_decision_is_main_frame_main_resource(policy) != FALSE;
    response.has_hook = static_cast<bool>(record.on_navigation);
    response.pending = pending_loads(record);
    response.type_supported = webkit_response_policy_decision_is_mime_type_supported(policy) != FALSE;
    if (response.main_frame_main_resource) first_page_ended(record);
    const ResponseVerdict verdict = decide_response(response);
    if (verdict.clears_pending) {
        record.shell_load.reset();
        record.decided_load.reset();
    }
    switch (verdict.decision) {
        case ResponseDecision::show:
            return FALSE;  // WebKit shows the document, or downloads an attachment
        case ResponseDecision::download:
            webkit_policy_decision_download(decision);
            return TRUE;
        case ResponseDecision::refuse:
            if (!response.address) refuse_unparseable("nav", uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case ResponseDecision::ask:
            break;
    }
    NavigationHook hook = record.on_navigation;
    if (!hook(*response.address, response_context(response))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (allowed_response(response) == ResponseDecision::download) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    return FALSE;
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
            if (record.first_page_waiting && !record.first_page_started) {
                record.first_page_started = std::chrono::steady_clock::now();
                record.backend->first_page_progressed(record);
            }
            if (record.error_page_pending) {
                record.error_page_pending = false;  // the engine's error page for the failure
            } else {
                record.failed_uri.reset();
            }
            break;
        case WEBKIT_LOAD_COMMITTED: {
            record.provisional = false;
            first_page_ended(record);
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
            first_page_ended(record);
            // Again, for a document that had not yet taken the identity when it was sent.
            record.backend->send_document_identity(record);
            break;
        default:
            break;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    // Loads that were stopped (by the navigation hook, by a newer load, or because the response
    // became a download), rather than failing on their own.
    const bool stopped =
        error == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
    const LoadFailure failure{failing_uri != nullptr ? failing_uri : "", stopped, pending_loads(record)};
    if (replaced_by_newer_load(failure)) {
        // The load the view is tracking goes on: nothing of its state is the replaced one's.
        return confirm_main_frame_failure(record, failing_uri) ? TRUE : FALSE;
    }
    record.provisional = false;
    record.shell_load.reset();
    record.decided_load.reset();
    first_page_ended(record);
    const bool confirmed = confirm_main_frame_failure(record, failing_uri);
    // An address the engine cannot show leaves the document as it was, without an error page
    // in its place (the hook has had or will have its say about the address).
    const bool no_error_page =
        confirmed || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
    // Stopped loads leave the page as it was too; any other failure shows the error page, and a
    // reload then loads the failed address again.
    if (!no_error_page && !stopped && failing_uri != nullptr) {
        record.failed_uri = failing_uri;
        record.error_page_pending = true;
    }
    return no_error_page ? TRUE : FALSE;
}

void on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
    if (auto moved = address_within_document(record.provisional, record.committed_uri,
                                             uri != nullptr ? uri : "")) {
        record.committed_uri = std::move(*moved);
    }
}

// The entry from WebKit. A hook that throws has not allowed anything: the navigation is refused.
gboolean on_decide_policy_guarded(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    std::optional<gboolean> answer = guard_boundary(
        "nav", "a navigation decision",
        [&] { return std::optional<gboolean>(on_decide_policy(view, decision, type, data)); },
        std::optional<gboolean>());
    if (answer) return *answer;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

NavigationKind navigation_kind(WebKitNavigationAction* action) {
    switch (webkit_navigation_action_get_navigation_type(action)) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            return NavigationKind::link_clicked;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            return NavigationKind::form_submitted;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return NavigationKind::form_resubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return NavigationKind::back_forward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            return NavigationKind::reload;
        default:
            return NavigationKind::other;
    }
}

// WebKit hands the decision an address as it was given when it cannot parse it either (a load of
// raw text), and the two parsers could still part on some address. The hooks only ever judge
// URLs that our parser reads, so one it refuses is never loaded.
void refuse_unparseable(std::string_view area, const char* uri) {
    log::err("[desktop][" + std::string(area) + "] Refused a URL that does not parse: " +
             url::redact_url_str(uri != nullptr ? uri : ""));
}

void connect_navigation(WebviewRecord& record) {
    g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy_guarded), &record);
    g_signal_connect(record.view, "load-changed", G_CALLBACK(on_load_changed), &record);
    g_signal_connect(record.view, "load-failed", G_CALLBACK(on_load_failed), &record);
    g_signal_connect(record.view, "notify::uri", G_CALLBACK(on_uri_changed), &record);
}

}  // namespace quillaret::platform::gtk
