#include "platform/gtk/bridge_protocol.hpp"
#include "platform/text/text.hpp"

#include <cstring>

namespace quillaret::platform::gtk {

namespace {

// The page world. Everything it uses is looked up once, now, before the page's own scripts
// run, so that a page replacing JSON, Promise or EventTarget later does not break its calls.
// Each call is handed over as a run of "part" events (the call's number, the command name, the
// kind, the argument text, then key and text of each large string) and a "send" event; strings
// pass between the worlds as they are, without a copy. The answer comes back as a "reply"
// event: the call's number, a line feed, the answer's JSON text.
constexpr std::string_view page_template = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var CustomEventCtor = CustomEvent;
  var EventCtor = Event;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var apply = Reflect.apply;
  var PromiseCtor = Promise;
  var isView = ArrayBuffer.isView;
  var ArrayBufferCtor = ArrayBuffer;
  var getPrototypeOf = Object.getPrototypeOf;
  var ArrayBufferProto = ArrayBuffer.prototype;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var create = Object.create;
  var StringCtor = String;
  var indexOf = String.prototype.indexOf;
  var slice = String.prototype.slice;
  var keys = Object.keys;
  var ObjectProto = Object.prototype;
  var pending = create(null);
  var next = 1;
  // Strings at least this long travel beside the JSON text instead of inside it: reading them
  // back out of JSON text costs far more than handing them over as they are.
  var LARGE = 65536;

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

  function part(text) {
    apply(dispatch, doc, [new CustomEventCtor("PART", { detail: text })]);
  }

  apply(listen, doc, ["REPLY", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var cut = apply(indexOf, detail, ["\n"]);
    if (cut < 0) return;
    var id = apply(slice, detail, [0, cut]);
    var entry = pending[id];
    if (entry === undefined) return;
    delete pending[id];
    var answer;
    try {
      answer = parse(apply(slice, detail, [cut + 1]));
    } catch (error) {
      entry.reject("invalid answer for command " + entry.command);
      return;
    }
    if (answer && answer.ok === true) entry.resolve(answer.value); else entry.reject(answer ? answer.value : null);
  }, true]);

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof command !== "string") { reject("the command name must be a string"); return; }
      var kind = "json";
      var text = "{}";
      var large = null;
      if (isBytes(args)) {
        kind = "raw";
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
      var id = StringCtor(next++);
      pending[id] = { resolve: resolve, reject: reject, command: command };
      part(id);
      part(command);
      part(kind);
      part(text);
      if (large !== null) for (var i = 0; i < large.length; i++) part(large[i]);
      apply(dispatch, doc, [new EventCtor("SEND")]);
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

// The bridge world: no page script can reach anything here. It collects the parts of a call,
// checks that each is a whole string, and posts the call with this document's identity once
// the identity has arrived.
constexpr std::string_view world_template = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.HANDLER;
  if (!channel || typeof channel.postMessage !== "function") return;
  var identity = null;
  var waiting = [];
  var parts = [];
  var ASK_FIRST = ASK_LIMIT;

  // No lone surrogate: such a text would reach the native side cut short.
  function whole(text) {
    return text.isWellFormed();
  }

  function reply(id, text) {
    document.dispatchEvent(new CustomEvent("REPLY", { detail: id + "\n" + text }));
  }

  function refuse(id, text) {
    reply(id, JSON.stringify({ ok: false, value: text }));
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
      if (typeof answer !== "string") { refuse(id, "invalid answer for command " + message.command); return; }
      then(answer);
    }, function (error) {
      refuse(id, reason(error));
    });
  }

  function send(call) {
    var message = call.message;
    message.identity = identity;
    if (call.size < ASK_FIRST) {
      post(message, call.id, function (answer) { reply(call.id, answer); });
      return;
    }
    var ask = { identity: identity, command: message.command, kind: "ask", lengths: [message.lengths[0]] };
    post(ask, call.id, function (answer) {
      var admitted = false;
      try { admitted = JSON.parse(answer).ok === true; } catch (error) {}
      if (!admitted) { reply(call.id, answer); return; }
      post(message, call.id, function (final) { reply(call.id, final); });
    });
  }

  document.addEventListener("PART", function (event) {
    var detail = event.detail;
    parts.push(typeof detail === "string" ? detail : null);
  }, true);

  document.addEventListener("SEND", function () {
    var got = parts;
    parts = [];
    if (got.length < 4 || typeof got[0] !== "string") return;
    var id = got[0];
    for (var i = 1; i < got.length; i++) {
      if (got[i] === null) { refuse(id, "FOREIGN"); return; }
    }
    var command = got[1];
    var kind = got[2];
    var text = got[3];
    if ((kind !== "json" && kind !== "raw") || got.length % 2 !== 0) { refuse(id, "FOREIGN"); return; }
    if (!whole(command)) { refuse(id, "the command name is not well-formed Unicode text"); return; }
    var large = [];
    var lengths = [command.length, text.length];
    var size = text.length;
    for (var k = 4; k < got.length; k += 2) {
      if (!whole(got[k]) || !whole(got[k + 1])) {
        refuse(id, "invalid args for command " + command + ": a text holds a lone surrogate");
        return;
      }
      large.push(got[k], got[k + 1]);
      lengths.push(got[k].length, got[k + 1].length);
      size += got[k + 1].length;
    }
    var call = {
      id: id,
      size: size,
      message: { identity: null, command: command, kind: kind, args: text, large: large, lengths: lengths }
    };
    if (hidden) { refuse(id, "FOREIGN"); return; }
    if (identity === null) waiting.push(call); else send(call);
  }, true);

  // A document that is hidden (left, perhaps into the back-forward cache) has no identity: the
  // one it had is forgotten as the next document commits. Shown again, it waits for the new
  // one that its commit brings; what it calls while hidden is refused here already.
  var hidden = false;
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
    text::replace_all(script, "\"SEND\"", "\"quillaret-bridge-send\"");
    text::replace_all(script, "\"REPLY\"", "\"quillaret-bridge-reply\"");
}

// The parse error for an escaped lone surrogate names it; every other says where it failed.
std::string parse_failure(std::string_view command, const char* what) {
    if (std::strstr(what, "surrogate") != nullptr) {
        return "invalid args for command " + std::string(command) + ": a text holds a lone surrogate";
    }
    return "invalid args for command " + std::string(command) + ": not JSON text";
}

}  // namespace

std::string bridge_page_script() {
    std::string script(page_template);
    name_events(script);
    text::replace_all(script, "GLOBAL", bridge_global_name);
    return script;
}

std::string bridge_world_script() {
    std::string script(world_template);
    name_events(script);
    text::replace_all(script, "HANDLER", bridge_handler_name);
    text::replace_all(script, "SETUP", setup_name);
    text::replace_all(script, "ASK_LIMIT", std::to_string(bridge_ask_first));
    text::replace_all(script, "\"FOREIGN\"", "\"" + std::string(bridge_foreign_message) + "\"");
    return script;
}

std::string bridge_identity_script(std::string_view identity, std::string_view committed_url) {
    // Both as JSON strings, which are JavaScript string literals; ASCII only.
    const auto literal = [](std::string_view text) {
        return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    return "typeof globalThis." + std::string(setup_name) + " === \"function\" && globalThis." +
           std::string(setup_name) + "(" + literal(identity) + ", " + literal(committed_url) + ");";
}

std::size_t utf16_length(std::string_view utf8) noexcept {
    // Every byte that starts a character counts one unit; a four-byte sequence (outside the
    // basic plane) counts two.
    std::size_t units = 0;
    for (unsigned char byte : utf8) {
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
    if (utf16_length(text) != text_units) {
        return fail("invalid args for command " + std::string(command) + ": a text holds a lone surrogate");
    }
    for (const LargeString& entry : large) {
        if (utf16_length(entry.key) != entry.key_units || utf16_length(entry.value) != entry.value_units) {
            return fail("invalid args for command " + std::string(command) +
                        ": a text holds a lone surrogate");
        }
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
            args[entry.key] = std::string(entry.value);
        }
    }
    return args;
}

std::string encode_bridge_reply(bool ok, const nlohmann::json& value) {
    // Written around the value's own text, so that a large value is not copied first.
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '}';
    return text;
}

}  // namespace quillaret::platform::gtk
