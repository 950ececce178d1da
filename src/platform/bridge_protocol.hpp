// The command bridge's page side and wire form, without any GTK.
//
// Two scripts go into the top frame of every document a web view shows, at document start:
//
// - The page script, in the page's own script world, defines the frozen page global
//   `__quillaretBridge` with invoke(command, args) -> Promise. It holds nothing the page could
//   not have itself: it turns the arguments into text and hands a call to the bridge world as
//   one event on the document (strings of 65,536 characters or more go just before it, one
//   event each, as they are), and it settles the promise when the answer comes back as one
//   event. A page that tampers with it only spoils its own calls.
// - The world script runs in a script world of its own, which page scripts cannot enter and
//   whose objects they cannot touch. It alone can post to the message handler, which is
//   registered for that world only: neither page scripts nor any frame (the script goes into
//   top frames only) can reach the handler at all. It posts each call as one string (with the
//   large strings beside it, as an array), read on the native side in one call.
//
// Which web view and which of its documents a call comes from is told by an identity that the
// native side makes for each document when it commits and hands, by running a script in the
// bridge world of that view's top frame, to that document alone. It never enters the page's
// world, and a view forgets a document's identity when it commits the next one, so a document
// the view has left (back-forward cache, unload handlers, timers) is refused. Calls made before
// the identity has arrived wait for it. A view that WebKit creates for a page's window.open
// runs its opener's scripts and posts through its opener's handler; the identity still tells
// it apart, since each view hands identities to its own documents. Each call also carries the
// document's origin as the document's own world sees it, so that a document with an opaque
// origin (a sandboxed one, say) is never taken for the page at its address.
//
// Strings that the page sends cross as they are, never cut: the world script refuses one with
// a lone surrogate, and sends the length of each, which the native side checks again. A
// command name longer than the longest known command is refused before anything of it is
// copied.
//
// The message the world posts: "<identity><kind><origin>\n<lengths>\n<command><text>", where
// identity is 64 lower-case hex digits, kind one of "j" (JSON arguments), "r" (a bytes payload,
// which is not sent) and "a" (ask whether the call would be admitted), origin "null" for an
// opaque one, lengths the decimal UTF-16 lengths of the command, of the text and of the key and
// value of each large string, separated by blanks. The answer: "1" or "0" (resolve or reject)
// and the value's JSON text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/url/url.hpp"

namespace quillaret::platform {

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

// More large strings than any command takes are not looked at.
inline constexpr std::size_t bridge_max_large_strings = 64;
// The refusal of a command name longer than any known command.
inline constexpr std::string_view bridge_name_too_long = "the command name is too long";

// The page-facing script (page world) and the bridge world's script; `longest_command` is the
// length of the longest command name that can be admitted.
std::string bridge_page_script(std::size_t longest_command);
std::string bridge_world_script(std::size_t longest_command);
// Run in the bridge world of a view's top frame: hands `identity` to the document shown there,
// which takes it only when its own address has the scheme and host of `committed_url`.
std::string bridge_identity_script(std::string_view identity, std::string_view committed_url);

enum class BridgeKind { json, raw, ask };

// One message as the bridge world posted it, split up. Views into the message's text.
struct BridgeMessage {
    BridgeKind kind = BridgeKind::json;
    std::string_view origin;   // the sending document's own ("null": opaque)
    std::string_view command;
    std::string_view text;     // the argument object's JSON text
    std::size_t text_units = 0;
    std::vector<std::size_t> large_units;  // key, value, key, value... of the strings beside
};

// The sender's identity: the first 64 bytes, when they are lower-case hex digits and a message
// follows. Nothing else of the message is looked at before the sender is known.
std::optional<std::string_view> bridge_message_identity(std::string_view message) noexcept;

// Splits a message whose sender is known. Refusals: `bridge_name_too_long` for a command name
// longer than `longest_command` (found from its stated length, before the name is walked), the
// lone-surrogate argument error for a text that arrived shorter than stated, and
// `bridge_foreign_message` for anything else that is not of the form above. Time and memory
// bounded by `longest_command` and the number of lengths; the text is not scanned here.
Result<BridgeMessage> read_bridge_message(std::string_view message, std::size_t longest_command);

// The page to hold against the command authority for a call from a document showing
// `committed` whose own world reported `document_origin`: the committed page when that is the
// document's origin, none (which no grant admits) for an opaque origin or any other.
const url::Url* bridge_admission_page(std::string_view document_origin, const url::Url* committed) noexcept;

// Where an admitted call's arguments are decoded: on the spot when their bytes are few, else on
// a worker, so that the window never waits for them.
inline constexpr std::size_t bridge_parse_in_place = 64 * 1024;
inline bool bridge_decode_on_worker(std::size_t argument_bytes) noexcept {
    return argument_bytes > bridge_parse_in_place;
}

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

// The answer posted back to the script: "1" (resolve) or "0" (reject) and the value's JSON text.
// Text that is not UTF-8 inside `value` arrives with U+FFFD in its place.
std::string encode_bridge_reply(bool ok, const nlohmann::json& value);

}  // namespace quillaret::platform
