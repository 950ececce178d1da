#include <cstdlib>

#include "downloads/download_tracker.hpp"
#include "platform/log.hpp"
#include "shell/commands.hpp"
#include "shell/pages.hpp"
#include "shell/run.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"

namespace quillaret::shell {

void handle_second_instance(platform::App& app, std::vector<std::string>, std::string) {
    focus_main_window(app);
}

int run_with(std::shared_ptr<platform::Backend> backend) {
    platform::App app(std::move(backend));
    app.manage<downloads::DownloadTracker>();
    app.manage<WindowStateStore>();

    platform::BuildConfig config;
    config.identifier = "com.quillaret.desktop";
    config.services.emplace_back(platform::SingleInstanceService{
        [](platform::App& handle, std::vector<std::string> args, std::string cwd) {
            handle_second_instance(handle, std::move(args), std::move(cwd));
        }});
    config.services.emplace_back(platform::UrlOpenerService{.intercept_link_clicks = false});
    config.services.emplace_back(platform::SaveDialogService{});
    config.services.emplace_back(platform::DeepLinkService{{"quillaret"}});
    config.command_handler = dispatch_command;
    config.setup = [](platform::App& handle) { return setup_application(handle); };
    config.pages = embedded_pages();

    auto& platform_backend = app.backend();
    if (auto built = platform_backend.build(app, std::move(config)); !built) {
        platform::exit_with_build_error(built.error());
    }
    return platform_backend.run(app, [](platform::App& handle, platform::RunEvent event) {
        handle_run_event(handle, event);
    });
}

}  // namespace quillaret::shell
