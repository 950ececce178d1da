// Window events of window `main`: the held geometry follows resizes and moves, in memory only.
#include <gtest/gtest.h>

#include "support.hpp"

namespace quillaret::shell {
namespace {

namespace fs = std::filesystem;

using platform::PhysicalPosition;
using platform::PhysicalSize;
using testing::WindowStateFixture;

// Held geometry distinct from the live window's 300, 250, so each row shows whether the event
// changed it.
constexpr PersistedWindowState normal{200, 150, 1600, 1000, false};

// One event case: held is the geometry beforehand, the flags and failing queries set up the live
// window, event is delivered to main, and expected is the held value afterwards, nullopt when
// nothing should be held.
struct EventRow {
    const char* name;
    std::optional<PersistedWindowState> held;
    bool maximized;
    bool minimized;
    std::vector<std::string> failing;
    platform::WindowEvent event;
    std::optional<PersistedWindowState> expected;
};

class EventTest : public WindowStateFixture, public ::testing::WithParamInterface<EventRow> {};

TEST_P(EventTest, UpdatesMemoryOnly) {
    const auto& row = GetParam();
    auto& window = create_main();
    window.outer_position = {300, 250};
    window.maximized = row.maximized;
    window.minimized = row.minimized;
    hold(row.held);
    for (const auto& op : row.failing) h.backend->fail(op);

    h.backend->window_event("main", row.event);

    EXPECT_EQ(held(), row.expected);
    // No row may create the configuration folder, since events change memory only.
    EXPECT_FALSE(fs::exists(root / "config")) << "events never write";
}

// Copies g with only the maximised flag changed, for rows that differ from normal in that flag
// alone.
PersistedWindowState with(PersistedWindowState g, bool maximized) {
    g.maximized = maximized;
    return g;
}

// A resize of a window that is not maximised clears a held true flag even when the size is kept;
// with nothing held a resize starts at 0, 0 and takes the size even below 400 by 300, whereas a
// move is dropped; moves while maximised or minimised, and scale, focus and destroy events, leave
// the held value alone.
INSTANTIATE_TEST_SUITE_P(
    WindowState, EventTest,
    ::testing::Values(
        // A resize takes the restorable size; the position stays.
        EventRow{"Resize", normal, false, false, {}, platform::WindowResized{{1500, 900}},
                 PersistedWindowState{200, 150, 1500, 900, false}},
        EventRow{"ResizeWhileMaximized", normal, true, false, {},
                 platform::WindowResized{{1920, 1043}}, with(normal, true)},
        EventRow{"ResizeWhileMinimized", with(normal, true), false, true, {},
                 platform::WindowResized{{1500, 900}}, normal},
        EventRow{"ResizeTo300By200KeepsTheSize", with(normal, true), false, false, {},
                 platform::WindowResized{{300, 200}}, normal},
        EventRow{"ResizeFirstGeometry", std::nullopt, false, false, {},
                 platform::WindowResized{{1500, 900}}, PersistedWindowState{0, 0, 1500, 900, false}},
        EventRow{"ResizeFirstGeometryEvenWhenSmall", std::nullopt, false, false, {},
                 platform::WindowResized{{300, 200}}, PersistedWindowState{0, 0, 300, 200, false}},
        EventRow{"ResizeFirstGeometryMaximized", std::nullopt, true, false, {},
                 platform::WindowResized{{1920, 1043}}, PersistedWindowState{0, 0, 1920, 1043, true}},
        EventRow{"ResizeMaximizedQueryFails", normal, true, false, {"is_maximized"},
                 platform::WindowResized{{1500, 900}}, PersistedWindowState{200, 150, 1500, 900, false}},
        EventRow{"ResizeSizeQueryFails", normal, false, false, {"outer_size"},
                 platform::WindowResized{{1500, 900}}, normal},
        EventRow{"Move", normal, false, false, {}, platform::WindowMoved{{-1920, -8}},
                 PersistedWindowState{-1920, -8, 1600, 1000, false}},
        EventRow{"MoveWhileMaximized", normal, true, false, {}, platform::WindowMoved{{0, 0}}, normal},
        EventRow{"MoveWhileMinimized", normal, false, true, {}, platform::WindowMoved{{-32000, -32000}},
                 normal},
        EventRow{"MoveBeforeAnyGeometryIsDropped", std::nullopt, false, false, {},
                 platform::WindowMoved{{10, 20}}, std::nullopt},
        EventRow{"MoveMaximizedQueryFails", normal, true, false, {"is_maximized"},
                 platform::WindowMoved{{10, 20}}, PersistedWindowState{10, 20, 1600, 1000, false}},
        EventRow{"MoveMinimizedQueryFails", normal, false, true, {"is_minimized"},
                 platform::WindowMoved{{10, 20}}, PersistedWindowState{10, 20, 1600, 1000, false}},
        EventRow{"ScaleChange", normal, false, false, {},
                 platform::WindowScaleFactorChanged{2.0, {3000, 1800}}, normal},
        EventRow{"ScaleChangeFirst", std::nullopt, false, false, {},
                 platform::WindowScaleFactorChanged{2.0, {3000, 1800}}, std::nullopt},
        EventRow{"Focus", normal, false, false, {}, platform::WindowFocused{true}, normal},
        EventRow{"Destroyed", std::nullopt, false, false, {}, platform::WindowDestroyed{},
                 std::nullopt}),
    testing::RowName{});

using WindowStateEvents = WindowStateFixture;

// At scale 1.25 a 2000 by 1250 resize lays the views out in logical units: the title bar is 2000 /
// 1.25 = 1600 wide and the content 1250 / 1.25 - 40 = 960 high, the content starting 40 down.
TEST_F(WindowStateEvents, SizeChangesReLayTheWebViews) {
    auto& window = create_main();
    window.scale = 1.25;
    h.backend->window_event("main", platform::WindowResized{{2000, 1250}});
    EXPECT_EQ(h.backend->webviews.at("titlebar").size.width, 1600);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 960);

    h.backend->fail("scale_factor");  // counts as 1.0
    h.backend->window_event("main", platform::WindowResized{{1500, 900}});
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1500);
    // With the scale read as 1.0, the content is 1500 wide and 900 - 40 = 860 high.
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 860);

    // Delivered while the scale query still fails, the scale change leaves the layout as it was,
    // with the content still 40 down.
    h.backend->window_event("main", platform::WindowScaleFactorChanged{2.0, {3000, 1800}});
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1500);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 860);
    EXPECT_EQ(h.backend->webviews.at("content").position.y, 40);
}

TEST_F(WindowStateEvents, WhileRestoringOnlyTheWebViewsFollow) {
    auto& window = create_main();
    hold(normal);
    // While restoring, resizes still re-lay the views, but moves and a close request neither
    // change the held value nor write.
    store().restoring = true;
    window.outer_position = {300, 250};

    h.backend->window_event("main", platform::WindowResized{{1500, 900}});
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1500);
    h.backend->window_event("main", platform::WindowMoved{{10, 20}});
    h.backend->window_event("main", platform::WindowCloseRequested{});

    EXPECT_EQ(held(), normal);
    EXPECT_FALSE(fs::exists(root / "config"));
}

TEST_F(WindowStateEvents, CloseRequestCapturesAndTheCloseGoesAhead) {
    auto& window = create_main();
    hold(normal);
    window.outer_position = {300, 250};
    window.inner_size = {1700, 1100};
    // A close request captures and flushes the live geometry, yet the window is still there
    // afterwards.
    h.backend->window_event("main", platform::WindowCloseRequested{});
    EXPECT_EQ(file_text(), testing::serialized({300, 250, 1700, 1100, false}));
    EXPECT_TRUE(h.backend->has_window("main")) << "nothing prevents or performs the close here";
}

// The user resizes, moves and maximises, then closes the window; the application then exits.
TEST_F(WindowStateEvents, AQuitSavesTheLastNormalGeometryAndTheMaximisedFlag) {
    // Every run event goes to handle_run_event, so the quit path runs as in the real loop.
    h.backend->run(h.app, [](platform::App& app, platform::RunEvent event) {
        handle_run_event(app, event);
    });
    // Setup creates window main, which main() then returns.
    run_setup();
    auto& window = main();
    h.backend->window_event("main", platform::WindowResized{{1500, 900}});
    h.backend->window_event("main", platform::WindowMoved{{-1900, 40}});
    // From here the window is maximised, so the move to -1920, 0 and the 1920 by 1043 resize leave
    // the held normal geometry of -1900, 40, 1500 by 900 alone and only set the flag.
    window.maximized = true;
    h.backend->window_event("main", platform::WindowMoved{{-1920, 0}});
    h.backend->window_event("main", platform::WindowResized{{1920, 1043}});

    // Closing removes the window, and the resulting run events write the file.
    h.backend->close_window(h.app, "main");

    EXPECT_FALSE(h.backend->has_window("main"));
    EXPECT_EQ(file_text(), testing::serialized({-1900, 40, 1500, 900, true}));
}

}  // namespace
}  // namespace quillaret::shell
