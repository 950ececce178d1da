// A headless application with a real configuration folder in a temporary directory, and helpers
// to read and set the held geometry and the geometry file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/window_state.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {

inline void PrintTo(const PersistedWindowState& g, std::ostream* os) {
    *os << "{x " << g.x << ", y " << g.y << ", " << g.width << " by " << g.height
        << (g.maximized ? ", maximized}" : "}");
}

}  // namespace quillaret::shell

namespace quillaret::testing {

namespace fs = std::filesystem;

// Window handlers and web-view hooks hold clones of the application handle, which holds the
// backend: drop them so that the backend and the managed state are freed with the test.
inline void release(HeadlessApp& app) {
    app.backend->with_state([](auto& backend) {
        backend.windows.clear();
        backend.webviews.clear();
    });
}

class WindowStateFixture : public ::testing::Test {
protected:
    WindowStateFixture() {
        std::string pattern = (fs::temp_directory_path() / "quillaret-window-state-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        folder = root / "config" / "com.quillaret.desktop";
        h.backend->config_dir = folder;
    }
    ~WindowStateFixture() override {
        release(h);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path file() const { return folder / "window-state.json"; }

    std::optional<std::string> file_text() const {
        std::ifstream in(file(), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void write_file(const std::string& text) const {
        fs::create_directories(folder);
        std::ofstream(file(), std::ios::binary) << text;
    }

    shell::WindowStateStore& store() { return h.app.state<shell::WindowStateStore>(); }

    bool lock_broken() { return store().current.lock().broken(); }

    std::optional<shell::PersistedWindowState> held() {
        auto current = store().current.lock();
        EXPECT_FALSE(current.broken());
        return *current;
    }

    void hold(std::optional<shell::PersistedWindowState> geometry) {
        auto current = store().current.lock();
        *current = geometry;
    }

    // Window `main` with its two web views and its event handler, as setup leaves it, but
    // without the geometry steps.
    platform::headless::WindowState& create_main() {
        platform::WindowConfig window;
        window.label = "main";
        window.inner_size = platform::LogicalSize{1280, 840};
        EXPECT_TRUE(h.backend->create_window(window));
        for (const char* label : {"titlebar", "content"}) {
            platform::WebviewConfig view;
            view.label = label;
            EXPECT_TRUE(h.backend->add_webview("main", view));
        }
        platform::App app = h.app;
        EXPECT_TRUE(h.backend->set_window_event_handler(
            "main", [app](const platform::WindowEvent& event) mutable {
                shell::handle_main_window_event(app, event);
            }));
        h.backend->clear_calls();
        return main();
    }

    platform::headless::WindowState& main() { return h.backend->windows.at("main"); }

    void run_setup() {
        ::testing::internal::CaptureStdout();
        const auto done = shell::setup_application(h.app);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done) << done.error().message;
    }

    // Position of `entry` in the recorded calls, or -1.
    long call_index(const std::string& entry) const {
        const auto calls = h.backend->calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == entry) return static_cast<long>(i);
        }
        return -1;
    }

    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", "1"};
    ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    HeadlessApp h;
    fs::path root;
    fs::path folder;
};

// Names parameterised tests after their table row.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

inline std::string serialized(const shell::PersistedWindowState& geometry) {
    return shell::serialize_persisted_window_state(geometry);
}

}  // namespace quillaret::testing
