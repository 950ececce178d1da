#include "platform/gtk/bridge_protocol.hpp"
#include "platform/text/text.hpp"
#include "platform/webview_policy.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quillaret::platform::gtk {

namespace {

// The page world. Everything it uses is looked up once, now, before the page's own scripts
// run, so that a page replacing JSON, Promise or EventTarget later does not break its calls.
// A call is handed over as one "call" event whose detail is one string: "<number>:<kind><name
// length>:<name><argument text>"; each large string (key, then text) goes before it as a
// "part" event. Strings pass between the worlds as they are, without a copy. The answer comes
// back as one "reply" event: "<number>:" and the answer as the native side wrote it.
//
// One event object carries every call, its detail set anew each time and cleared once the call
// is handed over (so that it never holds a large text longer than that): making an event and
// its wrappers in both worlds for each call costs more than the hop itself.
constexpr std::string_view page_template = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var doc = document;
  var apply = Reflect.apply;
  // f(this, ...args) for a method f, bound now: later changes to the prototypes do not reach it.
  var bind = Function.prototype.bind;
  var callOf = Function.prototype.call;
  function method(f) { return apply(bind, callOf, [f]); }
  var dispatch = method(EventTarget.prototype.dispatchEvent);
  var listen = EventTarget.prototype.addEventListener;
  var CustomEventCtor = CustomEvent;
  var initEvent = method(CustomEvent.prototype.initCustomEvent);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var isView = ArrayBuffer.isView;
  var ArrayBufferCtor = ArrayBuffer;
  var getPrototypeOf = Object.getPrototypeOf;
  var ArrayBufferProto = ArrayBuffer.prototype;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var create = Object.create;
  var StringCtor = String;
  var indexOf = method(String.prototype.indexOf);
  var slice = method(String.prototype.slice);
  var charCodeAt = method(String.prototype.charCodeAt);
  var keys = Object.keys;
  var ObjectProto = Object.prototype;
  var pending = create(null);
  var next = 1;
  // Strings at least this long travel beside the JSON text instead of inside it: reading them
  // back out of JSON text costs far more than handing them over as they are.
  var LARGE = 65536;
  var NAME_LIMIT = NAME_MAX;

  // A plain object's large string values, split from the rest; none for anything else.
  function split(args) {
    if (args === null || typeof args !== "object") return null;
    var proto = getPrototypeOf(args);
    if ((proto !== ObjectProto && proto !== null) || typeof args.toJSON === "function") return null;
    var names = keys(args);
    var large = null;
    var rest = {};
    for (var i = 0; i < names.length; i++) {
      var value = args[names[i]];
      // Defined, not assigned: a key such as "__proto__" stays a key.
      var entry = { value: value, writable: true, enumerable: true, configurable: true };
      if (typeof value === "string" && value.length >= LARGE) {
        if (large === null) large = [];
        large[large.length] = names[i];
        large[large.length] = value;
      } else {
        define(rest, names[i], entry);
      }
    }
    return large === null ? null : { rest: rest, large: large };
  }

  function isBytes(value) {
    if (value === null || typeof value !== "object") return false;
    if (isView(value)) return true;
    return getPrototypeOf(value) === ArrayBufferProto || value instanceof ArrayBufferCtor;
  }

  function reason(error) {
    if (error && typeof error === "object" && typeof error.message === "string") return error.message;
    return StringCtor(error);
  }

  // The event that carries calls. While it is being dispatched (a listener of the page that
  // calls from within, or a page that dispatches it itself), a call goes in an event of its own.
  var carrier = new CustomEventCtor("quillaret-bridge-idle");
  function hand(type, detail) {
    var event = carrier;
    carrier = null;
    if (event !== null) {
      try {
        initEvent(event, type, false, false, detail);
        // Throws only when the event is being dispatched already: nobody got this call yet.
        dispatch(doc, event);
        return;
      } catch (error) {
      } finally {
        initEvent(event, "quillaret-bridge-idle", false, false, null);
        carrier = event;
      }
    }
    dispatch(doc, new CustomEventCtor(type, { detail: detail }));
  }

  apply(listen, doc, ["REPLY", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var cut = indexOf(detail, ":");
    if (cut < 0) return;
    var id = slice(detail, 0, cut);
    var entry = pending[id];
    if (entry === undefined) return;
    delete pending[id];
    var value = null;
    // A bare null (most answers) is not parsed.
    if (detail.length !== cut + 6 || indexOf(detail, "null", cut + 2) !== cut + 2) {
      try {
        value = parse(slice(detail, cut + 2));
      } catch (error) {
        entry.reject("invalid answer for command " + entry.command);
        return;
      }
    }
    if (charCodeAt(detail, cut + 1) === 49) entry.resolve(value); else entry.reject(value);
  }, true]);

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof command !== "string") { reject("the command name must be a string"); return; }
      if (command.length > NAME_LIMIT) { reject("TOO_LONG"); return; }
      var kind = "j";
      var text = "{}";
      var large = null;
      if (isBytes(args)) {
        kind = "r";
        text = "";
      } else if (args !== undefined) {
        try {
          var parts = split(args);
          if (parts !== null) {
            large = parts.large;
            args = parts.rest;
          }
          text = stringify(args);
        } catch (error) {
          reject("invalid args for command " + command + ": " + reason(error));
          return;
        }
        if (typeof text !== "string") text = "null";
      }
      var id = next++;
      pending[id] = { resolve: resolve, reject: reject, command: command };
      if (large !== null) for (var i = 0; i < large.length; i++) hand("PART", large[i]);
      hand("CALL", id + ":" + kind + command.length + ":" + command + text);
    });
  }

  try {
    define(window, "GLOBAL", {
      value: freeze({ invoke: freeze(invoke) }),
      writable: false, enumerable: false, configurable: false
    });
  } catch (error) {
    // Already defined by someone else (a same-origin opener reaching into a fresh window).
  }
})();
)JS";

// The bridge world: no page script can reach anything here. It takes a call apart, checks that
// each string is whole and the name short enough, and posts the call with this document's
// identity and origin once the identity has arrived.
constexpr std::string_view world_template = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.HANDLER;
  if (!channel || typeof channel.postMessage !== "function") return;
  var identity = null;
  var origin = "null";
  var waiting = [];
  var parts = [];
  var hidden = false;
  var ASK_FIRST = ASK_LIMIT;
  var NAME_LIMIT = NAME_MAX;
  var MAX_PARTS = 2 * LARGE_MAX;
  var HEAD = /^([0-9]{1,15}):([jr])([0-9]{1,15}):/;

  // Answers go back in one event object as well, its detail cleared once delivered; in an event
  // of their own while that one is being dispatched (by the page, or for an answer given from
  // within a listener).
  var carrier = new CustomEvent("quillaret-bridge-idle");
  function reply(id, answer) {
    var detail = id + ":" + answer;
    var event = carrier;
    carrier = null;
    if (event !== null) {
      try {
        event.initCustomEvent("REPLY", false, false, detail);
        // Throws only when the event is being dispatched already: nobody got this answer yet.
        document.dispatchEvent(event);
        return;
      } catch (error) {
      } finally {
        event.initCustomEvent("quillaret-bridge-idle", false, false, null);
        carrier = event;
      }
    }
    document.dispatchEvent(new CustomEvent("REPLY", { detail: detail }));
  }

  function refuse(id, text) {
    reply(id, "0" + JSON.stringify(text));
  }

  function reason(error) {
    if (error && typeof error === "object" && typeof error.message === "string") return error.message;
    return String(error);
  }

  function post(message, id, then) {
    var sent;
    try {
      sent = channel.postMessage(message);
    } catch (error) {
      refuse(id, reason(error));
      return;
    }
    sent.then(function (answer) {
      if (typeof answer !== "string") { refuse(id, "FOREIGN"); return; }
      then(answer);
    }, function (error) {
      refuse(id, reason(error));
    });
  }

  function send(call) {
    var head = identity + call.kind + origin + "\n";
    var message = head + call.lengths + "\n" + call.command + call.text;
    if (call.large !== null) message = [message].concat(call.large);
    if (call.size < ASK_FIRST) {
      post(message, call.id, function (answer) { reply(call.id, answer); });
      return;
    }
    var ask = identity + "a" + origin + "\n" + call.command.length + " 0\n" + call.command;
    post(ask, call.id, function (answer) {
      if (answer.charAt(0) !== "1") { reply(call.id, answer); return; }
      post(message, call.id, function (final) { reply(call.id, final); });
    });
  }

  document.addEventListener("PART", function (event) {
    var detail = event.detail;
    if (parts.length <= MAX_PARTS) parts.push(typeof detail === "string" ? detail : null);
  }, true);

  document.addEventListener("CALL", function (event) {
    var got = parts;
    parts = [];
    var detail = event.detail;
    if (typeof detail !== "string") return;
    // The head alone is read first: nothing of a name that is too long is looked at.
    var head = HEAD.exec(detail.slice(0, 40));
    if (head === null) {
      var number = /^([0-9]{1,15}):/.exec(detail.slice(0, 16));
      if (number !== null) refuse(number[1], "FOREIGN");
      return;
    }
    var id = head[1];
    var kind = head[2];
    var length = +head[3];
    if (length > NAME_LIMIT) { refuse(id, "TOO_LONG"); return; }
    var start = head[0].length;
    if (detail.length < start + length) { refuse(id, "FOREIGN"); return; }
    var command = detail.slice(start, start + length);
    var text = detail.slice(start + length);
    if (!command.isWellFormed()) { refuse(id, "the command name is not well-formed Unicode text"); return; }
    if ((kind === "r" && (text !== "" || got.length !== 0)) || got.length % 2 !== 0 || got.length > MAX_PARTS) {
      refuse(id, "FOREIGN");
      return;
    }
    var lengths = command.length + " " + text.length;
    var size = text.length;
    var whole = text.isWellFormed();
    for (var i = 0; i < got.length; i++) {
      if (got[i] === null) { refuse(id, "FOREIGN"); return; }
      whole = whole && got[i].isWellFormed();
      lengths += " " + got[i].length;
      if (i % 2 === 1) size += got[i].length;
    }
    if (!whole) { refuse(id, "invalid args for command " + command + ": a text holds a lone surrogate"); return; }
    if (hidden) { refuse(id, "FOREIGN"); return; }
    var call = { id: id, kind: kind, command: command, text: text, large: got.length ? got : null,
                 lengths: lengths, size: size };
    if (identity === null) waiting.push(call); else send(call);
  }, true);

  // A document that is hidden (left, perhaps into the back-forward cache) has no identity: the
  // one it had is forgotten as the next document commits. Shown again, it waits for the new
  // one that its commit brings; what it calls while hidden is refused here already.
  window.addEventListener("pagehide", function () {
    hidden = true;
    identity = null;
  }, true);
  window.addEventListener("pageshow", function () { hidden = false; }, true);

  globalThis.SETUP = function (value, address) {
    if (typeof value !== "string" || typeof address !== "string") return;
    try {
      var expected = new URL(address);
      if (expected.protocol !== location.protocol || expected.host !== location.host) return;
    } catch (error) {
      return;
    }
    identity = value;
    // The document's own origin, which its address does not tell: "null" for a sandboxed one.
    origin = String(self.origin);
    hidden = false;
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i++) send(queued[i]);
  };
})();
)JS";

constexpr std::string_view setup_name = "__quillaretBridgeSetup";

void name_events(std::string& script) {
    text::replace_all(script, "\"PART\"", "\"quillaret-bridge-part\"");
    text::replace_all(script, "\"CALL\"", "\"quillaret-bridge-call\"");
    text::replace_all(script, "\"REPLY\"", "\"quillaret-bridge-reply\"");
    text::replace_all(script, "\"TOO_LONG\"", "\"" + std::string(bridge_name_too_long) + "\"");
}

// The parse error for an escaped lone surrogate names it; every other says where it failed.
std::string lone_surrogate(std::string_view command) {
    return "invalid args for command " + std::string(command) + ": a text holds a lone surrogate";
}

std::string parse_failure(std::string_view command, const char* what) {
    if (std::strstr(what, "surrogate") != nullptr) return lone_surrogate(command);
    return "invalid args for command " + std::string(command) + ": not JSON text";
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A decimal number of at most 15 digits at the front of `text`, which moves past it.
std::optional<std::size_t> take_number(std::string_view& text) noexcept {
    std::size_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits == 15) return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

// The bytes of the first `units` UTF-16 code units of valid UTF-8 `text`; none when the text
// ends first or a character would be split.
std::optional<std::size_t> bytes_of_units(std::string_view text, std::size_t units) noexcept {
    std::size_t counted = 0;
    std::size_t at = 0;
    while (counted < units) {
        if (at >= text.size()) return std::nullopt;
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        counted += width == 4 ? 2 : 1;
        at += width;
    }
    if (counted != units || at > text.size()) return std::nullopt;
    return at;
}

constexpr std::size_t identity_length = 64;

// Asks for huge pages behind a large buffer that is about to be written for the first time.
// Each first touch of a page is a fault, and faults are dear (in a virtual machine above all):
// a 100 MiB text costs 25,600 of them in 4 KiB pages and 50 in 2 MiB ones. Where the system
// gives huge pages only on request this is that request; elsewhere it changes nothing.
void prefer_huge_pages(char* start, std::size_t size) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    if (size < 2 * huge) return;
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t begin = (address + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (address + size) & ~(huge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A copy of `text`, counted on the way (block by block, each while it is still in the cache);
// none when it does not have `units` UTF-16 code units.
std::optional<std::string> counted_copy(std::string_view text, std::size_t units) {
    constexpr std::size_t block = 64 * 1024;
    std::size_t counted = 0;
    std::string copy;
    copy.resize_and_overwrite(text.size(), [&](char* out, std::size_t size) {
        prefer_huge_pages(out, size);
        for (std::size_t at = 0; at < size; at += block) {
            const std::size_t length = std::min(block, size - at);
            std::memcpy(out + at, text.data() + at, length);
            counted += utf16_length(std::string_view(out + at, length));
        }
        return size;
    });
    if (counted != units) return std::nullopt;
    return copy;
}

}  // namespace

std::string bridge_page_script(std::size_t longest_command) {
    std::string script(page_template);
    name_events(script);
    text::replace_all(script, "GLOBAL", bridge_global_name);
    text::replace_all(script, "NAME_MAX", std::to_string(longest_command));
    return script;
}

std::string bridge_world_script(std::size_t longest_command) {
    std::string script(world_template);
    name_events(script);
    text::replace_all(script, "HANDLER", bridge_handler_name);
    text::replace_all(script, "SETUP", setup_name);
    text::replace_all(script, "ASK_LIMIT", std::to_string(bridge_ask_first));
    text::replace_all(script, "NAME_MAX", std::to_string(longest_command));
    text::replace_all(script, "LARGE_MAX", std::to_string(bridge_max_large_strings));
    text::replace_all(script, "\"FOREIGN\"", "\"" + std::string(bridge_foreign_message) + "\"");
    return script;
}

std::string bridge_identity_script(std::string_view identity, std::string_view committed_url) {
    return "typeof globalThis." + std::string(setup_name) + " === \"function\" && globalThis." +
           std::string(setup_name) + "(" + script_string_literal(identity) + ", " +
           script_string_literal(committed_url) + ");";
}

std::optional<std::string_view> bridge_message_identity(std::string_view message) noexcept {
    if (message.size() <= identity_length) return std::nullopt;
    const std::string_view identity = message.substr(0, identity_length);
    for (char c : identity) {
        if (!is_lower_hex(c)) return std::nullopt;
    }
    return identity;
}

Result<BridgeMessage> read_bridge_message(std::string_view message, std::size_t longest_command) {
    const auto foreign = [] { return fail(std::string(bridge_foreign_message)); };
    if (!bridge_message_identity(message)) return foreign();
    std::string_view rest = message.substr(identity_length);
    BridgeMessage read;
    switch (rest.front()) {
        case 'j': read.kind = BridgeKind::json; break;
        case 'r': read.kind = BridgeKind::raw; break;
        case 'a': read.kind = BridgeKind::ask; break;
        default: return foreign();
    }
    rest.remove_prefix(1);
    // An origin is short; a line this long is no origin.
    const std::size_t line_end = rest.substr(0, 2048).find('\n');
    if (line_end == std::string_view::npos) return foreign();
    read.origin = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 1);

    auto command_units = take_number(rest);
    if (!command_units) return foreign();
    if (*command_units > longest_command) return fail(std::string(bridge_name_too_long));
    std::vector<std::size_t> lengths;
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
        auto number = take_number(rest);
        if (!number || lengths.size() > 1 + 2 * bridge_max_large_strings) return foreign();
        lengths.push_back(*number);
    }
    if (rest.empty() || rest.front() != '\n' || lengths.empty() || lengths.size() % 2 != 1) return foreign();
    rest.remove_prefix(1);

    // The name is walked only as far as its stated length, itself bounded above.
    auto name_bytes = bytes_of_units(rest.substr(0, 4 * longest_command), *command_units);
    if (!name_bytes) return foreign();
    read.command = rest.substr(0, *name_bytes);
    if (read.command.size() > longest_command) return fail(std::string(bridge_name_too_long));
    read.text = rest.substr(*name_bytes);
    read.text_units = lengths.front();
    read.large_units.assign(lengths.begin() + 1, lengths.end());
    if (read.kind != BridgeKind::json && (!read.text.empty() || !read.large_units.empty())) return foreign();
    return read;
}

const url::Url* bridge_admission_page(std::string_view document_origin, const url::Url* committed) noexcept {
    if (committed == nullptr || document_origin == "null" || committed->host().empty()) return nullptr;
    // The document's origin as the engine serialises it: scheme, host and a port that is not the
    // scheme's default, which the address keeps only when it is not.
    const std::string_view scheme = committed->scheme();
    const std::string_view host = committed->host();
    std::string_view rest = document_origin;
    if (!rest.starts_with(scheme) || !rest.substr(scheme.size()).starts_with("://")) return nullptr;
    rest.remove_prefix(scheme.size() + 3);
    if (!rest.starts_with(host)) return nullptr;
    rest.remove_prefix(host.size());
    const auto port = committed->port();
    if (!port) return rest.empty() ? committed : nullptr;
    std::string expected = ":";  // appended: GCC 12 reports a false -Wrestrict for ":" + string
    expected += std::to_string(*port);
    return rest == expected ? committed : nullptr;
}

std::size_t utf16_length(std::string_view utf8) noexcept {
    // Every byte that starts a character counts one unit; a four-byte sequence (outside the
    // basic plane) counts two. Eight bytes at a time: in each byte of a word, bit 7 of the word
    // shifted left by k is the byte's own bit 7 - k.
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::size_t units = 0;
    std::size_t at = 0;
    for (; at + 8 <= utf8.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, utf8.data() + at, 8);
        if ((word & high) == 0) {
            units += 8;
            continue;
        }
        const std::uint64_t continuation = word & ~(word << 1) & high;              // 10xxxxxx
        const std::uint64_t four = word & (word << 1) & (word << 2) & (word << 3) & high;  // 1111xxxx
        units += 8 - static_cast<std::size_t>(std::popcount(continuation)) +
                 static_cast<std::size_t>(std::popcount(four));
    }
    for (; at < utf8.size(); ++at) {
        const auto byte = static_cast<unsigned char>(utf8[at]);
        units += (byte & 0xC0) != 0x80;
        units += byte >= 0xF0;
    }
    return units;
}

bool json_depth_within(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Result<nlohmann::json> decode_bridge_arguments(std::string_view command, std::string_view text,
                                               std::size_t text_units,
                                               const std::vector<LargeString>& large) {
    // A text that arrived shorter than the page's string was cut on the way (JavaScriptCore's
    // conversion stops at a lone surrogate): it is refused, never used in part.
    if (utf16_length(text) != text_units) return fail(lone_surrogate(command));
    for (const LargeString& entry : large) {
        if (utf16_length(entry.key) != entry.key_units) return fail(lone_surrogate(command));
    }
    if (!json_depth_within(text, bridge_max_depth)) {
        return fail("invalid args for command " + std::string(command) + ": nested deeper than " +
                    std::to_string(bridge_max_depth) + " levels");
    }
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        return fail(parse_failure(command, error.what()));
    }
    if (!large.empty()) {
        if (!args.is_object()) return fail(std::string(bridge_foreign_message));
        for (const LargeString& entry : large) {
            if (args.contains(entry.key)) return fail(std::string(bridge_foreign_message));
            auto value = counted_copy(entry.value, entry.value_units);
            if (!value) return fail(lone_surrogate(command));
            args[entry.key] = std::move(*value);
        }
    }
    return args;
}

std::string encode_bridge_reply(bool ok, const nlohmann::json& value) {
    // Written around the value's own text, so that a large value is not copied first.
    std::string text = ok ? "1" : "0";
    text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text;
}

}  // namespace quillaret::platform::gtk
