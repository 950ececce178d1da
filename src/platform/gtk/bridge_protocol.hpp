// The command bridge's page side and wire form, without any GTK.
//
// Two scripts go into the top frame of every document a web view shows, at document start:
//
// - The page script, in the page's own script world, defines the frozen page global
//   `__quillaretBridge` with invoke(command, args) -> Promise. It holds nothing the page could
//   not have itself: it turns the arguments into text and hands the texts to the bridge world
//   as events on the document, and it settles the promise when the answer comes back the same
//   way. A page that tampers with it only spoils its own calls.
// - The world script runs in a script world of its own, which page scripts cannot enter and
//   whose objects they cannot touch. It alone can post to the message handler, which is
//   registered for that world only: neither page scripts nor any frame (the script goes into
//   top frames only) can reach the handler at all.
//
// Which web view and which of its documents a call comes from is told by an identity that the
// native side makes for each document when it commits and hands, by running a script in the
// bridge world of that view's top frame, to that document alone. It never enters the page's
// world, and a view forgets a document's identity when it commits the next one, so a document
// the view has left (back-forward cache, unload handlers, timers) is refused. Calls made before
// the identity has arrived wait for it. A view that WebKit creates for a page's window.open
// runs its opener's scripts and posts through its opener's handler; the identity still tells
// it apart, since each view hands identities to its own documents.
//
// Strings that the page sends cross as they are, never cut: the world script refuses one with
// a lone surrogate, and sends the length of each, which the native side checks again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace quillaret::platform::gtk {

// window.webkit.messageHandlers.<name>, in the bridge world only.
inline constexpr std::string_view bridge_handler_name = "quillaretBridge";
inline constexpr std::string_view bridge_world_name = "quillaret-bridge";
inline constexpr std::string_view bridge_global_name = "__quillaretBridge";
// The one refusal for a message that no current document of a web view sent.
inline constexpr std::string_view bridge_foreign_message = "invalid bridge call";
// Argument objects nested deeper than this are refused before they are parsed.
inline constexpr std::size_t bridge_max_depth = 128;
// Arguments of at least this many characters (their JSON text and large strings together) are
// posted only after the native side has admitted the call, so that a refused page moves no
// large text into this process.
inline constexpr std::size_t bridge_ask_first = 1u << 20;

// The page-facing script (page world) and the bridge world's script.
std::string bridge_page_script();
std::string bridge_world_script();
// Run in the bridge world of a view's top frame: hands `identity` to the document shown there,
// which takes it only when its own origin is that of `committed_url`.
std::string bridge_identity_script(std::string_view identity, std::string_view committed_url);

// The number of UTF-16 code units of valid UTF-8 text: what the page's string.length was.
std::size_t utf16_length(std::string_view utf8) noexcept;

// True when JSON text never nests arrays and objects deeper than `limit`; a linear scan that
// stops at the first level too deep.
bool json_depth_within(std::string_view text, std::size_t limit) noexcept;

// A large string value of the argument object, sent beside its JSON text.
struct LargeString {
    std::string key;
    std::string_view value;  // UTF-8, as received
    std::size_t key_units = 0;    // what the page said the lengths were
    std::size_t value_units = 0;
};

// Checks the texts whole, parses the argument text (nesting bounded) and adds the large
// strings. `text_units` is the length the page gave for `text`. Safe on any thread.
Result<nlohmann::json> decode_bridge_arguments(std::string_view command, std::string_view text,
                                               std::size_t text_units,
                                               const std::vector<LargeString>& large);

// The answer posted back to the script: {"ok": bool, "value": any} as JSON text. Text that is
// not UTF-8 inside `value` arrives with U+FFFD in its place.
std::string encode_bridge_reply(bool ok, const nlohmann::json& value);

}  // namespace quillaret::platform::gtk
