// The setup step with and without a saved geometry file, on the headless backend.
#include <gtest/gtest.h>

#include "support.hpp"

namespace quillaret::shell {
namespace {

namespace fs = std::filesystem;

using platform::PhysicalSize;
using testing::serialized;
using testing::WindowStateFixture;

// The headless window as created: inner 1280 by 840 at outer (100, 50), 37-pixel strip.
constexpr PersistedWindowState first_start{100, 50, 1280, 840, false};

// The exact text of a saved file; later checks compare the file byte for byte against it to show
// that setup left an accepted file as it was.
const std::string saved_1600 =
    R"({"x":100,"y":80,"width":1600,"height":1000,"maximized":false})";

using WindowStateRestore = WindowStateFixture;

// With no file at the path, setup holds and writes the geometry of the window as created;
// call_index returns -1 when a call was never recorded, so the last two checks show that no size
// or maximise was applied.
TEST_F(WindowStateRestore, FirstStartWritesTheLiveGeometry) {
    run_setup();
    EXPECT_EQ(file_text(), serialized(first_start));
    EXPECT_EQ(held(), first_start);
    EXPECT_FALSE(store().restoring);
    EXPECT_EQ(call_index("set_inner_size main 1280x840"), -1) << "the created size stands";
    EXPECT_EQ(call_index("maximize_window main"), -1);
}

TEST_F(WindowStateRestore, SavedSizeAndPositionOnAMonitorAreApplied) {
    write_file(saved_1600);
    run_setup();
    // The index checks fix the order: the size comes after the window is created, and the position
    // comes before the titlebar web view is added.
    const long size = call_index("set_inner_size main 1600x1000");
    const long position = call_index("set_outer_position main 100,80");
    ASSERT_NE(size, -1);
    ASSERT_NE(position, -1);
    EXPECT_LT(call_index("create_window main"), size);
    EXPECT_LT(position, call_index("add_webview main titlebar"));
    // The content view is 40 pixels shorter than the inner height in every case here: 1000 gives
    // 960, 1043 gives 1003, and 840 gives 800.
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1600) << "laid out for the saved size";
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 960);
    EXPECT_EQ(held(), (PersistedWindowState{100, 80, 1600, 1000, false}));
    EXPECT_EQ(file_text(), saved_1600) << "an accepted file is not rewritten at start";
    EXPECT_FALSE(store().restoring);
}

// The failing list names backend operations that fail before setup runs; the two flags say whether
// any size call or any position call was recorded.
struct PlacementRow {
    const char* name;
    std::string file;
    std::vector<std::string> failing;
    bool size_applied;
    bool position_applied;
};

class PlacementTest : public WindowStateFixture,
                      public ::testing::WithParamInterface<PlacementRow> {};

TEST_P(PlacementTest, Setup) {
    const auto& row = GetParam();
    // The left monitor covers x from -2560 to 0 and y from 0 to 1440, and the right one covers 0
    // to 1920 by 0 to 1080.
    h.backend->monitors = {{"left", {-2560, 0}, {2560, 1440}, 1.0},
                           {"right", {0, 0}, {1920, 1080}, 1.0}};
    for (const auto& op : row.failing) h.backend->fail(op);
    write_file(row.file);
    run_setup();

    const auto calls = h.backend->calls();
    // The match is on the prefix only, so a call with any size or position counts as applied.
    const auto applied = [&](const char* prefix) {
        return std::ranges::any_of(calls, [&](const std::string& c) { return c.starts_with(prefix); });
    };
    EXPECT_EQ(applied("set_inner_size main "), row.size_applied);
    EXPECT_EQ(applied("set_outer_position main "), row.position_applied);
}

// The default size of 1600 by 1000 keeps every row above the 400 by 300 minimum.
std::string saved_at(int x, int y, unsigned width = 1600, unsigned height = 1000) {
    return serialized({x, y, width, height, false});
}

// At x 2000 all four corners lie past 1920, and at y 1440 they sit on the left monitor's bottom
// edge, which it does not include; in both cases the size is still applied, but the position is
// not. At y -1000 the bottom corners land on y 0 and count. A width of 399, a height of 299 or
// trailing text refuses the whole file.
INSTANTIATE_TEST_SUITE_P(
    WindowState, PlacementTest,
    ::testing::Values(
        PlacementRow{"OnTheRightMonitor", saved_at(100, 80), {}, true, true},
        PlacementRow{"OnTheLeftMonitor", saved_at(-2000, 80), {}, true, true},
        PlacementRow{"OnNoMonitor", saved_at(2000, 80), {}, true, false},
        PlacementRow{"BelowAllMonitors", saved_at(100, 1440), {}, true, false},
        PlacementRow{"TouchingWithTheBottomEdge", saved_at(100, -1000), {}, true, true},
        PlacementRow{"MonitorsUnknown", saved_at(100, 80), {"available_monitors"}, true, false},
        PlacementRow{"SizeRefusedPositionStillApplied", saved_at(100, 80), {"set_inner_size"},
                     false, true},
        PlacementRow{"Smallest", saved_at(100, 80, 400, 300), {}, true, true},
        PlacementRow{"TooNarrow", saved_at(100, 80, 399, 1000), {}, false, false},
        PlacementRow{"TooLow", saved_at(100, 80, 1600, 299), {}, false, false},
        PlacementRow{"NotAcceptable", saved_at(100, 80) + "x", {}, false, false}),
    testing::RowName{});

// The normal geometry is applied before the window is shown and the maximise comes after, then the
// content is laid out again for the maximised inner size of 1920 by 1043.
TEST_F(WindowStateRestore, SavedMaximisedIsMaximisedAfterShowingAndReLaid) {
    write_file(serialized({100, 80, 1600, 1000, true}));
    h.backend->maximized_inner_size = PhysicalSize{1920, 1043};
    run_setup();

    const long shown = call_index("show_window main");
    const long maximised = call_index("maximize_window main");
    ASSERT_NE(maximised, -1);
    EXPECT_LT(shown, maximised);
    EXPECT_LT(call_index("set_outer_position main 100,80"), shown) << "normal geometry first";
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1920);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 1003);
    EXPECT_EQ(held(), (PersistedWindowState{100, 80, 1600, 1000, true}));
    EXPECT_FALSE(store().restoring);
}

TEST_F(WindowStateRestore, MaximisedWithoutAnInnerSizeIsNotReLaid) {
    write_file(serialized({100, 80, 1600, 1000, true}));
    h.backend->maximized_inner_size = PhysicalSize{1920, 1043};
    // With the inner size query failing, the content keeps the layout of the created window
    // instead of the saved 1600 by 1000.
    h.backend->fail("inner_size");
    run_setup();
    EXPECT_NE(call_index("maximize_window main"), -1);
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1280) << "the fall-back layout stays";
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 800);
}

TEST_F(WindowStateRestore, AFailedMaximiseIsIgnored) {
    write_file(serialized({100, 80, 1600, 1000, true}));
    // Setup still succeeds because run_setup asserts it, the window is shown, and restoring ends.
    h.backend->fail("maximize_window");
    run_setup();
    EXPECT_TRUE(main().visible);
    EXPECT_FALSE(store().restoring);
}

// A width of 399 drops the whole file, including its maximised flag, and the file is replaced by
// the first-start geometry.
TEST_F(WindowStateRestore, TooSmallFileIsIgnoredWholeAndRewritten) {
    write_file(serialized({10, 10, 399, 1000, true}));
    run_setup();
    EXPECT_EQ(call_index("maximize_window main"), -1) << "the maximised flag goes with the rest";
    EXPECT_EQ(file_text(), serialized(first_start));
}

TEST_F(WindowStateRestore, RefusedFilesAreReplacedAtOnce) {
    // Each text, whether trailing garbage, a JSON array or an empty file, gets a fresh app, so no
    // held geometry carries over; release drops that app's handles before the next round.
    for (const std::string& text : {saved_1600 + "x", std::string("[1,2,3]"), std::string()}) {
        write_file(text);
        testing::HeadlessApp fresh;
        fresh.backend->config_dir = folder;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(setup_application(fresh.app));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(file_text(), serialized(first_start)) << text;
        testing::release(fresh);
    }
}

TEST_F(WindowStateRestore, UnreadableFileCountsAsAbsent) {
    // A folder at the file's path can be neither read nor replaced, so it must still be a folder
    // after setup.
    fs::create_directories(file());  // a folder by the file's name cannot be read, nor replaced
    run_setup();
    EXPECT_EQ(held(), first_start);
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(WindowStateRestore, WithoutAConfigurationFolderNothingIsReadOrWritten) {
    // With no configuration folder, not even the folder is created, so root stays empty.
    h.backend->config_dir.clear();
    run_setup();
    EXPECT_EQ(held(), first_start);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(WindowStateRestore, ABrokenLockStillLetsTheReadGeometryBeApplied) {
    write_file(saved_1600);
    {
        auto current = store().current.lock();
        current.mark_broken();
    }
    run_setup();
    EXPECT_NE(call_index("set_inner_size main 1600x1000"), -1);
    EXPECT_NE(call_index("set_outer_position main 100,80"), -1);
    EXPECT_TRUE(lock_broken());
}

TEST_F(WindowStateRestore, RestoringSpansTheWindowsRestoration) {
    // While restoring is set, a capture writes nothing. finish_restoring with a geometry that was
    // read writes nothing either, and only finish_restoring with no geometry writes the held one.
    begin_restoring(h.app, first_start);
    EXPECT_TRUE(store().restoring);
    EXPECT_EQ(held(), first_start);
    // Nothing captured while set.
    create_main();
    capture_and_flush_main_window_state(h.app);
    EXPECT_FALSE(file_text());
    finish_restoring(h.app, first_start);
    EXPECT_FALSE(store().restoring);
    EXPECT_FALSE(file_text()) << "a geometry was read: no write at the end of setup";
    finish_restoring(h.app, std::nullopt);
    EXPECT_EQ(file_text(), serialized(first_start));
}

// Two starts: what one run leaves is what the next applies.
TEST_F(WindowStateRestore, TheNextStartOpensWhereTheLastRunLeftOff) {
    {
        testing::HeadlessApp first;
        first.backend->config_dir = folder;
        // Registering the run-event handler is what makes closing the window capture and write its
        // geometry.
        first.backend->run(first.app, [](platform::App& app, platform::RunEvent event) {
            handle_run_event(app, event);
        });
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(setup_application(first.app));
        ::testing::internal::GetCapturedStdout();
        first.backend->window_event("main", platform::WindowResized{{1500, 900}});
        first.backend->window_event("main", platform::WindowMoved{{300, 200}});
        // The maximised flag is set on the backend's window directly, with no event, so the
        // capture at close must read it from the window.
        first.backend->windows.at("main").maximized = true;
        first.backend->close_window(first.app, "main");
    }
    // The fixture's own app reads the same folder, so it must apply the size, position and
    // maximise left by the first run.
    run_setup();
    EXPECT_NE(call_index("set_inner_size main 1500x900"), -1);
    EXPECT_NE(call_index("set_outer_position main 300,200"), -1);
    EXPECT_NE(call_index("maximize_window main"), -1);
}

}  // namespace
}  // namespace quillaret::shell
