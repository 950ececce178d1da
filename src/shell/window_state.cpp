// Restoring the main window's geometry at start, keeping it current while the program runs, and
// capturing it into the file.
#include "shell/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/shell.hpp"

namespace quillaret::shell {

using platform::App;

namespace {

WindowStateStore& store_of(App& app) { return app.state<WindowStateStore>(); }

// A scale factor that cannot divide a size sensibly counts like a failed query.
double usable_scale(platform::Result<double> scale) {
    const double value = scale.value_or(1.0);
    return std::isfinite(value) && value > 0 ? value : 1.0;
}

// Sums of saved coordinates stop at the 32-bit limits, so that a far-off saved corner can never
// wrap around onto a monitor.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Lengths above the signed range are taken modulo 2^32, as a signed reading of the same bits.
std::int32_t as_signed(std::uint32_t length) { return static_cast<std::int32_t>(length); }

bool monitor_covers(const platform::Monitor& monitor, std::int32_t px, std::int32_t py) {
    const auto& pos = monitor.position;
    return pos.x <= px && px < saturating_add(pos.x, as_signed(monitor.size.width)) &&
           pos.y <= py && py < saturating_add(pos.y, as_signed(monitor.size.height));
}

void capture(App& app) {
    auto& store = store_of(app);
    if (store.restoring) return;
    auto& backend = app.backend();

    if (!backend.has_window(MAIN_WINDOW)) {
        // The window is gone (the exit events after a close): keep what was held.
        auto current = store.current.lock();
        if (!current.broken() && current->has_value()) {
            write_persisted_window_state(app, **current);
        }
        return;
    }

    // Queries that need no lock come first.
    const bool maximized = backend.is_maximized(MAIN_WINDOW).value_or(false);
    const bool minimized = backend.is_minimized(MAIN_WINDOW).value_or(false);

    auto current = store.current.lock();
    if (current.broken()) return;
    if (!current->has_value()) *current = PersistedWindowState{0, 0, 1280, 840, false};
    PersistedWindowState& geometry = **current;
    geometry.maximized = maximized;
    // A maximised or minimised window keeps the geometry of its last normal state, which is what
    // the next start applies before maximising again.
    if (!maximized && !minimized) {
        if (auto position = backend.outer_position(MAIN_WINDOW)) {
            geometry.x = position->x;
            geometry.y = position->y;
        }
        if (auto size = restorable_window_size(app, MAIN_WINDOW);
            size && is_restorable_size(size->width, size->height)) {
            geometry.width = size->width;
            geometry.height = size->height;
        }
    }
    write_persisted_window_state(app, geometry);
}

void on_resized(App& app, const platform::WindowResized& event) {
    auto& store = store_of(app);
    auto& backend = app.backend();
    // The web views follow the window always, also while it is being restored.
    const double scale = usable_scale(backend.scale_factor(MAIN_WINDOW));
    sync_child_webview_bounds(app, event.size.width / scale, event.size.height / scale);
    if (store.restoring) return;

    const bool maximized = backend.is_maximized(MAIN_WINDOW).value_or(false);
    const bool minimized = backend.is_minimized(MAIN_WINDOW).value_or(false);

    auto current = store.current.lock();
    if (current.broken()) return;
    if (!current->has_value()) {
        *current = PersistedWindowState{0, 0, event.size.width, event.size.height, false};
    }
    PersistedWindowState& geometry = **current;
    geometry.maximized = maximized;
    if (!maximized && !minimized) {
        if (auto size = restorable_window_size(app, MAIN_WINDOW);
            size && is_restorable_size(size->width, size->height)) {
            geometry.width = size->width;
            geometry.height = size->height;
        }
    }
}

void on_moved(App& app, const platform::WindowMoved& event) {
    auto& store = store_of(app);
    auto& backend = app.backend();
    if (store.restoring) return;
    // Maximising and minimising move the window; those positions are not the one to restore.
    if (backend.is_maximized(MAIN_WINDOW).value_or(false)) return;
    if (backend.is_minimized(MAIN_WINDOW).value_or(false)) return;

    auto current = store.current.lock();
    if (current.broken() || !current->has_value()) return;
    (*current)->x = event.position.x;
    (*current)->y = event.position.y;
}

}  // namespace

std::optional<platform::PhysicalSize> restorable_window_size(App& app, std::string_view window) {
    auto& backend = app.backend();
    const auto outer = backend.outer_size(window);
    if (!outer) return std::nullopt;
    const auto inner_position = backend.inner_position(window);
    if (!inner_position) return std::nullopt;
    const auto outer_position = backend.outer_position(window);
    if (!outer_position) return std::nullopt;

    // The strip between the frame's top and the inner area: the native title bar.
    const std::int64_t inset =
        std::max<std::int64_t>(std::int64_t{inner_position->y} - outer_position->y, 0);
    const std::int64_t height = std::max<std::int64_t>(std::int64_t{outer->height} - inset, 0);
    return platform::PhysicalSize{outer->width, static_cast<std::uint32_t>(height)};
}

bool is_position_visible(const PersistedWindowState& saved,
                         std::span<const platform::Monitor> monitors) {
    const std::int32_t right = saturating_add(saved.x, as_signed(saved.width));
    const std::int32_t bottom = saturating_add(saved.y, as_signed(saved.height));
    const std::int32_t corners[4][2] = {
        {saved.x, saved.y}, {right, saved.y}, {saved.x, bottom}, {right, bottom}};
    for (const auto& corner : corners) {
        for (const auto& monitor : monitors) {
            if (monitor_covers(monitor, corner[0], corner[1])) return true;
        }
    }
    return false;
}

void begin_restoring(App& app, const std::optional<PersistedWindowState>& saved) {
    auto& store = store_of(app);
    store.restoring = true;
    auto current = store.current.lock();
    if (!current.broken()) *current = saved;
}

void apply_saved_geometry(App& app, const PersistedWindowState& saved) {
    auto& backend = app.backend();
    (void)backend.set_inner_size(MAIN_WINDOW, {saved.width, saved.height});
    auto monitors = backend.available_monitors(MAIN_WINDOW);
    if (!monitors) return;
    // A position on no current monitor (one since unplugged) would put the window out of reach;
    // then the system places it.
    if (is_position_visible(saved, *monitors)) {
        (void)backend.set_outer_position(MAIN_WINDOW, {saved.x, saved.y});
    }
}

void finish_restoring(App& app, const std::optional<PersistedWindowState>& saved,
                      std::function<void()> then) {
    auto finish = [app, saved, then = std::move(then)]() mutable {
        store_of(app).restoring = false;
        // A first start, or a file that was unreadable, invalid or too small: write a fresh one.
        if (!saved) capture_and_flush_main_window_state(app);
        if (then) then();
    };
    if (!saved || !saved->maximized) {
        finish();
        return;
    }
    // Maximised only after showing, so that the window keeps its normal geometry to return to;
    // the web views are laid out for the maximised size once the window has it.
    auto relayout_and_finish = [app, finish]() mutable {
        auto& backend = app.backend();
        const double scale = usable_scale(backend.scale_factor(MAIN_WINDOW));
        if (auto inner = backend.inner_size(MAIN_WINDOW)) {
            sync_child_webview_bounds(app, inner->width / scale, inner->height / scale);
        }
        finish();
    };
    if (!app.backend().maximize_window(MAIN_WINDOW, relayout_and_finish)) relayout_and_finish();
}

void capture_and_flush_main_window_state(App& app) {
    try {
        capture(app);
    } catch (...) {
        // A failure while the lock was held has marked it broken; the program goes on without
        // saving its geometry rather than ending over it.
    }
}

void handle_main_window_event(App& app, const platform::WindowEvent& event) {
    try {
        if (const auto* resized = std::get_if<platform::WindowResized>(&event)) {
            on_resized(app, *resized);
        } else if (const auto* moved = std::get_if<platform::WindowMoved>(&event)) {
            on_moved(app, *moved);
        } else if (const auto* scaled = std::get_if<platform::WindowScaleFactorChanged>(&event)) {
            const double scale = usable_scale(scaled->scale_factor);
            sync_child_webview_bounds(app, scaled->inner_size.width / scale,
                                      scaled->inner_size.height / scale);
        } else if (std::holds_alternative<platform::WindowCloseRequested>(event)) {
            // The close goes ahead; only the geometry is saved first.
            capture_and_flush_main_window_state(app);
        }
    } catch (...) {
        // As for captures: a failure under the lock has marked it broken; events never fail.
    }
}

}  // namespace quillaret::shell
