// A headless application as `run` wires it, for tests of the shell's logic.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "context/context.hpp"
#include "downloads/download_tracker.hpp"
#include "platform/headless/headless.hpp"
#include "shell/pages.hpp"
#include "shell/window_state.hpp"

namespace quillaret::testing {

// A closed port on the loopback address: where tests' update checks go.
inline constexpr const char* unreachable_update_server = "https://127.0.0.1:1/desktop/latest.json";

struct HeadlessApp {
    std::shared_ptr<platform::headless::HeadlessBackend> backend =
        std::make_shared<platform::headless::HeadlessBackend>();
    platform::App app{backend};

    HeadlessApp() {
        app.manage<downloads::DownloadTracker>();
        app.manage<shell::WindowStateStore>();
        // The built-in configuration, as `run` registers it before the setup step.
        auto context = context::build_application_context(shell::embedded_pages());
        if (!context) std::abort();
        // Checks for updates that a test starts never leave the loopback address.
        if (auto updater = context->config.plugins.find("updater");
            updater != context->config.plugins.end()) {
            updater->second["endpoints"] = nlohmann::json::array({unreachable_update_server});
        }
        app.manage<context::ApplicationContext>(std::move(*context));
    }
    // Hooks and handlers hold clones of the application handle, which holds the backend: drop
    // them so that the two are freed.
    ~HeadlessApp() {
        backend->join_tasks();
        backend->with_state([](platform::headless::HeadlessBackend& b) {
            b.windows.clear();
            b.webviews.clear();
            b.menu_handler = {};
            b.open_url_handler = {};
            b.save_dialogs.clear();
            b.messages.clear();
            b.build_config = {};
        });
        // A save whose panel or message goes unanswered ends as a task when they are dropped.
        backend->join_tasks();
    }
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) m_old = old;
        if (value) {
            ::setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace quillaret::testing
