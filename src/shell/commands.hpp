// The page commands: the whole native interface that page scripts reach through the command
// bridge, and `dispatch_command`, the handler that the bridge calls for every admitted call.
//
// Which web view may call which command is decided before a call gets here; the handler checks
// no caller, except that printing from the title bar prints the content page instead.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace quillaret::shell {

// The bridge's command handler. Answers every call of one of the eleven page commands through
// the call's responder and returns true; any other name (a name differing only in case
// included) is left unanswered and gives false, so that the bridge reports it as unknown.
// Eight short commands run and answer before this returns; `open_external_url` answers once the
// desktop has said whether the handler started (on the main thread, without waiting for it);
// `save_blob_download` and `download_api_pdf` are moved, whole, into a task and answer from there.
// Main thread only.
bool dispatch_command(platform::Invoke& call);

// A short command's outcome: nothing, or the text that rejects the page's promise.
using CommandResult = std::expected<void, std::string>;

// What the script commands hand to the `content` web view; the menu's actions use the same.
inline constexpr std::string_view NAV_BACK_SCRIPT = "window.history.back()";
inline constexpr std::string_view NAV_FORWARD_SCRIPT = "window.history.forward()";
inline constexpr std::string_view NAV_RELOAD_SCRIPT = "window.location.reload()";
inline constexpr std::string_view TOGGLE_SIDEBAR_SCRIPT =
    "window.__QUILLARET_DESKTOP__ && window.__QUILLARET_DESKTOP__.toggleSidebar()";

// ---- the short commands, main thread. Without a `content` web view (or window `main`) the
// content and window commands succeed without effect; platform failures come back with the
// platform's text, unchanged.

//
// The script commands and reload act on `content` unless given another web view (the menu's
// actions in a child window act on that window's web view); a missing one is no error.
CommandResult nav_back(platform::App& app, std::string_view webview = CONTENT_WEBVIEW);
CommandResult nav_forward(platform::App& app, std::string_view webview = CONTENT_WEBVIEW);
// Reloads the page; after a failed load, loads the failed address again.
CommandResult nav_reload(platform::App& app, std::string_view webview = CONTENT_WEBVIEW);
CommandResult toggle_sidebar(platform::App& app, std::string_view webview = CONTENT_WEBVIEW);
// Navigates `content` to the built-in web application origin, never to an origin chosen by the
// environment for the first page.
CommandResult nav_home(platform::App& app);
// Restores window `main` when it is maximised, else maximises it. A failed query of the state
// counts as not maximised.
CommandResult toggle_maximize_main(platform::App& app);
// Prints the calling web view; a call from the title bar prints `content` instead, and fails
// with "Content webview not found" when there is none.
CommandResult print_current_window(platform::App& app, std::string_view caller_webview);
// Writes "[desktop][js] " and the message to standard output, control characters and line
// breaks escaped visibly (log::page_text), so that one call writes exactly one line.
void spike_log(std::string_view message);
// Hands an absolute http, https, mailto or tel URL, in its normalised form, to the system's URL
// opener; `done` gets the outcome on the main thread, at once for a refused URL, else once the
// desktop has answered. Errors: "Invalid URL: {}", "Blocked unsupported external scheme: {}",
// "Failed opening external URL: {}".
void open_external_url(platform::App& app, std::string_view url, std::function<void(const CommandResult&)> done);

}  // namespace quillaret::shell
