// Whether a saved position still lies on a connected monitor.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support.hpp"

namespace quillaret::shell {
namespace {

constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return {"m", {x, y}, {width, height}, 1.0};
}

struct VisibilityRow {
    const char* name;
    PersistedWindowState saved;
    std::vector<platform::Monitor> monitors;
    bool visible;
};

class MonitorTest : public ::testing::TestWithParam<VisibilityRow> {};

TEST_P(MonitorTest, Corners) {
    const auto& row = GetParam();
    EXPECT_EQ(is_position_visible(row.saved, row.monitors), row.visible);
}

const std::vector<platform::Monitor> one_screen = {monitor(0, 0, 1920, 1080)};

INSTANTIATE_TEST_SUITE_P(
    WindowState, MonitorTest,
    ::testing::Values(
        VisibilityRow{"Inside", {100, 80, 1600, 1000, false}, one_screen, true},
        VisibilityRow{"OnlyTopLeftCornerOn", {1900, 1000, 1600, 1000, false}, one_screen, true},
        // x + width equals the monitor's left edge: the right corners are on it.
        VisibilityRow{"TouchesWithRightEdge", {-1600, 100, 1600, 1000, false}, one_screen, true},
        // y + height equals the monitor's top edge: the bottom corners are on it.
        VisibilityRow{"TouchesWithBottomEdge", {100, -1000, 1600, 1000, false}, one_screen, true},
        VisibilityRow{"OnePixelLeftOfIt", {-1601, 100, 1600, 1000, false}, one_screen, false},
        VisibilityRow{"OnePixelAboveIt", {100, -1001, 1600, 1000, false}, one_screen, false},
        // The monitor's own right and bottom edges are not on it.
        VisibilityRow{"AtTheMonitorsRightEdge", {1920, 100, 800, 600, false}, one_screen, false},
        VisibilityRow{"AtTheMonitorsBottomEdge", {100, 1080, 800, 600, false}, one_screen, false},
        // Only corners count, not overlap.
        VisibilityRow{"AroundTheWholeMonitor", {-100, -100, 3000, 3000, false}, one_screen, false},
        VisibilityRow{"OnAnUnpluggedMonitor", {2000, 100, 1600, 1000, false}, one_screen, false},
        VisibilityRow{"OnTheSecondMonitor", {2000, 100, 1600, 1000, false},
                      {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)}, true},
        VisibilityRow{"LeftOfAMonitorAtNegativeCoordinates", {-3600, 0, 1000, 800, false},
                      {monitor(-2560, 0, 2560, 1440), monitor(0, 0, 1920, 1080)}, false},
        VisibilityRow{"NoMonitors", {100, 80, 1600, 1000, false}, {}, false},
        // Without saturation max32 - 10 + 1000 would wrap to min32 + 989, onto this monitor.
        VisibilityRow{"RightSumDoesNotWrap", {max32 - 10, 0, 1000, 1000, false},
                      {monitor(min32, 0, 2000, 2000)}, false},
        VisibilityRow{"BottomSumDoesNotWrap", {0, max32 - 10, 1000, 1000, false},
                      {monitor(0, min32, 2000, 2000)}, false},
        // A width beyond the signed range reads as negative (4294967294 as -2); min32 - 2 must
        // stop at min32 rather than wrap to max32 - 1, onto this monitor.
        VisibilityRow{"NegativeSumDoesNotWrap", {min32, 0, 4294967294u, 600, false},
                      {monitor(max32 - 5, 0, 5, 1080)}, false},
        // A monitor near the limit covers up to the limit instead of nothing.
        VisibilityRow{"MonitorEdgeSaturates", {max32 - 60, max32 - 60, 10, 10, false},
                      {monitor(max32 - 100, max32 - 100, 1920, 1080)}, true}),
    testing::RowName{});

}  // namespace
}  // namespace quillaret::shell
