// The main window's remembered geometry: the record, its in-memory holder and the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/guarded.hpp"
#include "platform/platform.hpp"

namespace quillaret::shell {

struct PersistedWindowState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;
    friend bool operator==(const PersistedWindowState&, const PersistedWindowState&) = default;
};

struct WindowStateStore {
    platform::Guarded<std::optional<PersistedWindowState>> current;
    // While set, window events and capture requests leave the geometry alone.
    std::atomic<bool> restoring{false};
};

// The setup step's geometry steps, in the order it calls them.
// Reads and accepts the saved geometry file (nothing when absent or not acceptable).
std::optional<PersistedWindowState> read_saved_geometry(platform::App& app);
// Sets `restoring` and stores what was read as the current geometry.
void begin_restoring(platform::App& app, const std::optional<PersistedWindowState>& saved);
// Applies the saved size, and the saved position when a corner of it lies on a monitor.
void apply_saved_geometry(platform::App& app, const PersistedWindowState& saved);
// After the window is shown: maximises it when so saved, clears `restoring`, and writes the file
// at once when nothing usable was read.
void finish_restoring(platform::App& app, const std::optional<PersistedWindowState>& saved);

void capture_and_flush_main_window_state(platform::App& app);
void handle_main_window_event(platform::App& app, const platform::WindowEvent& event);

}  // namespace quillaret::shell
