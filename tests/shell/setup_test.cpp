/*
 * Exercises the desktop shell's startup against a headless backend that records each successful
 * platform call as a string such as "create_window main". SetupTest clears both environment
 * variables and builds a fresh HeadlessApp per test. The SetupTest cases drive setup_application
 * and check call order, window and web view settings, first layout and how each fatal step stops
 * setup. Parameter tables cover choose_content_url's choice and log text, and
 * sync_child_webview_bounds's clamping. The last tests cover focusing, re-layout on window events,
 * and the build configuration run_with hands to the backend before the event loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/run.hpp"
#include "shell/shell.hpp"
#include "support/deployment_values.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {
namespace {

using platform::headless::HeadlessBackend;
using testing::HeadlessApp;
using testing::ScopedEnv;

// Every test starts from the same environment: no override, no test page.
class SetupTest : public ::testing::Test {
protected:
    // A nullopt value keeps the variable absent for the fixture's lifetime, so no test inherits an
    // override from the shell that runs it.
    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    // Declared after both guards, so the app is constructed after the environment is cleared and
    // destroyed before it is restored.
    HeadlessApp h;
};

TEST_F(SetupTest, BuildsTheMainWindowInOrder) {
    ASSERT_TRUE(setup_application(h.app));

    // The menu bar comes before the window, both web views before the event handler, and
    // show_window only after all of them; on_open_urls is registered last.
    const std::vector<std::string> expected = {
        "set_menu_bar",
        "create_window main",
        "add_webview main titlebar",
        "add_webview main content",
        "set_window_event_handler main",
        "show_window main",
        "on_open_urls",
    };
    EXPECT_EQ(h.backend->calls(), expected);

    const auto& window = h.backend->windows.at("main");
    EXPECT_EQ(window.config.title, "quillaret \u2014 Zeiterfassung f\u00fcr Teams");
    // The config flag records how the window was created, while window.visible reflects the later
    // show_window call.
    EXPECT_FALSE(window.config.visible) << "created hidden, shown once both web views are in";
    EXPECT_TRUE(window.visible);
    ASSERT_TRUE(window.config.inner_size && window.config.min_inner_size);
    EXPECT_EQ(window.config.inner_size->width, 1280);
    EXPECT_EQ(window.config.inner_size->height, 840);
    EXPECT_EQ(window.config.min_inner_size->width, 920);
    EXPECT_EQ(window.config.min_inner_size->height, 640);

    const auto& titlebar = h.backend->webviews.at("titlebar");
    EXPECT_EQ(titlebar.current_url, "app://localhost/titlebar.html");
    EXPECT_FALSE(titlebar.config.initialization_script) << "the title bar gets no page script";
    EXPECT_FALSE(titlebar.config.on_navigation || titlebar.config.on_new_window ||
                 titlebar.config.on_download);
    // Title bar takes the full 1280 width and a fixed 40 px strip at the top.
    EXPECT_EQ(titlebar.size.width, 1280);
    EXPECT_EQ(titlebar.size.height, 40);

    const auto& content = h.backend->webviews.at("content");
    EXPECT_EQ(content.current_url, testing::deployed::app_home());
    ASSERT_TRUE(content.config.initialization_script);
    EXPECT_EQ(*content.config.initialization_script, content_page_script());
    // Content starts under the title bar, so its height is 840 - 40 = 800.
    EXPECT_EQ(content.position.y, 40);
    EXPECT_EQ(content.size.width, 1280);
    EXPECT_EQ(content.size.height, 800);
}

TEST_F(SetupTest, FirstLayoutFollowsTheScaleFactor) {
    // On a 2x screen the window reports 2560 x 1680 physical pixels: 1280 x 800 logical.
    h.backend->default_scale = 2.0;
    // Physical 2560 x 1680 divided by 2.0 gives 1280 x 840, minus the 40 px bar.
    ASSERT_TRUE(setup_application(h.app));
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1280);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 800);

    // A failed scale query counts as 1.0: the physical size is taken as logical.
    HeadlessApp failing;
    failing.backend->default_scale = 2.0;
    failing.backend->fail("scale_factor");
    ASSERT_TRUE(setup_application(failing.app));
    // With the factor treated as 1.0 the width stays 2560 and the height is 1680 - 40 = 1640.
    EXPECT_EQ(failing.backend->webviews.at("content").size.width, 2560);
    EXPECT_EQ(failing.backend->webviews.at("content").size.height, 1640);
}

TEST_F(SetupTest, UnknownInnerSizeGivesTheFallbackLayout) {
    // With the inner size unknown and no monitors to consult, layout falls back to the configured
    // 1280 x 840 window.
    h.backend->fail("inner_size");
    h.backend->with_state([](HeadlessBackend& b) { b.monitors.clear(); });
    ASSERT_TRUE(setup_application(h.app));
    EXPECT_EQ(h.backend->webviews.at("titlebar").size.width, 1280);
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1280);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 800);
}

// One row per setup step that aborts setup: the failing operation, the label it fails for, and the
// last call expected in the log.
struct FatalStep {
    const char* operation;
    const char* label;
    const char* last_call;  // what was done before the failure; nothing after it
};

class SetupFatalTest : public SetupTest, public ::testing::WithParamInterface<FatalStep> {};

TEST_P(SetupFatalTest, FailureEndsSetupWithTheError) {
    const FatalStep step = GetParam();
    // The failure carries the message "boom", which must surface unchanged in the returned error.
    h.backend->fail(step.operation, "boom", step.label);
    auto result = setup_application(h.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "boom");
    const auto calls = h.backend->calls();
    // An empty last_call marks the set_menu_bar row, where the very first call fails and nothing
    // is recorded.
    if (std::string(step.last_call).empty()) {
        EXPECT_TRUE(calls.empty());
    } else {
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), step.last_call);
    }
    // Even in the show_window row, where the window already exists, it must never end up visible.
    EXPECT_FALSE(h.backend->windows.contains("main") && h.backend->windows.at("main").visible);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFatalTest,
    ::testing::Values(FatalStep{"set_menu_bar", "", ""},
                      FatalStep{"create_window", "main", "set_menu_bar"},
                      FatalStep{"add_webview", "titlebar", "create_window main"},
                      FatalStep{"add_webview", "content", "add_webview main titlebar"},
                      FatalStep{"show_window", "main", "set_window_event_handler main"}));

// loaded is the chosen URL, prefixed with "app:" when it is a local app page; out and err are the
// exact captured stdout and stderr.
struct ContentUrlCase {
    const char* name;
    std::optional<std::string> spike;
    std::optional<std::string> app_url;
    std::string loaded;
    std::string out;
    std::string err;
};

class ContentUrlTest : public ::testing::TestWithParam<ContentUrlCase> {};

TEST_P(ContentUrlTest, ChoosesAndLogs) {
    const ContentUrlCase c = GetParam();
    ScopedEnv spike("QUILLARET_SPIKE_LOCAL", c.spike);
    ScopedEnv app_url("QUILLARET_APP_URL", c.app_url);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const platform::WebviewUrl chosen = choose_content_url();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The prefix lets one string column tell a bundled page like spike.html apart from a remote
    // URL.
    const std::string loaded =
        chosen.kind == platform::WebviewUrl::Kind::app ? "app:" + chosen.value : chosen.value;
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
}

// Defined above the instantiation because dynamic initialization within one file follows
// declaration order, and the table reads these values.
const std::string home = testing::deployed::app_home();
const std::string origin_line =
    "[desktop][boot] Loading target URL: " + testing::deployed::app_home_logged() + "\n";

// Only an exact "1" selects the spike page and then overrides QUILLARET_APP_URL; " 1" and "true"
// do not. Blank values, including tabs and the ideographic space U+3000, count as unset. A parsed
// URL is used with its host lowercased, while the log line drops the port and replaces the query
// or path with <redacted>. Only a URL that fails to parse logs to stderr; invalid UTF-8 falls back
// silently.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentUrlTest,
    ::testing::Values(
        ContentUrlCase{"spike", "1", "https://other.example/", "app:spike.html",
                       "[desktop][boot] Loading local Day-1 Spike harness (web/spike.html)\n", ""},
        ContentUrlCase{"spike_with_blank", " 1", std::nullopt, home,
                       origin_line, ""},
        ContentUrlCase{"spike_true", "true", "https://x.example/a", "https://x.example/a",
                       "[desktop][boot] Loading target URL: https://x.example/a\n", ""},
        ContentUrlCase{"unset", std::nullopt, std::nullopt, home,
                       origin_line, ""},
        ContentUrlCase{"empty", std::nullopt, "", home, origin_line, ""},
        ContentUrlCase{"white_space", std::nullopt, " \t\u3000 ", home,
                       origin_line, ""},
        ContentUrlCase{"trimmed_with_query", std::nullopt,
                       "  https://Staging.Example:8443/app/start?token=secret#x \n",
                       "https://staging.example:8443/app/start?token=secret#x",
                       "[desktop][boot] Loading target URL: "
                       "https://staging.example/app/start?<redacted>\n",
                       ""},
        ContentUrlCase{"any_scheme", std::nullopt, "file:///tmp/page.html",
                       "file:///tmp/page.html", "[desktop][boot] Loading target URL: file:<redacted>\n",
                       ""},
        ContentUrlCase{"unparsable", std::nullopt, "not a url", home,
                       origin_line,
                       "[desktop][boot] Invalid QUILLARET_APP_URL: relative URL without a base; "
                       "falling back to " + std::string(deployment::app_origin) + "\n"},  // as configured
        ContentUrlCase{"invalid_utf8", std::nullopt, std::string("https://a.example/\xff"),
                       home, origin_line, ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Input is the logical window size; the title bar keeps height 40, so the content height is the
// window height minus 40.
struct BoundsCase {
    double width;
    double height;
    double expected_width;
    double expected_content_height;
};

class BoundsTest : public SetupTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(BoundsTest, LaysOutBothWebViews) {
    const BoundsCase c = GetParam();
    ASSERT_TRUE(setup_application(h.app));
    sync_child_webview_bounds(h.app, c.width, c.height);
    const auto& titlebar = h.backend->webviews.at("titlebar");
    const auto& content = h.backend->webviews.at("content");
    EXPECT_EQ(titlebar.position.x, 0);
    EXPECT_EQ(titlebar.position.y, 0);
    EXPECT_EQ(titlebar.size.width, c.expected_width);
    EXPECT_EQ(titlebar.size.height, 40);
    EXPECT_EQ(content.position.x, 0);
    EXPECT_EQ(content.position.y, 40);
    EXPECT_EQ(content.size.width, c.expected_width);
    EXPECT_EQ(content.size.height, c.expected_content_height);
}

const double nan = std::numeric_limits<double>::quiet_NaN();
// Width and content height are clamped to at least 1: 30 - 40 = -10 gives 1, 41 - 40 = 1, NaN
// gives 1, and fractions pass through, as 840.25 - 40 = 800.25.
INSTANTIATE_TEST_SUITE_P(Table, BoundsTest,
                         ::testing::Values(BoundsCase{1000, 700, 1000, 660},
                                           BoundsCase{1000, 30, 1000, 1},
                                           BoundsCase{1000, 41, 1000, 1},
                                           BoundsCase{0, 700, 1, 660},
                                           BoundsCase{-5, -5, 1, 1},
                                           BoundsCase{nan, nan, 1, 1},
                                           BoundsCase{1000.5, 840.25, 1000.5, 800.25}));

TEST_F(SetupTest, BoundsSkipAMissingWebViewAndIgnoreFailures) {
    ASSERT_TRUE(setup_application(h.app));
    // Removing the title bar checks that sync skips a web view that no longer exists instead of
    // stopping.
    h.backend->with_state([](HeadlessBackend& b) { b.webviews.erase("titlebar"); });
    h.backend->fail("set_webview_bounds", "nope", "nothing");
    // Content still gets 900 wide and 500 - 40 = 460 high despite the missing title bar and the
    // injected bounds failure.
    sync_child_webview_bounds(h.app, 900, 500);
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 900);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 460);
}

TEST_F(SetupTest, FocusMainWindow) {
    focus_main_window(h.app);  // no window: nothing, and nothing logged
    EXPECT_TRUE(h.backend->calls().empty());

    ASSERT_TRUE(setup_application(h.app));
    // Set after setup so that focusing has a minimized window to restore.
    h.backend->windows.at("main").minimized = true;
    h.backend->clear_calls();
    h.backend->fail("unminimize_window");  // each step's failure is ignored
    focus_main_window(h.app);
    // The failed unminimize is not recorded, so only showing and focusing appear, in that order.
    const std::vector<std::string> expected = {"show_window main", "focus_window main"};
    EXPECT_EQ(h.backend->calls(), expected);
    EXPECT_TRUE(h.backend->windows.at("main").focused);
}

TEST_F(SetupTest, ResizeAndScaleChangesReLayTheWebViews) {
    ASSERT_TRUE(setup_application(h.app));
    // A resize event re-runs the layout: 900 - 40 = 860 for the content.
    h.backend->window_event("main", platform::WindowResized{{1500, 900}});
    EXPECT_EQ(h.backend->webviews.at("content").size.width, 1500);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 860);
    // The new factor divides the physical size: 1500 / 1.5 = 1000 wide, 900 / 1.5 - 40 = 560 high.
    h.backend->window_event("main", platform::WindowScaleFactorChanged{1.5, {1500, 900}});
    EXPECT_EQ(h.backend->webviews.at("titlebar").size.width, 1000);
    EXPECT_EQ(h.backend->webviews.at("content").size.height, 560);
}

// run_with on a fresh backend returns 0 after registering services, and no window is created
// before the loop is ready.
TEST(RunTest, WiresServicesAndPagesBeforeTheLoop) {
    ScopedEnv spike("QUILLARET_SPIKE_LOCAL", "1");
    auto backend = std::make_shared<HeadlessBackend>();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_with(backend), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing is logged before setup";
    const std::vector<std::string> services = {"service single-instance", "service url-opener",
                                               "service save-dialog", "service deep-link"};
    // Service registration order is fixed; the deep-link service is the fourth entry, read by
    // index below.
    EXPECT_EQ(backend->calls(), services);
    EXPECT_FALSE(backend->has_window("main")) << "no window before the loop is ready";
    EXPECT_EQ(backend->build_config.identifier, "com.quillaret.desktop");
    const auto& deep_link = std::get<platform::DeepLinkService>(backend->build_config.services[3]);
    EXPECT_EQ(deep_link.schemes, std::vector<std::string>{"quillaret"});
    EXPECT_EQ(backend->build_config.default_window_icon.size(), 4096u);

    // Every call passes the command authority before it reaches the handler.
    ASSERT_TRUE(backend->build_config.authorize && backend->build_config.command_handler);
    // Both authorize queries pass the title bar page as origin, so they differ only in command
    // name and web view label.
    auto local = url::Url::parse("app://localhost/titlebar.html");
    ASSERT_TRUE(local);
    // nullopt means allowed; a denial comes back as the message string.
    EXPECT_EQ(backend->build_config.authorize({"nav_home", "main", "titlebar", &*local}),
              std::nullopt);
    EXPECT_EQ(backend->build_config.authorize({"nav_back", "main", "content", &*local}),
              "Command nav_back not allowed by ACL");

    // The page table holds exactly the three local pages.
    std::vector<std::string> keys;
    for (const auto& page : backend->build_config.pages) keys.emplace_back(page.key);
    // Sorted because the page table's order is not part of the contract.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/spike.html", "/titlebar.html"}));
    for (const auto& key : keys) {
        auto page = platform::load_page(backend->build_config.pages, key);
        ASSERT_TRUE(page) << key;
        EXPECT_NE(page->find("<html"), std::string::npos) << key;
    }
    // A key outside the page table yields an empty result.
    EXPECT_FALSE(platform::load_page(backend->build_config.pages, "/other.html"));
}

}  // namespace
}  // namespace quillaret::shell
