#include "shell/window_state.hpp"

#include "shell/shell.hpp"

namespace quillaret::shell {

std::optional<PersistedWindowState> read_saved_geometry(platform::App&) { return std::nullopt; }

void begin_restoring(platform::App& app, const std::optional<PersistedWindowState>& saved) {
    auto& store = app.state<WindowStateStore>();
    store.restoring = true;
    auto current = store.current.lock();
    if (!current.broken()) *current = saved;
}

void apply_saved_geometry(platform::App&, const PersistedWindowState&) {}

void finish_restoring(platform::App& app, const std::optional<PersistedWindowState>&) {
    app.state<WindowStateStore>().restoring = false;
}

void capture_and_flush_main_window_state(platform::App&) {}

void handle_main_window_event(platform::App& app, const platform::WindowEvent& event) {
    if (const auto* resized = std::get_if<platform::WindowResized>(&event)) {
        const double scale = app.backend().scale_factor(MAIN_WINDOW).value_or(1.0);
        sync_child_webview_bounds(app, resized->size.width / scale, resized->size.height / scale);
    } else if (const auto* scaled = std::get_if<platform::WindowScaleFactorChanged>(&event)) {
        sync_child_webview_bounds(app, scaled->inner_size.width / scaled->scale_factor,
                                  scaled->inner_size.height / scaled->scale_factor);
    }
}

}  // namespace quillaret::shell
