// Navigation: the engine's signals about a view's loads become events of the view's load state
// (load_state.hpp), and what the load state asks for is carried out here: the engine's decisions
// answered, the navigation hook asked, loads started, timers set, the probe run.
#include <memory>
#include <vector>

#include "platform/boundary.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/weak_backend.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/load_state.hpp"
#include "platform/log.hpp"
#include "platform/url/redact.hpp"

namespace quillaret::platform::gtk {

namespace {

std::string text_of(const char* uri) { return uri != nullptr ? uri : ""; }

LoadClock::time_point now() { return LoadClock::now(); }

// A step that asks the navigation hook, with the hook's answer: the step that answer gives.
LoadStep resolved(WebviewRecord& record, LoadStep step) {
    if (step.verdict != Verdict::ask) return step;
    NavigationHook hook = record.on_navigation;
    const bool allowed = hook && hook(step.question->address, step.question->context);
    LoadStep answer = record.load.answered(allowed);
    answer.actions.insert(answer.actions.begin(), step.actions.begin(), step.actions.end());
    return answer;
}

// Answers the engine's decision as the load state says, asking the navigation hook first when
// it must; then carries out the rest.
gboolean decide(WebviewRecord& record, WebKitPolicyDecision* decision, LoadStep step) {
    step = resolved(record, std::move(step));
    gboolean handled = TRUE;
    switch (step.verdict) {
        case Verdict::use:
            webkit_policy_decision_use(decision);
            break;
        case Verdict::ignore:
            webkit_policy_decision_ignore(decision);
            break;
        case Verdict::download:
            webkit_policy_decision_download(decision);
            break;
        case Verdict::engine:
        case Verdict::ask:
            handled = FALSE;
            break;
    }
    record.backend->carry_out(record, step);
    return handled;
}

gboolean on_navigation_action(WebviewRecord& record, WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    RequestEvent request;
    request.uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    request.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    return decide(record, decision, record.load.requested(request));
}

gboolean on_response(WebviewRecord& record, WebKitPolicyDecision* decision) {
    auto* policy = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    ResponseEvent response;
    response.uri = text_of(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(policy)));
    response.main_frame_main_resource = webkit_response_policy_decision_is_main_frame_main_resource(policy) != FALSE;
    response.type_supported = webkit_response_policy_decision_is_mime_type_supported(policy) != FALSE;
    return decide(record, decision, record.load.response(response));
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
            record.backend->carry_out(record, record.load.started(now()));
            break;
        case WEBKIT_LOAD_COMMITTED:
            record.backend->carry_out(
                record, resolved(record, record.load.committed(text_of(webkit_web_view_get_uri(view)))));
            break;
        case WEBKIT_LOAD_FINISHED:
            record.backend->carry_out(record, record.load.finished());
            break;
        default:
            break;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    FailureEvent failure;
    failure.uri = text_of(failing_uri);
    // Loads that were stopped (by the navigation hook, by a newer load, or because the response
    // became a download), rather than failing on their own.
    failure.stopped =
        error == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
    failure.cannot_show = g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
    const LoadStep step = record.load.failed(failure);
    record.backend->carry_out(record, step);
    return step.error_page ? FALSE : TRUE;
}

void on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
    auto& record = *static_cast<WebviewRecord*>(data);
    record.load.uri_changed(text_of(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object))));
}

// Asks the top document whether its own activation asked for the address; the answer goes to
// the load state.
void check_activation(WebviewRecord& record, const CheckActivation& check) {
    struct Asked {
        WeakView view;
        std::uint64_t serial;
    };
    const std::string script = activation_query_script(check.href);
    const std::string world(activation_world);
    webkit_web_view_evaluate_javascript(
        record.view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(), nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            GError* raw_error = nullptr;
            Owned<JSCValue> value =
                take(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &raw_error));
            Owned<GError> error = take(raw_error);  // a failed question counts as no answer
            std::optional<std::string> answer;
            if (value != nullptr && jsc_value_is_string(value.get())) {
                Owned<char> text = take(jsc_value_to_string(value.get()));
                answer = text != nullptr ? text.get() : "";
            }
            WebviewRecord* view = asked->view.get();
            if (view == nullptr) return;
            guard_boundary("nav", "a navigation decision", [&] {
                view->backend->carry_out(*view, view->load.activation_checked(asked->serial, answer));
            });
        },
        new Asked{WeakView(record), check.serial});
}

// A press of the user's own in the view: a gesture the engine may later report is the user's.
gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WebviewRecord*>(data)->load.user_input();
    return FALSE;
}

void stop_timer(guint& source) {
    if (source != 0) g_source_remove(source);
    source = 0;
}

std::vector<FirstPageStatus> others_of(GtkBackend& backend, const WebviewRecord& record) {
    std::vector<FirstPageStatus> others;
    if (WindowRecord* window = backend.find_window(record.window_label)) {
        for (const std::string& label : window->webviews) {
            WebviewRecord* other = backend.find_webview(label);
            if (other != nullptr && other != &record) others.push_back(other->load.first_page_status());
        }
    }
    return others;
}

// (Re)arms one of the view's timers: once `after` has passed, `event` of the view's load state
// runs and what it asks for is carried out (a throw logged as `area`'s, in `where`).
void arm(WebviewRecord& record, guint WebviewRecord::*timer, std::chrono::milliseconds after, const char* area,
         const char* where, LoadStep (*event)(WebviewRecord&)) {
    stop_timer(record.*timer);
    record.*timer = after_delay(record, after, [timer, event, area, where](WebviewRecord& view) {
        view.*timer = 0;  // this source ends by returning
        guard_boundary(area, where, [&] { view.backend->carry_out(view, event(view)); });
    });
}

void arm_hold(WebviewRecord& record, std::chrono::milliseconds after) {
    arm(record, &WebviewRecord::hold_timer, after, "window", "the title bar's first page", [](WebviewRecord& view) {
        return view.load.hold_expired(now(), others_of(*view.backend, view));
    });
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

// WebKit hands the decision an address as it was given when it cannot parse it either (a load of
// raw text), and the two parsers could still part on some address. The hooks only ever judge
// URLs that our parser reads, so one it refuses is never loaded.
void refuse_unparseable(std::string_view area, const char* uri) {
    log::err("[desktop][" + std::string(area) + "] Refused a URL that does not parse: " +
             url::redact_url_str(uri != nullptr ? uri : ""));
}

void GtkBackend::carry_out(WebviewRecord& record, const LoadStep& step) {
    for (const LoadAction& action : step.actions) {
        if (const auto* load = std::get_if<Load>(&action)) {
            webkit_web_view_load_uri(record.view, load->href.c_str());
        } else if (std::holds_alternative<PageReload>(action)) {
            constexpr std::string_view script = "window.location.reload()";
            webkit_web_view_evaluate_javascript(record.view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        } else if (const auto* ask = std::get_if<AskHook>(&action)) {
            if (NavigationHook hook = record.on_navigation) (void)hook(ask->address, ask->context);
        } else if (std::holds_alternative<NewDocument>(action)) {
            begin_document(record);
        } else if (std::holds_alternative<SendIdentity>(action)) {
            send_document_identity(record);
        } else if (std::holds_alternative<Report>(action)) {
            // Not from within the engine's signal: the held page follows what was reported.
            if (WindowRecord* window = find_window(record.window_label)) {
                for (const std::string& label : window->webviews) {
                    WebviewRecord* other = find_webview(label);
                    if (other != nullptr && other != &record && other->load.holding()) {
                        arm_hold(*other, std::chrono::milliseconds(0));
                    }
                }
            }
        } else if (const auto* hold = std::get_if<Hold>(&action)) {
            arm_hold(record, hold->after);
        } else if (std::holds_alternative<platform::Release>(action)) {
            stop_timer(record.hold_timer);
        } else if (const auto* check = std::get_if<CheckActivation>(&action)) {
            check_activation(record, *check);
        } else if (const auto* ask_window = std::get_if<AskNewWindowHook>(&action)) {
            // No window can be handed to the page any more: whatever the hook makes is its own.
            if (NewWindowHook hook = record.on_new_window) (void)hook(ask_window->address, ask_window->context, {});
        } else if (std::holds_alternative<RefuseDocument>(action)) {
            end_documents(record);
            gtk_widget_hide(GTK_WIDGET(record.view));
        } else if (const auto* restore = std::get_if<RestoreTimer>(&action)) {
            arm(record, &WebviewRecord::restore_timer, restore->after, "nav", "a refused document",
                [](WebviewRecord& view) { return view.load.restore_due(); });
        } else if (std::holds_alternative<Reveal>(action)) {
            stop_timer(record.restore_timer);
            gtk_widget_show(GTK_WIDGET(record.view));
        } else if (const auto* refused = std::get_if<RefuseUnparseable>(&action)) {
            refuse_unparseable(refused->area, refused->text.c_str());
        }
    }
}

guint after_delay(WebviewRecord& record, std::chrono::milliseconds delay, std::function<void(WebviewRecord&)> then) {
    struct Pending {
        WeakView view;
        std::function<void(WebviewRecord&)> then;
    };
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto& pending = *static_cast<Pending*>(data);
            if (WebviewRecord* view = pending.view.get()) pending.then(*view);
            return G_SOURCE_REMOVE;
        },
        new Pending{WeakView(record), std::move(then)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void connect_navigation(WebviewRecord& record) {
    g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy_guarded), &record);
    g_signal_connect(record.view, "load-changed", G_CALLBACK(on_load_changed), &record);
    g_signal_connect(record.view, "load-failed", G_CALLBACK(on_load_failed), &record);
    g_signal_connect(record.view, "notify::uri", G_CALLBACK(on_uri_changed), &record);
    g_signal_connect(record.view, "button-press-event", G_CALLBACK(on_user_input), &record);
    g_signal_connect(record.view, "key-press-event", G_CALLBACK(on_user_input), &record);
}

}  // namespace quillaret::platform::gtk
