/*
 * Fits a page's requested window geometry in two passes. First each value is checked on its own
 * and held to the window system's coordinate range. Then, if some screen area is usable, the area
 * nearest the requested corner becomes the target, the size is capped to it and the position is
 * moved onto it. logical_areas turns monitors into the areas this takes.
 */
#include "platform/window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillaret::platform {

namespace {

// X11 and most window systems keep coordinates and sizes in 16 bits.
constexpr double coordinate_limit = 32767;

// NaN and infinities fail isfinite, and zero or negative values fail the comparison.
bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

double squared_distance(const LogicalRect& area, LogicalPosition point) {
    // The distance is zero inside the area or on its edge. An area at x 0 with width 100 and a
    // point at x 150 give dx 50.
    const double dx = std::max({area.x - point.x, 0.0, point.x - (area.x + area.width)});
    const double dy = std::max({area.y - point.y, 0.0, point.y - (area.y + area.height)});
    return dx * dx + dy * dy;
}

// Places `value` so that a span of `length` starting there lies inside [start, start + extent];
// when it cannot, the span starts at `start`.
double clamp_into(double value, double length, double start, double extent) {
    // For start 0, extent 1920 and length 800, last is 1120, so 1500 becomes 1120. A span longer
    // than the extent makes last equal start.
    const double last = start + std::max(extent - length, 0.0);
    return std::clamp(value, start, last);
}

}  // namespace

FittedGeometry fit_requested_geometry(std::optional<LogicalPosition> position,
                                      std::optional<LogicalSize> size,
                                      std::span<const LogicalRect> areas) {
    FittedGeometry fitted;
    if (size && positive_finite(size->width) && positive_finite(size->height)) {
        // A side of 50 becomes 100, and 1e9 becomes 32767.
        fitted.size = LogicalSize{std::clamp(size->width, min_requested_side, coordinate_limit),
                                  std::clamp(size->height, min_requested_side, coordinate_limit)};
    }
    if (position && std::isfinite(position->x) && std::isfinite(position->y)) {
        fitted.position =
            LogicalPosition{std::clamp(position->x, -coordinate_limit, coordinate_limit),
                            std::clamp(position->y, -coordinate_limit, coordinate_limit)};
    }

    // Areas with a non-finite corner or a non-positive side are skipped; with none left, only the
    // range clamps above apply.
    std::vector<LogicalRect> usable;
    for (const LogicalRect& area : areas) {
        if (positive_finite(area.width) && positive_finite(area.height) &&
            std::isfinite(area.x) && std::isfinite(area.y)) {
            usable.push_back(area);
        }
    }
    if (usable.empty()) return fitted;

    // The area the window goes to: the one holding (or nearest to) the requested top-left
    // corner, else the first.
    const LogicalRect* target = &usable.front();
    if (fitted.position) {
        double best = std::numeric_limits<double>::infinity();
        for (const LogicalRect& area : usable) {
            const double distance = squared_distance(area, *fitted.position);
            // The strict comparison keeps the earlier area on ties, so of several areas holding
            // the point the first wins.
            if (distance < best) {
                best = distance;
                target = &area;
            }
        }
    }
    if (fitted.size) {
        // The area's cap wins over min_requested_side, so an area narrower than 100 gives a
        // narrower window.
        fitted.size->width = std::min(fitted.size->width, target->width);
        fitted.size->height = std::min(fitted.size->height, target->height);
    }
    if (fitted.position) {
        // The size is read after the cap above, so the position fits the window as it will be.
        const double width = fitted.size ? fitted.size->width : min_requested_side;
        const double height = fitted.size ? fitted.size->height : min_requested_side;
        fitted.position->x = clamp_into(fitted.position->x, width, target->x, target->width);
        fitted.position->y = clamp_into(fitted.position->y, height, target->y, target->height);
    }
    return fitted;
}

std::vector<LogicalRect> logical_areas(std::span<const Monitor> monitors) {
    std::vector<LogicalRect> areas;
    areas.reserve(monitors.size());
    for (const Monitor& monitor : monitors) {
        // A non-finite or non-positive scale counts as 1. A monitor at 3840,0 sized 2560x1440 at
        // scale 2 gives 1920,0,1280x720.
        const double scale = positive_finite(monitor.scale_factor) ? monitor.scale_factor : 1.0;
        areas.push_back({monitor.position.x / scale, monitor.position.y / scale,
                         monitor.size.width / scale, monitor.size.height / scale});
    }
    return areas;
}

}  // namespace quillaret::platform
