/*
 * Runs update checks and registers the updater. A check finds the updater, asks whether an update
 * exists, then downloads and installs it, logging progress and the outcome. Outcomes before an
 * update is found (unavailable, check failed, none newer) are logged only for a user-initiated
 * check; a found update, its progress, an installation failure and the installation outcome are
 * logged either way. `add_updater` reads the configuration's updater section with the package's
 * current version, registers the service and spawns the quiet start-up check.
 */
#include "shell/updates.hpp"

#include "context/context.hpp"
#include "platform/log.hpp"
#include "platform/updater/updater.hpp"

namespace quillaret::shell {

void check_for_updates(platform::App app, bool user_initiated) {
    auto updater = updater::updater_for(app);
    if (!updater) {
        if (user_initiated) log::err("[updater] Updater unavailable: " + log::page_text(updater.error().message));
        return;
    }
    auto found = updater->check();
    if (!found) {
        if (user_initiated) log::err("[updater] Update check failed: " + log::page_text(found.error().message));
        return;
    }
    // An empty result means no newer version.
    if (!*found) {
        if (user_initiated) log::out("[updater] Already on latest version.");
        return;
    }
    const updater::Update& update = **found;
    // The version, and the errors, may carry the update server's own text.
    log::out("[updater] Update " + log::page_text(update.version) + " available (current: " +
             log::page_text(update.current_version) + ")");
    auto installed = updater->download_and_install(
        update,
        [](std::size_t chunk, std::optional<std::uint64_t> total) {
            log::out("[updater] Downloaded +" + std::to_string(chunk) + " bytes (total: " +
                     (total ? "Some(" + std::to_string(*total) + ")" : std::string("None")) + ")");
        },
        [] { log::out("[updater] Update download finished, installing..."); });
    // Logged whatever started the check.
    if (!installed) {
        log::err("[updater] Update installation failed: " + log::page_text(installed.error().message));
        return;
    }
    using Outcome = updater::Installation::Outcome;
    switch (installed->outcome) {
        // A fresh installation adds no line beyond the progress ones.
        case Outcome::installed: break;
        case Outcome::already_installed:
            log::out("[updater] Update " + log::page_text(installed->version) +
                     " is already installed; it takes effect at the next start.");
            break;
        case Outcome::already_running:
            log::out("[updater] An update is already being installed; this check installs nothing.");
            break;
    }
}

void startup_update_check(platform::App app) { check_for_updates(std::move(app), false); }

void menu_update_check(platform::App app) { check_for_updates(std::move(app), true); }

platform::Result<void> add_updater(platform::App& app) {
    const auto* context = app.try_state<context::ApplicationContext>();
    // No context or no updater section means no updater and no error.
    if (context == nullptr) return {};
    const auto section = context->config.plugins.find("updater");
    if (section == context->config.plugins.end()) return {};
    auto settings = updater::settings_from_config(section->second, context->package.version.to_string());
    // A settings error is returned unregistered, and no check is started.
    if (!settings) return std::unexpected(settings.error());
    updater::add_service(app, std::move(*settings));
    // The task holds its own copy of `app`, so setup does not wait for the check.
    app.backend().spawn([app] { startup_update_check(app); });
    return {};
}

}  // namespace quillaret::shell
