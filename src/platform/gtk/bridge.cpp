// The command bridge's native side: messages posted by the bridge world's script arrive here,
// are admitted or refused, handed to the command handler and answered.
//
// Nothing of a message is read before its sender is known: the document identity comes first,
// then the command name and the admission; the argument texts only for an admitted call. Large
// arguments are checked and parsed on a worker thread, so that the window never waits for
// them; calls are still handed to the command handler in the order they arrived.
#include <sys/random.h>

#include "platform/boundary.hpp"
#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/window_commands.hpp"

namespace quillaret::platform::gtk {

namespace {

// Arguments up to this many bytes are parsed on the spot: handing them to a worker would cost
// more than it saves.
constexpr std::size_t parse_in_place = 64 * 1024;
// More large strings than any command takes are not looked at.
constexpr std::size_t max_large_strings = 64;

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

// Holds GBytes for as long as a decoding needs them; released on any thread.
struct HeldBytes {
    GBytes* bytes = nullptr;
    HeldBytes() = default;
    explicit HeldBytes(GBytes* taken) : bytes(taken) {}
    HeldBytes(HeldBytes&& other) noexcept : bytes(std::exchange(other.bytes, nullptr)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        std::swap(bytes, other.bytes);
        return *this;
    }
    ~HeldBytes() {
        if (bytes != nullptr) g_bytes_unref(bytes);
    }
    std::string_view view() const {
        if (bytes == nullptr) return {};
        gsize size = 0;
        const char* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        return chars != nullptr ? std::string_view(chars, size) : std::string_view();
    }
};

// A string value's UTF-8 bytes, with their true length: embedded NULs are kept.
HeldBytes bytes_of(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) return {};
    return HeldBytes(jsc_value_to_string_as_bytes(value));
}

HeldBytes bytes_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    HeldBytes bytes = bytes_of(value);
    if (value != nullptr) g_object_unref(value);
    return bytes;
}

// A string that must have arrived whole: `units` is the length the page gave for it.
std::optional<std::string> whole_string(JSCValue* object, const char* name, std::size_t units) {
    HeldBytes bytes = bytes_property(object, name);
    if (bytes.bytes == nullptr || utf16_length(bytes.view()) != units) return std::nullopt;
    return std::string(bytes.view());
}

// The "lengths" array of a message: non-negative whole numbers, at most `limit` of them.
std::optional<std::vector<std::size_t>> lengths_of(JSCValue* message, std::size_t limit) {
    JSCValue* array = jsc_value_object_get_property(message, "lengths");
    std::optional<std::vector<std::size_t>> lengths;
    if (array != nullptr && jsc_value_is_array(array)) {
        JSCValue* count_value = jsc_value_object_get_property(array, "length");
        const double count = jsc_value_is_number(count_value) ? jsc_value_to_double(count_value) : -1;
        g_object_unref(count_value);
        if (count >= 1 && count <= static_cast<double>(limit)) {
            lengths.emplace();
            for (guint i = 0; i < static_cast<guint>(count); ++i) {
                JSCValue* item = jsc_value_object_get_property_at_index(array, i);
                const double number = jsc_value_is_number(item) ? jsc_value_to_double(item) : -1;
                g_object_unref(item);
                if (!(number >= 0 && number <= 9007199254740991.0) || number != static_cast<double>(static_cast<std::uint64_t>(number))) {
                    lengths.reset();
                    break;
                }
                lengths->push_back(static_cast<std::size_t>(number));
            }
        }
    }
    if (array != nullptr) g_object_unref(array);
    return lengths;
}

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                const nlohmann::json& value) {
    std::string text = encode_bridge_reply(ok, value);
    JSCValue* answer = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
}

// What an argument text is decoded from, off the main thread when it is large.
struct Arguments {
    HeldBytes text;
    std::size_t text_units = 0;
    std::vector<std::pair<std::string, HeldBytes>> large;  // key, value
    std::vector<std::size_t> large_units;                   // key, value, key, value...

    Result<nlohmann::json> decode(std::string_view command) const {
        std::vector<LargeString> strings;
        strings.reserve(large.size());
        for (std::size_t i = 0; i < large.size(); ++i) {
            strings.push_back({large[i].first, large[i].second.view(), large_units[2 * i],
                               large_units[2 * i + 1]});
        }
        return decode_bridge_arguments(command, text.view(), text_units, strings);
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

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    GtkBackend& backend = *static_cast<GtkBackend*>(data);
    JSCContext* context = jsc_value_get_context(value);
    const auto refuse = [&](const std::string& text) {
        answer_now(reply, context, false, text);
        return TRUE;
    };

    // The sender first: the current document of a web view, by the identity only that document
    // was given. Nothing else of a message from anywhere else is read.
    WebviewRecord* caller = nullptr;
    if (jsc_value_is_object(value)) {
        HeldBytes identity = bytes_property(value, "identity");
        if (identity.bytes != nullptr && identity.view().size() == 64) {
            caller = backend.find_webview_by_document(identity.view());
        }
    }
    if (caller == nullptr) return refuse(std::string(bridge_foreign_message));
    WebviewRecord& record = *caller;

    auto lengths = lengths_of(value, 2 + 2 * max_large_strings);
    HeldBytes kind_bytes = bytes_property(value, "kind");
    const std::string_view kind = kind_bytes.view();
    std::optional<std::string> command = lengths ? whole_string(value, "command", (*lengths)[0]) : std::nullopt;
    if (!command || (kind != "json" && kind != "raw" && kind != "ask")) {
        return refuse(std::string(bridge_foreign_message));
    }

    // The page is the one this document was committed with, as the native side knows it;
    // nothing the page sent takes part in admission.
    auto page = url::Url::parse(record.committed_uri);
    CallSite site{*command, record.window_label, record.label, page ? &*page : nullptr};
    const Authorize& authorize = backend.config().authorize;
    std::optional<std::string> refusal =
        authorize ? authorize(site) : std::optional<std::string>("Command " + *command + " not allowed by ACL");
    if (refusal) return refuse(*refusal);
    if (kind == "ask") {
        answer_now(reply, context, true, nullptr);
        return TRUE;
    }

    auto slot = std::make_shared<BridgeCallSlot>();
    slot->reply = std::make_shared<PendingReply>(reply, context);
    slot->command = std::move(*command);
    slot->window_label = record.window_label;
    slot->webview_label = record.label;
    if (kind == "raw") {
        slot->ready = true;
        backend.queue_bridge_call(std::move(slot));
        return TRUE;
    }

    // The argument texts, whole: their lengths were given beside them.
    auto arguments = std::make_shared<Arguments>();
    arguments->text = bytes_property(value, "args");
    bool well_formed = arguments->text.bytes != nullptr && lengths->size() >= 2;
    if (well_formed) arguments->text_units = (*lengths)[1];
    JSCValue* large = jsc_value_object_get_property(value, "large");
    if (well_formed && large != nullptr && jsc_value_is_array(large)) {
        const std::size_t pairs = (lengths->size() - 2) / 2;
        well_formed = lengths->size() % 2 == 0;
        for (std::size_t i = 0; well_formed && i < pairs; ++i) {
            JSCValue* key = jsc_value_object_get_property_at_index(large, static_cast<guint>(2 * i));
            JSCValue* text = jsc_value_object_get_property_at_index(large, static_cast<guint>(2 * i + 1));
            HeldBytes key_bytes = bytes_of(key);
            HeldBytes text_bytes = bytes_of(text);
            g_object_unref(key);
            g_object_unref(text);
            if (key_bytes.bytes == nullptr || text_bytes.bytes == nullptr) {
                well_formed = false;
                break;
            }
            arguments->large.emplace_back(std::string(key_bytes.view()), std::move(text_bytes));
        }
        arguments->large_units.assign(lengths->begin() + 2, lengths->end());
        // As many strings as lengths, no more.
        if (well_formed) {
            JSCValue* extra = jsc_value_object_get_property_at_index(large, static_cast<guint>(2 * pairs));
            well_formed = jsc_value_is_undefined(extra);
            g_object_unref(extra);
        }
    } else {
        well_formed = false;
    }
    if (large != nullptr) g_object_unref(large);
    if (!well_formed) {
        slot->reply->send(encode_bridge_reply(false, std::string(bridge_foreign_message)));
        return TRUE;
    }

    std::size_t size = arguments->text.view().size();
    for (const auto& entry : arguments->large) size += entry.second.view().size();
    if (size <= parse_in_place) {
        slot->args = arguments->decode(slot->command);
        slot->ready = true;
        backend.queue_bridge_call(std::move(slot));
        return TRUE;
    }
    backend.queue_bridge_call(slot);
    GtkBackend* self = &backend;
    backend.spawn([self, slot, arguments]() mutable {
        Result<nlohmann::json> decoded = arguments->decode(slot->command);
        arguments.reset();  // the texts are released here, not on the main thread
        auto result = std::make_shared<Result<nlohmann::json>>(std::move(decoded));
        self->main_thread().post([self, slot, result] {
            slot->args = std::move(*result);
            slot->ready = true;
            self->drain_bridge_calls();
        });
    });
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
    std::string page_script = bridge_page_script();
    WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record.content, page);
    webkit_user_script_unref(page);
    std::string world_script = bridge_world_script();
    WebKitUserScript* own = webkit_user_script_new_for_world(
        world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(record.content, own);
    webkit_user_script_unref(own);
    // Registered for the bridge world only: the page's world and every frame's have no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        record.content, std::string(bridge_handler_name).c_str(), world.c_str());
    // Bound to the backend, not to the view: a view made for a page's window.open posts through
    // its opener's content manager, also after the opener is gone.
    std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
    g_signal_connect_object(record.content, signal.c_str(), G_CALLBACK(on_script_message), lifetime(),
                            GConnectFlags(0));
}

void GtkBackend::begin_document(WebviewRecord& record) {
    // The document the view showed until now is left: its identity stops admitting anything.
    if (!record.document_identity.empty()) m_documents.erase(record.document_identity);
    record.document_identity = random_identity();
    m_documents.emplace(record.document_identity, record.label);
    send_document_identity(record);
}

void GtkBackend::send_document_identity(WebviewRecord& record) {
    if (record.document_identity.empty()) return;
    std::string script = bridge_identity_script(record.document_identity, record.committed_uri);
    const std::string world(bridge_world_name);
    webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()),
                                        world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::end_documents(WebviewRecord& record) {
    if (!record.document_identity.empty()) m_documents.erase(record.document_identity);
    record.document_identity.clear();
}

WebviewRecord* GtkBackend::find_webview_by_document(std::string_view identity) {
    auto found = m_documents.find(identity);
    return found == m_documents.end() ? nullptr : find_webview(found->second);
}

}  // namespace quillaret::platform::gtk
