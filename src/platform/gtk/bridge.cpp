// The command bridge's native side: messages posted by the bridge world's script arrive here,
// are admitted or refused, handed to the command handler and answered.
//
// Each message goes through four steps: its sender (the document identity, before anything
// else of it is looked at), its admission (the command name, the document's origin and the
// authority), its arguments (read only for an admitted call) and the hand-off to the command
// handler. Large arguments are checked and parsed on a worker thread, so that the window never
// waits for them; calls are still handed to the command handler in the order they arrived.
#include <sys/random.h>

#include "platform/boundary.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/window_commands.hpp"

namespace quillaret::platform::gtk {

namespace {

std::string random_identity() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // No kernel randomness: fall back to GLib's generator, seeded from /dev/urandom.
            for (; filled < sizeof bytes; ++filled) {
                bytes[filled] = static_cast<unsigned char>(g_random_int_range(0, 256));
            }
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string identity;
    for (unsigned char byte : bytes) {
        identity.push_back(digits[byte >> 4]);
        identity.push_back(digits[byte & 15]);
    }
    return identity;
}

// A pending reply, answered at most once, on the main thread. Dropped without an answer (the
// loop ended), it is released on the main thread, or never when that thread is gone.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(share(reply)), m_context(share(context)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (m_reply == nullptr) return;
        struct Refs {
            Owned<WebKitScriptMessageReply> reply;
            Owned<JSCContext> context;
        };
        auto* refs = new Refs{std::move(m_reply), std::move(m_context)};
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Refs> held(static_cast<Refs*>(data));
                return G_SOURCE_REMOVE;
            },
            refs);
    }

    // Main thread only.
    void send(const std::string& text) {
        if (m_reply == nullptr) return;
        Owned<JSCContext> context = std::move(m_context);
        Owned<WebKitScriptMessageReply> reply = std::move(m_reply);
        Owned<JSCValue> value = take(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply.get(), value.get());
    }

private:
    Owned<WebKitScriptMessageReply> m_reply;
    Owned<JSCContext> m_context;
};

// Holds GBytes for as long as a decoding needs them; released on any thread.
struct HeldBytes {
    Owned<GBytes> bytes;
    std::string_view view() const {
        if (bytes == nullptr) return {};
        gsize size = 0;
        const char* chars = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        return chars != nullptr ? std::string_view(chars, size) : std::string_view();
    }
};

// A string value's UTF-8 bytes, with their true length: embedded NULs are kept.
HeldBytes bytes_of(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) return {};
    return HeldBytes{take(jsc_value_to_string_as_bytes(value))};
}

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                const nlohmann::json& value) {
    std::string text = encode_bridge_reply(ok, value);
    Owned<JSCValue> answer = take(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
}

// An admitted call's argument texts, held until they are decoded (off the main thread when
// large). `text` is a view into `message`.
struct Arguments {
    HeldBytes message;
    std::string_view text;
    std::size_t text_units = 0;
    std::vector<std::pair<std::string, HeldBytes>> large;  // key, value
    std::vector<std::size_t> large_units;                   // key, value, key, value...

    std::size_t bytes() const {
        std::size_t size = text.size();
        for (const auto& entry : large) size += entry.second.view().size();
        return size;
    }

    Result<nlohmann::json> decode(std::string_view command) const {
        std::vector<LargeString> strings;
        strings.reserve(large.size());
        for (std::size_t i = 0; i < large.size(); ++i) {
            strings.push_back({large[i].first, large[i].second.view(), large_units[2 * i],
                               large_units[2 * i + 1]});
        }
        return decode_bridge_arguments(command, text, text_units, strings);
    }
};

}  // namespace

// An admitted call waiting for its turn: its arguments may still be decoded elsewhere.
struct BridgeCallSlot {
    std::shared_ptr<PendingReply> reply;
    std::string command;
    std::string window_label;
    std::string webview_label;
    std::optional<Result<nlohmann::json>> args;  // none for a raw-bytes payload
    bool ready = false;
};

namespace {

void dispatch(GtkBackend& backend, BridgeCallSlot& slot) {
    std::shared_ptr<PendingReply> pending = slot.reply;
    if (slot.args && !*slot.args) {
        pending->send(encode_bridge_reply(false, slot.args->error().message));
        return;
    }
    // An answer may come from any thread, also after the backend has gone.
    std::shared_ptr<MainThread> main = backend.shared_main_thread();
    Responder responder([pending, main](bool ok, nlohmann::json answer) {
        // The answer's text is made on the answering thread (a large value is not serialised
        // on the main thread); only the hand-over to WebKit runs there.
        std::string text = encode_bridge_reply(ok, answer);
        if (main->is_current()) {
            pending->send(text);
            return;
        }
        main->post([pending, text = std::move(text)] { pending->send(text); });
    });
    if (!backend.has_app()) {
        responder.reject("Command " + slot.command + " failed: the application has ended");
        return;
    }
    std::optional<nlohmann::json> args;
    if (slot.args) args = std::move(**slot.args);
    Invoke invoke{backend.app(), slot.command, std::move(args), slot.window_label, slot.webview_label,
                  responder};
    // ---- window commands: the platform's own, answered by this backend
    if (answer_window_command(backend, invoke)) return;
    // ----
    const CommandHandler& handler = backend.config().command_handler;
    std::optional<bool> handled = guard_boundary(
        "js", "the command " + invoke.command,
        [&]() -> std::optional<bool> { return handler ? handler(invoke) : false; }, std::optional<bool>());
    if (!handled) {
        responder.reject("Command " + invoke.command + " failed");
    } else if (!*handled) {
        responder.reject("Command " + invoke.command + " not found");
    }
}

// ---- the steps of a message: sender, admission, arguments, hand-off

// The message's own text: the whole message when it is a string, else the first item of the
// array that carries large strings beside it. Read in one call.
HeldBytes message_text(JSCValue* value) {
    if (jsc_value_is_string(value)) return bytes_of(value);
    if (!jsc_value_is_array(value)) return {};
    Owned<JSCValue> first = take(jsc_value_object_get_property_at_index(value, 0));
    return bytes_of(first.get());
}

// The sender: the current document of a web view, by the identity only that document was
// given. Nothing else of a message from anywhere else is read.
struct Sender {
    WebviewRecord* view = nullptr;
    BridgeDocument* document = nullptr;
};

std::optional<Sender> find_sender(GtkBackend& backend, std::string_view message) {
    auto identity = bridge_message_identity(message);
    if (!identity) return std::nullopt;
    BridgeDocument* document = backend.find_bridge_document(*identity);
    if (document == nullptr) return std::nullopt;
    WebviewRecord* view = backend.find_webview(document->label);
    if (view == nullptr) return std::nullopt;
    return Sender{view, document};
}

// Admission: the page is the one this document was committed with, as the native side knows
// it, held against the authority only when the document's own origin is that page's; nothing
// else the page sent takes part. A refusal's text, or none for an admitted call.
std::optional<std::string> admit(GtkBackend& backend, const Sender& sender, const BridgeMessage& message) {
    BridgeDocument& document = *sender.document;
    if (document.page_text != sender.view->load.document()) {
        document.page_text = sender.view->load.document();
        auto parsed = url::Url::parse(document.page_text);
        document.page = parsed ? std::optional<url::Url>(std::move(*parsed)) : std::nullopt;
    }
    const url::Url* page = bridge_admission_page(message.origin, document.page ? &*document.page : nullptr);
    CallSite site{message.command, sender.view->window_label, sender.view->label, page};
    const Authorize& authorize = backend.config().authorize;
    if (!authorize) return "Command " + std::string(message.command) + " not allowed by ACL";
    return authorize(site);
}

// The arguments of an admitted call, whole: the large strings beside the message are read now,
// as many as it gave lengths for and no more.
std::optional<Arguments> take_arguments(JSCValue* value, HeldBytes text, const BridgeMessage& message) {
    Arguments arguments;
    arguments.text = message.text;
    arguments.text_units = message.text_units;
    arguments.large_units = message.large_units;
    const std::size_t strings = message.large_units.size();
    if (strings == 0) {
        arguments.message = std::move(text);
        return jsc_value_is_string(value) ? std::optional<Arguments>(std::move(arguments)) : std::nullopt;
    }
    if (!jsc_value_is_array(value)) return std::nullopt;
    for (std::size_t i = 0; i < strings; i += 2) {
        Owned<JSCValue> key = take(jsc_value_object_get_property_at_index(value, static_cast<guint>(1 + i)));
        Owned<JSCValue> string = take(jsc_value_object_get_property_at_index(value, static_cast<guint>(2 + i)));
        HeldBytes key_bytes = bytes_of(key.get());
        HeldBytes string_bytes = bytes_of(string.get());
        if (key_bytes.bytes == nullptr || string_bytes.bytes == nullptr) return std::nullopt;
        arguments.large.emplace_back(std::string(key_bytes.view()), std::move(string_bytes));
    }
    Owned<JSCValue> extra = take(jsc_value_object_get_property_at_index(value, static_cast<guint>(1 + strings)));
    const bool none_more = jsc_value_is_undefined(extra.get());
    if (!none_more) return std::nullopt;
    arguments.message = std::move(text);
    return arguments;
}

// The hand-off: the call joins the queue in arrival order; large arguments are decoded on a
// worker meanwhile, and the call is dispatched once it is ready and all before it are.
void hand_off(GtkBackend& backend, std::shared_ptr<BridgeCallSlot> slot, std::optional<Arguments> arguments) {
    if (!arguments) {
        slot->ready = true;
        backend.queue_bridge_call(std::move(slot));
        return;
    }
    if (!bridge_decode_on_worker(arguments->bytes())) {
        slot->args = arguments->decode(slot->command);
        slot->ready = true;
        backend.queue_bridge_call(std::move(slot));
        return;
    }
    backend.queue_bridge_call(slot);
    auto held = std::make_shared<Arguments>(std::move(*arguments));
    GtkBackend* self = &backend;
    // The worker may finish after the backend has gone: it holds the queue, not the backend,
    // and the queue runs nothing once the backend has closed it.
    std::shared_ptr<MainThread> main = backend.shared_main_thread();
    backend.spawn([self, main, slot, held]() mutable {
        Result<nlohmann::json> decoded = held->decode(slot->command);
        auto result = std::make_shared<Result<nlohmann::json>>(std::move(decoded));
        main->post([self, slot, result] {
            slot->args = std::move(*result);
            slot->ready = true;
            self->drain_bridge_calls();
        });
        // The texts are released here, not on the main thread, and once the call is on its way.
        held.reset();
    });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    GtkBackend& backend = *static_cast<GtkBackend*>(data);
    JSCContext* context = jsc_value_get_context(value);
    const auto refuse = [&](std::string_view text) {
        answer_now(reply, context, false, std::string(text));
        return TRUE;
    };

    HeldBytes text = message_text(value);
    auto sender = find_sender(backend, text.view());
    if (!sender) return refuse(bridge_foreign_message);
    auto message = read_bridge_message(text.view(), backend.config().longest_command);
    if (!message) return refuse(message.error().message);

    if (auto refusal = admit(backend, *sender, *message)) return refuse(*refusal);
    if (message->kind == BridgeKind::ask) {
        answer_now(reply, context, true, nullptr);
        return TRUE;
    }

    std::optional<Arguments> arguments;
    if (message->kind == BridgeKind::json) {
        arguments = take_arguments(value, std::move(text), *message);
        if (!arguments) return refuse(bridge_foreign_message);
    }
    auto slot = std::make_shared<BridgeCallSlot>();
    slot->reply = std::make_shared<PendingReply>(reply, context);
    slot->command = std::string(message->command);
    slot->window_label = sender->view->window_label;
    slot->webview_label = sender->view->label;
    hand_off(backend, std::move(slot), std::move(arguments));
    return TRUE;
}

// The entry from WebKit. A throw in there (no memory for a large call) is logged; the call may
// then stay unanswered, but the program goes on.
gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    GtkBackend& backend = GtkBackend::of_lifetime(data);
    return guard_boundary("js", "a call from a page",
                          [&] { return on_message(manager, value, reply, &backend); }, gboolean(TRUE));
}

}  // namespace

void GtkBackend::queue_bridge_call(std::shared_ptr<BridgeCallSlot> slot) {
    if (m_bridge_calls.empty() && slot->ready) {
        dispatch(*this, *slot);
        return;
    }
    m_bridge_calls.push_back(std::move(slot));
    drain_bridge_calls();
}

void GtkBackend::drain_bridge_calls() {
    while (!m_bridge_calls.empty() && m_bridge_calls.front()->ready) {
        std::shared_ptr<BridgeCallSlot> slot = std::move(m_bridge_calls.front());
        m_bridge_calls.pop_front();
        dispatch(*this, *slot);
    }
}

void GtkBackend::attach_bridge(WebviewRecord& record) {
    const std::string world(bridge_world_name);
    std::string page_script = bridge_page_script(config().longest_command);
    add_document_start_script(record, page_script);
    add_document_start_script(record, bridge_world_script(config().longest_command), world.c_str());
    // Registered for the bridge world only: the page's world and every frame's have no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        record.content.get(), std::string(bridge_handler_name).c_str(), world.c_str());
    // Bound to the backend, not to the view: a view made for a page's window.open posts through
    // its opener's content manager, also after the opener is gone.
    std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
    g_signal_connect_object(record.content.get(), signal.c_str(), G_CALLBACK(on_script_message), lifetime(),
                            GConnectFlags(0));
}

void GtkBackend::begin_document(WebviewRecord& record) {
    // The document the view showed until now is left: its identity stops admitting anything.
    if (!record.document_identity.empty()) m_documents.erase(record.document_identity);
    record.document_identity = random_identity();
    m_documents.emplace(record.document_identity, BridgeDocument{record.label, {}, std::nullopt});
    send_document_identity(record);
}

void GtkBackend::send_document_identity(WebviewRecord& record) {
    if (record.document_identity.empty()) return;
    std::string script = bridge_identity_script(record.document_identity, record.load.document());
    const std::string world(bridge_world_name);
    webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()),
                                        world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::end_documents(WebviewRecord& record) {
    if (!record.document_identity.empty()) m_documents.erase(record.document_identity);
    record.document_identity.clear();
}

BridgeDocument* GtkBackend::find_bridge_document(std::string_view identity) {
    auto found = m_documents.find(identity);
    return found == m_documents.end() ? nullptr : &found->second;
}

}  // namespace quillaret::platform::gtk
