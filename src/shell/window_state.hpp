// The main window's remembered geometry: the record, its in-memory holder and the file.
//
// The geometry lives in memory while the program runs: resize and move events of window `main`
// keep it current, and only a capture (close request, exit requested, exit, and the end of a
// first start's setup) writes it to "window-state.json" in the per-user configuration folder.
// Everything here runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"
#include "platform/platform.hpp"

namespace quillaret::shell {

// All lengths in physical pixels. `x`, `y`: the outer frame's top-left corner; `width`: the
// outer width; `height`: the outer height less the native title-bar strip, so that applying it
// as the inner size gives back the same window.
struct PersistedWindowState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;
    friend bool operator==(const PersistedWindowState&, const PersistedWindowState&) = default;
};

struct WindowStateStore {
    // The geometry held in memory; none until one is read, captured or created by a resize.
    // Broken for the rest of the run once an operation failed while holding it: from then on
    // the geometry is neither updated nor written.
    platform::Guarded<std::optional<PersistedWindowState>> current;
    // While set, window events and capture requests leave the geometry alone.
    std::atomic<bool> restoring{false};
};

inline constexpr std::string_view WINDOW_STATE_FILE_NAME = "window-state.json";

// Smaller sizes are never saved nor restored: a window that small is a mistake to keep.
inline constexpr std::uint32_t MIN_RESTORABLE_WIDTH = 400;
inline constexpr std::uint32_t MIN_RESTORABLE_HEIGHT = 300;

constexpr bool is_restorable_size(std::uint32_t width, std::uint32_t height) noexcept {
    return width >= MIN_RESTORABLE_WIDTH && height >= MIN_RESTORABLE_HEIGHT;
}

// ---- the file

// The configuration folder joined with "window-state.json"; none when the folder is unknown.
std::optional<std::filesystem::path> window_state_path(platform::App& app);

// Reads the geometry file's text: exactly one JSON value with only spaces, tabs, carriage
// returns and line feeds around it; either an object holding each of the five keys exactly once
// (other keys are skipped whatever their value) or an array of exactly five values in field
// order; integers only, within the fields' 32-bit ranges; `maximized` a boolean. The size
// threshold is not applied here. The error text is for tests and is never shown.
std::expected<PersistedWindowState, std::string> parse_persisted_window_state(
    std::string_view text);

// The file's exact bytes: seven lines, two-space indentation, no final line break.
std::string serialize_persisted_window_state(const PersistedWindowState& geometry);

// Writes the file, creating its folder first: the bytes go to a temporary file beside it that is
// then renamed into place, so a link at the path is never written through. Anything at the path
// other than a regular file of this user is left alone. Failures are ignored: the geometry stays
// in memory and is written again at the next capture.
void write_persisted_window_state(platform::App& app, const PersistedWindowState& geometry);

// ---- the live window

// The size to save for `window`: its outer width and its outer height less the strip above its
// inner area (a strip that lies above the frame counts as none). None when a query fails.
std::optional<platform::PhysicalSize> restorable_window_size(platform::App& app,
                                                             std::string_view window);

// Whether a corner of the saved rectangle lies on one of the monitors (each monitor's right and
// bottom edges excluded). Sums saturate at the 32-bit limits instead of wrapping.
bool is_position_visible(const PersistedWindowState& saved,
                         std::span<const platform::Monitor> monitors);

// ---- the setup step's geometry steps, in the order it calls them

// Reads and accepts the saved geometry file (nothing when absent, unreadable or not acceptable,
// including a size below 400 by 300). Only a regular file of at most 64 KiB is read, and the
// read never waits: a link, a FIFO or a device at the path counts as no file.
std::optional<PersistedWindowState> read_saved_geometry(platform::App& app);
// Sets `restoring` and stores what was read as the current geometry.
void begin_restoring(platform::App& app, const std::optional<PersistedWindowState>& saved);
// Applies the saved size, and the saved position when a corner of it lies on a monitor.
void apply_saved_geometry(platform::App& app, const PersistedWindowState& saved);
// After the window is shown: maximises it when so saved, clears `restoring`, and writes the file
// at once when nothing usable was read; then runs `then` (may be empty). The maximised window is
// waited for through the backend's callback, never by running the event loop here.
void finish_restoring(platform::App& app, const std::optional<PersistedWindowState>& saved,
                      std::function<void()> then = {});

// ---- captures and events

// Reads window `main` into the held geometry and writes the file. Does nothing while restoring;
// with window `main` gone, writes the held geometry unchanged (nothing when none is held).
void capture_and_flush_main_window_state(platform::App& app);
// The event handler of window `main`: re-lays the web views on size and scale changes, keeps
// the held geometry current on resize and move, and captures on the close request. Never throws.
void handle_main_window_event(platform::App& app, const platform::WindowEvent& event);

}  // namespace quillaret::shell
