/*
 * Gives each page command exactly one answer and reads string arguments out of the call's JSON
 * argument object. Every copy of a Responder shares one State through a shared_ptr. The first
 * resolve or reject takes the sink under the mutex and calls it, later ones are dropped, and a
 * State destroyed unanswered rejects the call itself. The argument readers go through lookup,
 * which turns a bytes payload or a non-object into an error but an absent key into a null pointer,
 * so each reader decides for itself what absence means.
 */
#include "platform/platform.hpp"

namespace quillaret::platform {

struct Responder::State {
    std::mutex mutex;
    Sink sink;
    bool answered = false;

    // The sink is moved out under the lock and called only after the lock is released, so a sink
    // that calls back into this Responder does not wait on a mutex its own thread already holds.
    void answer(bool ok, nlohmann::json value) {
        Sink taken;
        {
            std::lock_guard lock(mutex);
            // Duplicate answers are ignored: whichever of resolve or reject runs first decides the
            // outcome.
            if (answered) return;
            answered = true;
            taken = std::move(sink);
        }
        if (taken) taken(ok, std::move(value));
    }

    ~State() {
        // A call must never leave the page's promise pending.
        if (!answered && sink) sink(false, "command ended without an answer");
    }
};

Responder::Responder(Sink sink) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
}

// A Responder without a state does nothing on resolve or reject.
void Responder::resolve(nlohmann::json value) const {
    if (m_state) m_state->answer(true, std::move(value));
}

void Responder::reject(nlohmann::json value) const {
    if (m_state) m_state->answer(false, std::move(value));
}

// Reads the flag under the same mutex that answer() uses, so an answer given on another thread is
// seen.
bool Responder::answered() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->answered;
}

namespace {

// For key "path" on command "open" this gives "invalid args `path` for command `open`: " followed
// by the reason.
std::string argument_error(const Invoke& call, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " +
           std::string(reason);
}

// Signed and unsigned integers both report "integer", so the error text does not depend on the
// number's sign.
std::string_view json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "floating point";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// Finds `key` in the call's argument object, or explains why there is no value to read.
Result<const nlohmann::json*> lookup(const Invoke& call, std::string_view key) {
    // A call without an args object carried a bytes payload, so there is no JSON to read a key
    // from.
    if (!call.args) {
        return fail(argument_error(
            call, key,
            "command " + call.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload"));
    }
    if (!call.args->is_object()) {
        return fail(argument_error(call, key,
                                   "invalid type: " + std::string(json_type_name(*call.args)) +
                                       ", expected a map"));
    }
    auto found = call.args->find(key);
    // An absent key is not an error here; the null pointer lets each caller choose between
    // "missing" and "empty".
    if (found == call.args->end()) return nullptr;
    return &*found;
}

}  // namespace

Result<std::string> string_arg(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key);
    // Errors from lookup (bytes payload, non-object arguments) are passed on unchanged.
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr) {
        return fail(argument_error(
            call, key, "command " + call.command + " missing required key " + std::string(key)));
    }
    if (!(*value)->is_string()) {
        return fail(argument_error(call, key,
                                   "invalid type: " + std::string(json_type_name(**value)) +
                                       ", expected a string"));
    }
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(value.error());
    // A missing key and an explicit JSON null both yield an empty optional, but any other
    // non-string type is refused.
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>{};
    if (!(*value)->is_string()) {
        return fail(argument_error(call, key,
                                   "invalid type: " + std::string(json_type_name(**value)) +
                                       ", expected a string"));
    }
    return std::optional<std::string>((*value)->get<std::string>());
}

}  // namespace quillaret::platform
