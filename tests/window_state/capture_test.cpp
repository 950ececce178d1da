// Captures of window `main` into the held geometry and the file, on the headless backend.
#include <gtest/gtest.h>

#include "support.hpp"

namespace quillaret::shell {
namespace {

namespace fs = std::filesystem;

using platform::PhysicalPosition;
using platform::PhysicalSize;
using testing::serialized;
using testing::WindowStateFixture;

// Held geometry that differs in every field from the live window the parameterised test builds, so
// each expected row shows which fields a capture replaced and which it kept.
constexpr PersistedWindowState normal{200, 150, 1600, 1000, false};

// One capture case: held is the geometry in memory beforehand (nullopt for none), maximized and
// minimized set the live window's flags, failing names backend queries made to fail, inner sets
// the live inner size, and expected must match both memory and the file afterwards.
struct CaptureRow {
    const char* name;
    std::optional<PersistedWindowState> held;
    bool maximized;
    bool minimized;
    std::vector<std::string> failing;  // queries that fail
    PhysicalSize inner;                // the live window's inner size
    PersistedWindowState expected;
};

class CaptureTest : public WindowStateFixture, public ::testing::WithParamInterface<CaptureRow> {};

// The live window: outer frame at (300, 250), a 37-pixel title-bar strip, so its restorable
// size is its inner size.
TEST_P(CaptureTest, Window) {
    const auto& row = GetParam();
    auto& window = create_main();
    window.outer_position = {300, 250};
    window.inner_size = row.inner;
    window.maximized = row.maximized;
    window.minimized = row.minimized;
    hold(row.held);
    for (const auto& op : row.failing) h.backend->fail(op);

    // One call both updates the held geometry and writes it; with nothing held and the window
    // maximised or unreadable, the rows expect 0, 0, 1280 by 840 rather than anything read from
    // the live window.
    capture_and_flush_main_window_state(h.app);

    EXPECT_EQ(held(), row.expected);
    // The file must hold exactly the serialised form of the same value, so memory and disk agree
    // after every capture.
    EXPECT_EQ(file_text(), serialized(row.expected));
}

// Worked cases: a 399-wide or 299-high inner size fails the 400 by 300 threshold, so the position
// 300, 250 is taken but the held 1600 by 1000 stays; a maximised window keeps the held normal
// geometry and only sets the flag, while minimised alone leaves the flag false.
INSTANTIATE_TEST_SUITE_P(
    WindowState, CaptureTest,
    ::testing::Values(
        CaptureRow{"Normal", normal, false, false, {}, {1700, 1100}, {300, 250, 1700, 1100, false}},
        CaptureRow{"NothingHeld", std::nullopt, false, false, {}, {1700, 1100},
                   {300, 250, 1700, 1100, false}},
        CaptureRow{"NothingHeldMaximized", std::nullopt, true, false, {}, {1700, 1100},
                   {0, 0, 1280, 840, true}},
        CaptureRow{"NothingHeldAndQueriesFail", std::nullopt, false, false, {"outer_position"},
                   {1700, 1100}, {0, 0, 1280, 840, false}},
        // Maximised or minimised: the normal geometry is kept for the next start.
        CaptureRow{"Maximized", normal, true, false, {}, {1920, 1043}, {200, 150, 1600, 1000, true}},
        CaptureRow{"Minimized", normal, false, true, {}, {1700, 1100}, {200, 150, 1600, 1000, false}},
        CaptureRow{"MinimizedWhileMaximized", normal, true, true, {}, {1920, 1043},
                   {200, 150, 1600, 1000, true}},
        // A failed state query counts as false.
        CaptureRow{"MaximizedQueryFails", normal, true, false, {"is_maximized"}, {1700, 1100},
                   {300, 250, 1700, 1100, false}},
        CaptureRow{"MinimizedQueryFails", normal, false, true, {"is_minimized"}, {1700, 1100},
                   {300, 250, 1700, 1100, false}},
        // The position query is also one of the size's queries.
        CaptureRow{"PositionQueryFails", normal, false, false, {"outer_position"}, {1700, 1100},
                   normal},
        CaptureRow{"OuterSizeQueryFails", normal, false, false, {"outer_size"}, {1700, 1100},
                   {300, 250, 1600, 1000, false}},
        CaptureRow{"InnerPositionQueryFails", normal, false, false, {"inner_position"},
                   {1700, 1100}, {300, 250, 1600, 1000, false}},
        CaptureRow{"TooNarrowKeepsSize", normal, false, false, {}, {399, 1100},
                   {300, 250, 1600, 1000, false}},
        CaptureRow{"TooLowKeepsSize", normal, false, false, {}, {1700, 299},
                   {300, 250, 1600, 1000, false}},
        CaptureRow{"SmallestSizeKept", normal, false, false, {}, {400, 300},
                   {300, 250, 400, 300, false}}),
    testing::RowName{});

using WindowStateCapture = WindowStateFixture;

// With a 4-pixel side frame and the inner area 30 below the outer top, the outer size is 1508 by
// 934; the saved height is 934 minus the 30-pixel strip, 904, while the width stays the full outer
// 1508.
TEST_F(WindowStateCapture, SavesOuterWidthAndOuterHeightLessTheStrip) {
    auto& window = create_main();
    window.inner_size = {1500, 900};
    window.frame_side = 4;
    window.frame_top = 30;  // outer 1508 by 934, inner area 30 below the outer top
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(held(), (PersistedWindowState{100, 50, 1508, 904, false}));
}

// The default frame puts the inner area 37 below the outer top at 100, 50, so an 840-high inner
// area gives an outer height of 877; the strip is the inner top minus the outer top.
TEST_F(WindowStateCapture, RestorableSizeOfOddFrames) {
    auto& window = create_main();
    window.inner_size = {1280, 840};  // outer 1280 by 877
    // Inner area above the outer top: nothing to take off.
    window.reported_inner_position = PhysicalPosition{100, 40};
    // Inner top 40 against outer top 50 is an inset of minus 10, so the full outer height 877
    // comes back.
    EXPECT_EQ(restorable_window_size(h.app, "main"), (PhysicalSize{1280, 877}));
    // A strip taller than the window: height 0, not a wrapped-around number.
    window.reported_inner_position = PhysicalPosition{100, 50 + 5000};
    EXPECT_EQ(restorable_window_size(h.app, "main"), (PhysicalSize{1280, 0}));

    // Saved: the negative inset gives the full outer height; the tall strip keeps the held size.
    window.reported_inner_position = PhysicalPosition{100, 40};
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(held(), (PersistedWindowState{100, 50, 1280, 877, false}));
    window.reported_inner_position = PhysicalPosition{100, 50 + 5000};
    // Height 0 fails the 400 by 300 threshold, so this capture keeps the 877 stored by the
    // previous one and the held value is unchanged.
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(held(), (PersistedWindowState{100, 50, 1280, 877, false}));
}

// No size is reported both when any one of the three frame queries fails and when no window has
// the given label.
TEST_F(WindowStateCapture, RestorableSizeIsNoneWhenAQueryFails) {
    create_main();
    ASSERT_TRUE(restorable_window_size(h.app, "main"));
    for (const char* op : {"outer_size", "inner_position", "outer_position"}) {
        // Failures are cleared first so that each pass makes exactly one query fail.
        h.backend->clear_failures();
        h.backend->fail(op);
        EXPECT_FALSE(restorable_window_size(h.app, "main")) << op;
    }
    EXPECT_FALSE(restorable_window_size(h.app, "nowhere"));
}

TEST_F(WindowStateCapture, WritesAtEveryCaptureLeavingNoOtherFile) {
    create_main();
    capture_and_flush_main_window_state(h.app);
    ASSERT_TRUE(file_text());
    // Deleting the file between captures shows that a capture writes even when the geometry has
    // not changed since the last write.
    fs::remove(file());
    capture_and_flush_main_window_state(h.app);  // nothing changed, written again
    EXPECT_EQ(file_text(), serialized({100, 50, 1280, 840, false}));
    std::vector<fs::path> entries;
    // The folder must contain only the state file afterwards, so no intermediate file used by the
    // write may remain.
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "no temporary or backup files";
}

TEST_F(WindowStateCapture, ReplacesALongerFileWhole) {
    // A 4103-byte file, longer than the new text, checks that the write replaces the whole content
    // and leaves no old tail.
    write_file(std::string(4096, ' ') + "garbage");
    create_main();
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(file_text(), serialized({100, 50, 1280, 840, false}));
}

TEST_F(WindowStateCapture, DoesNothingWhileRestoring) {
    create_main();
    hold(normal);
    // With the restoring flag set, the capture touches neither memory nor disk, so not even the
    // configuration folder is created.
    store().restoring = true;
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(held(), normal);
    EXPECT_FALSE(fs::exists(root / "config")) << "no file and no folder";
}

TEST_F(WindowStateCapture, WindowGoneWritesTheHeldGeometryUnchanged) {
    // No window is created, so nothing is read and the held value is written as is, negative x and
    // maximised flag included.
    hold(PersistedWindowState{-1920, 10, 1600, 1000, true});
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(file_text(), serialized({-1920, 10, 1600, 1000, true}));
}

TEST_F(WindowStateCapture, WindowGoneAndNothingHeldWritesNothing) {
    // With no window and nothing held there is no value to write, so neither the file nor its
    // folder appears.
    capture_and_flush_main_window_state(h.app);
    EXPECT_FALSE(held());
    EXPECT_FALSE(fs::exists(root / "config")) << "no file and no folder";
}

TEST_F(WindowStateCapture, WithoutAConfigurationFolderNothingIsWritten) {
    // An empty configuration directory gives no state path; the capture still updates memory but
    // writes nowhere.
    h.backend->config_dir.clear();
    create_main();
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(held(), (PersistedWindowState{100, 50, 1280, 840, false})) << "memory still updated";
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(window_state_path(h.app));
}

TEST_F(WindowStateCapture, AFailedWriteIsRetriedAtTheNextCapture) {
    // A plain file where the configuration folder should be: neither folder nor file can be made.
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "in the way";
    auto& window = create_main();
    // The write fails here, yet the held geometry is still updated from the window.
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(held(), (PersistedWindowState{100, 50, 1280, 840, false}));

    // Once the blocking file is gone, the next capture creates the folder and writes the newly
    // read position 10, 20.
    fs::remove(folder);
    window.outer_position = {10, 20};
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(file_text(), serialized({10, 20, 1280, 840, false}));
}

TEST_F(WindowStateCapture, UsesTheConfigurationFolder) {
    // The state file sits directly in the configuration folder under a fixed name; if the folder
    // query fails there is no path.
    EXPECT_EQ(window_state_path(h.app), folder / "window-state.json");
    h.backend->fail("app_config_dir");
    EXPECT_FALSE(window_state_path(h.app));
}

// ---- the lock's broken state

TEST_F(WindowStateCapture, AFailureUnderTheLockStopsAllLaterSaving) {
    // A throw from a query made while the lock is held is caught inside the capture, marks the
    // lock broken and leaves no file behind.
    create_main();
    hold(normal);
    h.backend->throw_on("outer_position");  // queried only while the lock is held
    EXPECT_NO_THROW(capture_and_flush_main_window_state(h.app));
    EXPECT_TRUE(lock_broken());
    EXPECT_FALSE(file_text());

    h.backend->clear_failures();
    // Events still re-lay the web views but neither update nor write the geometry.
    EXPECT_NO_THROW(h.backend->window_event("main", platform::WindowResized{{1500, 900}}));
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1500);
    EXPECT_NO_THROW(h.backend->window_event("main", platform::WindowMoved{{5, 5}}));
    capture_and_flush_main_window_state(h.app);
    EXPECT_FALSE(file_text());
    // Removing the window checks that the path writing the held geometry unchanged is shut off as
    // well.
    h.backend->windows.erase("main");
    capture_and_flush_main_window_state(h.app);
    EXPECT_FALSE(file_text()) << "nor with the window gone";
}

TEST_F(WindowStateCapture, AFailureInAResizeUnderTheLockBreaksIt) {
    create_main();
    hold(normal);
    // The resize handler reads the outer size under the lock, so a throw there also breaks the
    // lock and later captures write nothing.
    h.backend->throw_on("outer_size");
    EXPECT_NO_THROW(h.backend->window_event("main", platform::WindowResized{{1500, 900}}));
    EXPECT_TRUE(lock_broken());
    h.backend->clear_failures();
    capture_and_flush_main_window_state(h.app);
    EXPECT_FALSE(file_text());
}

TEST_F(WindowStateCapture, AFailureBeforeTheLockLeavesItWhole) {
    create_main();
    // is_maximized is read before the lock is taken, so its throw stops that capture and is
    // swallowed by the move event, while the lock stays whole.
    h.backend->throw_on("is_maximized");
    EXPECT_NO_THROW(capture_and_flush_main_window_state(h.app));
    EXPECT_NO_THROW(h.backend->window_event("main", platform::WindowMoved{{5, 5}}));
    EXPECT_FALSE(lock_broken());
    EXPECT_FALSE(file_text());
    h.backend->clear_failures();
    // With failures cleared, saving works again and the written position is the move's 5, 5.
    capture_and_flush_main_window_state(h.app);
    EXPECT_EQ(file_text(), serialized({5, 5, 1280, 840, false}));
}

}  // namespace
}  // namespace quillaret::shell
