// The command bridge's page side and wire form, without any GTK: the script injected into the
// top frame of every web view, the reading of the messages it posts and the form of the answers.
//
// The script defines the frozen page global `__quillaretBridge` with one method,
// invoke(command, args) -> Promise. It keeps private references to everything it uses, taken
// at document start before any page script runs, so that a page replacing JSON, Promise or the
// message handler later cannot intercept or forge calls. Each web view's script carries a
// secret token of its own; a message without it was not posted by this script in the top frame
// (a subframe can reach the message handler directly, but never the script's closure) and is
// refused before anything else looks at it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace quillaret::platform::gtk {

// window.webkit.messageHandlers.<name>
inline constexpr std::string_view bridge_handler_name = "quillaretBridge";
inline constexpr std::string_view bridge_global_name = "__quillaretBridge";
// The one refusal for a message that did not come from the bridge script of the top frame.
inline constexpr std::string_view bridge_foreign_message = "invalid bridge call";

std::string bridge_script(std::string_view token);

// The fields of a posted message, each none when absent or not a string.
struct BridgeMessage {
    std::optional<std::string> token;
    std::optional<std::string> command;
    std::optional<std::string> kind;  // "json" or "raw"
    // The arguments as JSON text (kind "json"); the bytes of a raw payload are not carried.
    std::optional<std::string_view> args;
};

struct BridgeCall {
    std::string command;
    std::optional<nlohmann::json> args;  // none for a raw-bytes payload
};

// Checks the token (in constant time) and the fields, and parses the arguments.
Result<BridgeCall> decode_bridge_message(const BridgeMessage& message, std::string_view token);

// The answer posted back to the script: {"ok": bool, "value": any} as JSON text. Text that is
// not UTF-8 inside `value` arrives with U+FFFD in its place.
std::string encode_bridge_reply(bool ok, const nlohmann::json& value);

bool tokens_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace quillaret::platform::gtk
