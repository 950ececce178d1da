#include "shell/commands.hpp"

#include <array>
#include <utility>

#include "downloads/commands.hpp"
#include "platform/log.hpp"
#include "platform/url/url.hpp"
#include "quillaret/deployment.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"

namespace quillaret::shell {

using platform::App;
using platform::Invoke;

namespace {

CommandResult passed_on(const platform::Result<void>& done) {
    if (!done) return std::unexpected(done.error().message);
    return {};
}

// The script commands leave the page to run the snippet; they learn nothing of its outcome.
CommandResult eval_in(App& app, std::string_view webview, std::string_view script) {
    auto& backend = app.backend();
    if (!backend.has_webview(webview)) return {};
    return passed_on(backend.eval(webview, script));
}

bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// ---- answering

void answer(const platform::Responder& responder, const CommandResult& result) {
    if (result) {
        responder.resolve(nullptr);
    } else {
        responder.reject(result.error());
    }
}

void answer(const platform::Responder& responder, const downloads::CommandResult& result) {
    if (result) {
        responder.resolve(*result);
    } else {
        responder.reject(result.error());
    }
}

void reject_argument(const Invoke& call, const platform::Error& error) {
    call.responder.reject(error.message);
}

// ---- the calls, one per command; arguments are read in their declared order and the first
// one that fails ends the call before anything of the command runs.

void call_spike_log(Invoke& call) {
    auto message = platform::string_arg(call, "message");
    if (!message) return reject_argument(call, message.error());
    spike_log(*message);
    call.responder.resolve(nullptr);
}

void call_open_external_url(Invoke& call) {
    auto url = platform::string_arg(call, "url");
    if (!url) return reject_argument(call, url.error());
    open_external_url(call.app, *url,
                      [responder = call.responder](const CommandResult& result) { answer(responder, result); });
}

void call_save_blob_download(Invoke& call) {
    auto filename = platform::string_arg(call, "filename");
    if (!filename) return reject_argument(call, filename.error());
    auto data = platform::string_arg(call, "dataBase64");
    if (!data) return reject_argument(call, data.error());
    downloads::save_blob_download(call.app, call.window_label, std::move(*filename), std::move(*data),
                                  [responder = call.responder](const downloads::CommandResult& result) {
                                      answer(responder, result);
                                  });
}

void call_download_api_pdf(Invoke& call) {
    auto url = platform::string_arg(call, "url");
    if (!url) return reject_argument(call, url.error());
    auto token = platform::optional_string_arg(call, "bearerToken");
    if (!token) return reject_argument(call, token.error());
    downloads::download_api_pdf(call.app, call.window_label, std::move(*url), std::move(*token),
                                [responder = call.responder](const downloads::CommandResult& result) {
                                    answer(responder, result);
                                });
}

// The long commands wait for the network or for the user; they must never hold up the main
// thread. The whole call, responder included, goes into the task, and nothing waits for it.
void start_task(Invoke& call, void (*run)(Invoke&)) {
    auto& backend = call.app.backend();
    backend.spawn([task = std::move(call), run]() mutable { run(task); });
}

struct PageCommand {
    std::string_view name;
    void (*run)(Invoke&);
};

const auto page_command_table = std::to_array<PageCommand>({
    {"nav_back", [](Invoke& call) { answer(call.responder, nav_back(call.app)); }},
    {"nav_forward", [](Invoke& call) { answer(call.responder, nav_forward(call.app)); }},
    {"nav_reload", [](Invoke& call) { answer(call.responder, nav_reload(call.app)); }},
    {"nav_home", [](Invoke& call) { answer(call.responder, nav_home(call.app)); }},
    {"toggle_sidebar", [](Invoke& call) { answer(call.responder, toggle_sidebar(call.app)); }},
    {"toggle_maximize_main",
     [](Invoke& call) { answer(call.responder, toggle_maximize_main(call.app)); }},
    {"print_current_window",
     [](Invoke& call) {
         answer(call.responder, print_current_window(call.app, call.webview_label));
     }},
    {"spike_log", call_spike_log},
    {"open_external_url", call_open_external_url},
    {"save_blob_download", [](Invoke& call) { start_task(call, call_save_blob_download); }},
    {"download_api_pdf", [](Invoke& call) { start_task(call, call_download_api_pdf); }},
});

}  // namespace

bool dispatch_command(Invoke& call) {
    for (const PageCommand& command : page_command_table) {
        if (command.name == call.command) {
            command.run(call);
            return true;
        }
    }
    return false;
}

CommandResult nav_back(App& app, std::string_view webview) {
    return eval_in(app, webview, NAV_BACK_SCRIPT);
}

CommandResult nav_forward(App& app, std::string_view webview) {
    return eval_in(app, webview, NAV_FORWARD_SCRIPT);
}

CommandResult nav_reload(App& app, std::string_view webview) {
    auto& backend = app.backend();
    if (!backend.has_webview(webview)) return {};
    // Not a script in the page: after a failed load the page is the engine's error page, whose
    // own reload would load nothing.
    return passed_on(backend.reload(webview));
}

CommandResult toggle_sidebar(App& app, std::string_view webview) {
    return eval_in(app, webview, TOGGLE_SIDEBAR_SCRIPT);
}

CommandResult nav_home(App& app) {
    auto& backend = app.backend();
    if (!backend.has_webview(CONTENT_WEBVIEW)) return {};
    auto home = url::Url::parse(deployment::app_origin);
    if (!home) return std::unexpected(std::string(url::describe(home.error())));
    return passed_on(load_through_policy(app, CONTENT_WEBVIEW, *home));
}

CommandResult toggle_maximize_main(App& app) {
    auto& backend = app.backend();
    if (!backend.has_window(MAIN_WINDOW)) return {};
    if (backend.is_maximized(MAIN_WINDOW).value_or(false)) {
        return passed_on(backend.unmaximize_window(MAIN_WINDOW));
    }
    return passed_on(backend.maximize_window(MAIN_WINDOW));
}

CommandResult print_current_window(App& app, std::string_view caller_webview) {
    auto& backend = app.backend();
    // The title bar has nothing worth printing; its print button means the content page.
    std::string_view target = caller_webview;
    if (caller_webview == TITLEBAR_WEBVIEW) {
        if (!backend.has_webview(CONTENT_WEBVIEW)) {
            return std::unexpected(std::string("Content webview not found"));
        }
        target = CONTENT_WEBVIEW;
    }
    return passed_on(backend.print(target));
}

void spike_log(std::string_view message) {
    // The page scripts' own diagnostic channel: their text as it is, except that what could end
    // the line or steer the terminal is shown escaped.
    log::out("[desktop][js] " + log::page_text(message));
}

void open_external_url(App& app, std::string_view text, std::function<void(const CommandResult&)> done) {
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        return done(std::unexpected("Invalid URL: " + std::string(url::describe(parsed.error()))));
    }
    // Only what a browser or a mail or phone program handles leaves the shell: never a script,
    // a local file or a scheme that some other program might claim.
    if (!is_external_scheme(parsed->scheme())) {
        return done(std::unexpected("Blocked unsupported external scheme: " + std::string(parsed->scheme())));
    }
    app.backend().open_url(parsed->str(), [done = std::move(done)](platform::Result<void> opened) {
        if (!opened) return done(std::unexpected("Failed opening external URL: " + opened.error().message));
        done({});
    });
}

}  // namespace quillaret::shell
