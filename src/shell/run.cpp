/*
 * Builds the application on the given backend and runs its event loop until it returns an exit
 * status. The download tracker and window-state store become managed state first; the built-in
 * application context is then assembled and stored, and everything later reads it from that
 * managed copy. A build configuration gathers the services (single instance, URL opener, save
 * dialog, deep links with the schemes from the configuration), command dispatch, authorisation,
 * the setup step and the pages. The backend is built from it, then run, and each run event goes to
 * `handle_run_event`.
 */
#include <cstdlib>

#include "context/context.hpp"
#include "downloads/download_tracker.hpp"
#include "platform/log.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/pages.hpp"
#include "shell/run.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"

namespace quillaret::shell {

namespace {

// Walks plugins["deep-link"]["desktop"]["schemes"]: a missing plugin, a level that is not an
// object or lacks its key, or a list that is not an array gives an empty result, and non-string
// entries are skipped; {"desktop":{"schemes":["quillaret",3]}} gives ["quillaret"].
std::vector<std::string> deep_link_schemes(const context::ApplicationContext& ctx) {
    std::vector<std::string> schemes;
    const auto found = ctx.config.plugins.find("deep-link");
    if (found == ctx.config.plugins.end()) return schemes;
    const nlohmann::json* list = &found->second;
    // Each pass descends one key, so `list` ends on the value under "desktop" then "schemes".
    for (const char* key : {"desktop", "schemes"}) {
        if (!list->is_object() || !list->contains(key)) return schemes;
        list = &(*list)[key];
    }
    if (!list->is_array()) return schemes;
    for (const auto& scheme : *list) {
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
    }
    return schemes;
}

}  // namespace

int run_with(std::shared_ptr<platform::Backend> backend) {
    platform::App app(std::move(backend));
    app.manage<downloads::DownloadTracker>();
    app.manage<WindowStateStore>();

    // The built-in configuration, capabilities and pages: constant data, no input or output.
    auto assembled = context::build_application_context(embedded_pages());
    // A failed assembly stops start-up with status 101 before any backend is built.
    if (!assembled) {
        log::err("error while creating the quillaret desktop application context: " +
                 assembled.error());
        return 101;
    }
    app.manage<context::ApplicationContext>(std::move(*assembled));
    // Taken after `manage`, so it refers to the managed context rather than the moved-from local.
    const auto& ctx = app.state<context::ApplicationContext>();

    platform::BuildConfig config;
    config.identifier = ctx.config.identifier;
    config.services.emplace_back(platform::SingleInstanceService{
        [](platform::App& handle, std::vector<std::string> args, std::string cwd) {
            handle_second_instance(handle, std::move(args), std::move(cwd));
        }});
    config.services.emplace_back(platform::UrlOpenerService{.intercept_link_clicks = false});
    config.services.emplace_back(platform::SaveDialogService{});
    config.services.emplace_back(platform::DeepLinkService{deep_link_schemes(ctx)});
    config.command_handler = dispatch_command;
    config.authorize = context::authorizer(ctx);
    // The longest command is derived from the context's authority.
    config.longest_command = context::longest_command(*ctx.authority);
    config.setup = [](platform::App& handle) { return setup_application(handle); };
    config.pages = ctx.pages;
    config.default_window_icon = ctx.default_window_icon.rgba;

    auto& platform_backend = app.backend();
    if (auto built = platform_backend.build(app, std::move(config)); !built) {
        platform::exit_with_build_error(built.error());
    }
    // The loop's return value is the status `run_with` returns.
    return platform_backend.run(app, [](platform::App& handle, platform::RunEvent event) {
        handle_run_event(handle, event);
    });
}

}  // namespace quillaret::shell
