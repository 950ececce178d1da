#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_fit.hpp"

namespace quillaret::platform {
namespace {

TEST(WindowFit, RequestsLandOnTheScreenTheyAimAt) {
    // Two screens side by side; the right one is taller, starts higher and scales by 2.
    const std::vector<Monitor> monitors = {
        {"left", {0, 0}, {1920, 1080}, 1.0},
        {"right", {1920, -400}, {5120, 2880}, 2.0},
    };
    const std::vector<LogicalRect> areas = logical_areas(monitors);
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[1].x, 960);
    EXPECT_EQ(areas[1].y, -200);
    EXPECT_EQ(areas[1].width, 2560);
    EXPECT_EQ(areas[1].height, 1440);

    struct Case {
        std::string name;
        LogicalPosition position;
        LogicalSize size;
        LogicalPosition placed;
        LogicalSize sized;
    };
    const std::vector<Case> cases = {
        // Left screen in logical units: 0..1920 x 0..1080; right: 960.. is past it, so the
        // logical areas overlap where 960 <= x < 1920 and the first holding the point wins.
        {"inside the left screen", {100, 100}, {800, 600}, {100, 100}, {800, 600}},
        {"above the right screen's top", {3000, -900}, {800, 600}, {2720, -200}, {800, 600}},
        {"far right, too wide for any screen", {99999, 500}, {9000, 600}, {960, 500}, {2560, 600}},
        {"far left, below everything", {-99999, 99999}, {300, 200}, {0, 880}, {300, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FittedGeometry fitted = fit_requested_geometry(c.position, c.size, areas);
        ASSERT_TRUE(fitted.position && fitted.size);
        EXPECT_EQ(fitted.position->x, c.placed.x);
        EXPECT_EQ(fitted.position->y, c.placed.y);
        EXPECT_EQ(fitted.size->width, c.sized.width);
        EXPECT_EQ(fitted.size->height, c.sized.height);
    }
}

TEST(WindowFit, WithoutUsableScreensOnlyTheNumbersAreChecked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<LogicalRect> broken = {{0, 0, 0, 0}, {nan, 0, 100, 100}, {0, 0, -5, 100}};
    for (const auto& areas : {std::vector<LogicalRect>{}, broken}) {
        FittedGeometry fitted = fit_requested_geometry(LogicalPosition{-1e9, 5}, LogicalSize{1e9, 50}, areas);
        ASSERT_TRUE(fitted.position && fitted.size);
        EXPECT_EQ(fitted.position->x, -32767);
        EXPECT_EQ(fitted.position->y, 5);
        EXPECT_EQ(fitted.size->width, 32767);
        EXPECT_EQ(fitted.size->height, 100);
        fitted = fit_requested_geometry(LogicalPosition{nan, 5}, LogicalSize{50, -1}, areas);
        EXPECT_FALSE(fitted.position);
        EXPECT_FALSE(fitted.size);
    }
}

}  // namespace
}  // namespace quillaret::platform
