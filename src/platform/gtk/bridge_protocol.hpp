// The command bridge's page side and wire form, without any GTK: the script injected into the
// top frame of every web view, the reading of the messages it posts and the form of the answers.
//
// The script defines the frozen page global `__quillaretBridge` with one method,
// invoke(command, args) -> Promise. It keeps private references to everything it uses, taken
// at document start before any page script runs, so that a page replacing JSON, Promise or the
// message handler later cannot intercept or forge calls.
//
// Which web view a call comes from is told by a secret token of that web view, which the native
// side hands to the top frame of each new document it shows (bridge_token_script, run in that
// one view's top frame), and which every call carries. The script itself holds no secret: a view
// that WebKit creates for a page's window.open shares its opener's scripts and message handler,
// so the message alone could not tell the two apart. A frame other than the top frame never
// receives a token (it can reach the message handler, but not the top frame's script), and its
// messages are refused before anything else looks at them. Calls made before the token has
// arrived wait for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace quillaret::platform::gtk {

// window.webkit.messageHandlers.<name>
inline constexpr std::string_view bridge_handler_name = "quillaretBridge";
inline constexpr std::string_view bridge_global_name = "__quillaretBridge";
// The one refusal for a message that did not come from the bridge script of the top frame.
inline constexpr std::string_view bridge_foreign_message = "invalid bridge call";

std::string bridge_script();
// The script that hands `token` to the bridge script of the document a view shows now.
std::string bridge_token_script(std::string_view token);

// The fields of a posted message, each none when absent or not a string.
struct BridgeMessage {
    std::optional<std::string> token;
    std::optional<std::string> command;
    std::optional<std::string> kind;  // "json" or "raw"
    // The arguments as JSON text (kind "json"); the bytes of a raw payload are not carried.
    std::optional<std::string_view> args;
    // Large string values of the argument object, sent beside its JSON text: key and text.
    std::vector<std::pair<std::string, std::string>> large;
};

struct BridgeCall {
    std::string token;
    std::string command;
    std::optional<nlohmann::json> args;  // none for a raw-bytes payload
};

// Checks the fields and parses the arguments; the caller finds the view by the token. The
// large strings are moved into the argument object.
Result<BridgeCall> decode_bridge_message(BridgeMessage message);

// The answer posted back to the script: {"ok": bool, "value": any} as JSON text. Text that is
// not UTF-8 inside `value` arrives with U+FFFD in its place.
std::string encode_bridge_reply(bool ok, const nlohmann::json& value);

}  // namespace quillaret::platform::gtk
