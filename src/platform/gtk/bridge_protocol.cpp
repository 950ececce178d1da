#include "platform/gtk/bridge_protocol.hpp"

namespace quillaret::platform::gtk {

namespace {

// The page side. TOKEN is replaced by the web view's secret. Everything the script needs is
// looked up once, now, before the page's own scripts run; invoke() uses only these copies.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.HANDLER;
  if (!channel || typeof channel.postMessage !== "function") return;
  var post = channel.postMessage.bind(channel);
  var token = null;
  var waiting = [];
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var apply = Reflect.apply;
  var then = Promise.prototype.then;
  var push = Array.prototype.push;
  var PromiseCtor = Promise;
  var isView = ArrayBuffer.isView;
  var ArrayBufferCtor = ArrayBuffer;
  var getPrototypeOf = Object.getPrototypeOf;
  var ArrayBufferProto = ArrayBuffer.prototype;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var StringCtor = String;
  var keys = Object.keys;
  var ObjectProto = Object.prototype;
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
        if (large === null) large = {};
        define(large, names[i], entry);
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

  function send(message, resolve, reject) {
    message.token = token;
    var sent;
    try {
      sent = post(message);
    } catch (error) {
      reject(reason(error));
      return;
    }
    apply(then, sent, [function (reply) {
      var answer;
      try {
        answer = parse(reply);
      } catch (error) {
        reject("invalid answer for command " + message.command);
        return;
      }
      if (answer && answer.ok === true) resolve(answer.value); else reject(answer ? answer.value : null);
    }, function (error) {
      reject(reason(error));
    }]);
  }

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
      var message = { token: null, command: command, kind: kind, args: text, large: large };
      if (token === null) {
        apply(push, waiting, [[message, resolve, reject]]);
        return;
      }
      send(message, resolve, reject);
    });
  }

  function setup(value) {
    if (typeof value !== "string") return;
    token = value;
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i++) send(queued[i][0], queued[i][1], queued[i][2]);
  }

  try {
    define(window, "SETUP", {
      value: freeze(setup),
      writable: false, enumerable: false, configurable: false
    });
    define(window, "GLOBAL", {
      value: freeze({ invoke: freeze(invoke) }),
      writable: false, enumerable: false, configurable: false
    });
  } catch (error) {
    // Already defined by someone else (a same-origin opener reaching into a fresh window):
    // this document gets no bridge rather than one whose token a stranger receives.
  }
})();
)JS";

constexpr std::string_view setup_name = "__quillaretBridgeSetup";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string bridge_script() {
    std::string script(script_template);
    replace_all(script, "HANDLER", bridge_handler_name);
    replace_all(script, "GLOBAL", bridge_global_name);
    replace_all(script, "SETUP", setup_name);
    return script;
}

std::string bridge_token_script(std::string_view token) {
    // The token is hexadecimal: it needs no quoting beyond the quotes around it.
    return "typeof window." + std::string(setup_name) + " === \"function\" && window." +
           std::string(setup_name) + "(\"" + std::string(token) + "\");";
}

Result<BridgeCall> decode_bridge_message(BridgeMessage message) {
    if (!message.token || message.token->empty() || !message.command || !message.kind) {
        return fail(std::string(bridge_foreign_message));
    }
    BridgeCall call;
    call.token = *message.token;
    call.command = *message.command;
    if (*message.kind == "raw") return call;
    if (*message.kind != "json" || !message.args) return fail(std::string(bridge_foreign_message));
    nlohmann::json args = nlohmann::json::parse(message.args->begin(), message.args->end(), nullptr, false);
    if (args.is_discarded()) {
        return fail("invalid args for command " + call.command + ": not JSON text");
    }
    if (!message.large.empty()) {
        if (!args.is_object()) return fail(std::string(bridge_foreign_message));
        for (auto& [key, text] : message.large) {
            if (args.contains(key)) return fail(std::string(bridge_foreign_message));
            args[key] = std::move(text);
        }
    }
    call.args = std::move(args);
    return call;
}

std::string encode_bridge_reply(bool ok, const nlohmann::json& value) {
    // Written around the value's own text, so that a large value is not copied first.
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '}';
    return text;
}

}  // namespace quillaret::platform::gtk
