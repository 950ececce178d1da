// The command bridge's native side: messages posted by the bridge script arrive here, are
// admitted or refused, handed to the command handler and answered.
#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/window_commands.hpp"

namespace quillaret::platform::gtk {

namespace {

// A pending reply, answered at most once, on the main thread. Dropped without an answer (the
// loop ended), it is released on the main thread, or never when that thread is gone.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (m_reply == nullptr) return;
        struct Refs {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        auto* refs = new Refs{m_reply, m_context};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* held = static_cast<Refs*>(data);
                webkit_script_message_reply_unref(held->reply);
                g_object_unref(held->context);
                delete held;
                return G_SOURCE_REMOVE;
            },
            refs);
    }

    // Main thread only.
    void send(const std::string& text) {
        if (m_reply == nullptr) return;
        JSCValue* value = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
        m_reply = nullptr;
        m_context = nullptr;
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (value != nullptr && jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        if (chars != nullptr) text = chars;
        g_free(chars);
    }
    if (value != nullptr) g_object_unref(value);
    return text;
}

// The arguments text can be very large: it is taken as bytes, without a second copy.
GBytes* bytes_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    GBytes* bytes = nullptr;
    if (value != nullptr && jsc_value_is_string(value)) bytes = jsc_value_to_string_as_bytes(value);
    if (value != nullptr) g_object_unref(value);
    return bytes;
}

// The "large" object of a message: its string values, as UTF-8, by key. False when it is
// something else.
bool large_strings(JSCValue* message, std::vector<std::pair<std::string, std::string>>& out) {
    JSCValue* large = jsc_value_object_get_property(message, "large");
    if (large == nullptr) return true;
    bool ok = true;
    if (jsc_value_is_object(large)) {
        gchar** names = jsc_value_object_enumerate_properties(large);
        for (gchar** name = names; ok && name != nullptr && *name != nullptr; ++name) {
            GBytes* bytes = bytes_property(large, *name);
            if (bytes == nullptr) {
                ok = false;
                break;
            }
            gsize size = 0;
            const char* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            out.emplace_back(*name, std::string(chars != nullptr ? chars : "", size));
            g_bytes_unref(bytes);
        }
        g_strfreev(names);
    } else if (!jsc_value_is_null(large) && !jsc_value_is_undefined(large)) {
        ok = false;
    }
    g_object_unref(large);
    return ok;
}

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                const nlohmann::json& value) {
    std::string text = encode_bridge_reply(ok, value);
    JSCValue* answer = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    GtkBackend& backend = *static_cast<GtkBackend*>(data);
    JSCContext* context = jsc_value_get_context(value);

    BridgeMessage message;
    GBytes* args_bytes = nullptr;
    if (jsc_value_is_object(value)) {
        message.token = string_property(value, "token");
        message.command = string_property(value, "command");
        message.kind = string_property(value, "kind");
        args_bytes = bytes_property(value, "args");
        if (args_bytes != nullptr) {
            gsize size = 0;
            const char* chars = static_cast<const char*>(g_bytes_get_data(args_bytes, &size));
            message.args = std::string_view(chars != nullptr ? chars : "", size);
        }
        if (!large_strings(value, message.large)) {
            if (args_bytes != nullptr) g_bytes_unref(args_bytes);
            answer_now(reply, context, false, std::string(bridge_foreign_message));
            return TRUE;
        }
    }
    Result<BridgeCall> call = decode_bridge_message(std::move(message));
    if (args_bytes != nullptr) g_bytes_unref(args_bytes);
    if (!call) {
        answer_now(reply, context, false, call.error().message);
        return TRUE;
    }
    // The token, not the content manager that received the message, tells the calling view.
    WebviewRecord* caller = backend.find_webview_by_token(call->token);
    if (caller == nullptr) {
        answer_now(reply, context, false, std::string(bridge_foreign_message));
        return TRUE;
    }
    WebviewRecord& record = *caller;

    // The page is the one the web view showed when the call arrived, as the native side knows
    // it; nothing the page sent takes part in admission.
    auto page = url::Url::parse(record.committed_uri);
    CallSite site{call->command, record.window_label, record.label, page ? &*page : nullptr};
    const Authorize& authorize = backend.config().authorize;
    std::optional<std::string> refusal =
        authorize ? authorize(site) : std::optional<std::string>("Command " + call->command + " not allowed by ACL");
    if (refusal) {
        answer_now(reply, context, false, *refusal);
        return TRUE;
    }

    auto pending = std::make_shared<PendingReply>(reply, context);
    MainThread* main = &backend.main_thread();
    Responder responder([pending, main](bool ok, nlohmann::json answer) {
        // The answer's text is made on the answering thread (a large value is not serialised
        // on the main thread); only the hand-over to WebKit runs there.
        auto text = std::make_shared<std::string>(encode_bridge_reply(ok, answer));
        if (main->is_current()) {
            pending->send(*text);
            return;
        }
        main->post([pending, text] { pending->send(*text); });
    });
    Invoke invoke{backend.app(), call->command, std::move(call->args), record.window_label,
                  record.label, responder};
    // ---- window commands: the platform's own, answered by this backend
    if (answer_window_command(backend, invoke)) return TRUE;
    // ----
    const CommandHandler& handler = backend.config().command_handler;
    bool handled = handler ? handler(invoke) : false;
    if (!handled) responder.reject("Command " + invoke.command + " not found");
    return TRUE;
}

}  // namespace

void GtkBackend::attach_bridge(WebviewRecord& record) {
    std::string script = bridge_script();
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record.content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        record.content, std::string(bridge_handler_name).c_str(), nullptr);
    // Bound to the backend, not to the view: a view made for a page's window.open posts through
    // its opener's content manager, also after the opener is gone.
    std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
    g_signal_connect(record.content, signal.c_str(), G_CALLBACK(on_message), this);
    m_bridge_tokens.emplace(record.bridge_token, record.label);
}

void GtkBackend::send_bridge_token(WebviewRecord& record) {
    std::string script = bridge_token_script(record.bridge_token);
    webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebviewRecord* GtkBackend::find_webview_by_token(const std::string& token) {
    auto found = m_bridge_tokens.find(token);
    return found == m_bridge_tokens.end() ? nullptr : find_webview(found->second);
}

}  // namespace quillaret::platform::gtk
