// Where a window that a page asked for goes. A page chooses the position and size of the windows
// it opens (window.open features), and a hostile or broken one asks for negative, not-a-number
// or huge values; the window must still come up on a screen, at a size a user can work with.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/platform.hpp"

namespace quillaret::platform {

// A screen area in logical units.
struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct FittedGeometry {
    std::optional<LogicalPosition> position;  // none: the platform places the window
    std::optional<LogicalSize> size;          // none: the platform's default size
};

// Neither side of a fitted window is smaller than this (as browsers do for window.open).
inline constexpr double min_requested_side = 100;

// Fits a requested position and size onto the screen areas. A size with a side that is not a
// positive finite number is dropped; one that is kept is held between min_requested_side and the
// target area. A position with a coordinate that is not finite is dropped; one that is kept is
// moved into the area that holds it (or the nearest one), far enough that the whole window (or,
// for an unknown size, a min_requested_side square) lies on that area. Without any area, finite
// values are only held to the range a window system can represent.
FittedGeometry fit_requested_geometry(std::optional<LogicalPosition> position,
                                      std::optional<LogicalSize> size,
                                      std::span<const LogicalRect> areas);

// The monitors' rectangles in logical units (each divided by its own scale factor).
std::vector<LogicalRect> logical_areas(std::span<const Monitor> monitors);

}  // namespace quillaret::platform
