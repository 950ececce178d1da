/*
 * Tests what happens when a page asks for a new window or navigates. ChildWindowTest runs setup
 * with its console output captured, then clears the calls; request feeds one new-window request
 * from a given webview to the backend and returns the answer, capturing console output. Internal
 * addresses open windows named "child-N", with N taken from the shared CHILD_WINDOW_SEQ counter.
 * Foreign web addresses go to the system browser, other schemes are refused, and requested
 * geometry is fitted onto a 1920 x 1080 screen. Requests from a child window load into the main
 * window's content view instead of opening windows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/child_windows.hpp"
#include "shell/shell.hpp"
#include "support/deployment_values.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::WindowFeatures;
using testing::HeadlessApp;
using testing::ScopedEnv;

// The deployment's application origin and hosts, whichever it is.
const std::string app_origin = testing::deployed::app_origin();
const std::string app_host = testing::deployed::app_host();
const std::string api_host = testing::deployed::api_host();

// An unparsable text records a failure that names the text and yields a default Url, so the test
// goes on and fails at its own checks.
url::Url parse(std::string_view text) {
    auto url = url::Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : url::Url{};
}

struct Output {
    std::string out;
    std::string err;
};

// Captures both streams around body. A fatal assertion inside body returns from body only, so the
// captures are still ended and read.
template <class F>
Output captured(F&& body) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    body();
    Output output;
    output.out = ::testing::internal::GetCapturedStdout();
    output.err = ::testing::internal::GetCapturedStderr();
    return output;
}

// Window `main` with its two web views, as the setup step leaves it.
class ChildWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Setup's log lines are captured and dropped, so they do not appear in the test output.
        captured([&] { ASSERT_TRUE(setup_application(h.app)); });
        h.backend->clear_calls();
    }
    // A new-window request of the page in `webview`.
    platform::NewWindowAnswer request(std::string_view webview, std::string_view url,
                                      WindowFeatures features = {}, Output* output = nullptr) {
        // answer stays default-constructed if the backend call does not assign it.
        platform::NewWindowAnswer answer;
        Output seen = captured(
            [&] { answer = h.backend->page_new_window(webview, parse(url), std::move(features)); });
        // The caller passes output only when it checks the log lines; otherwise they are
        // discarded.
        if (output != nullptr) *output = seen;
        return answer;
    }

    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    HeadlessApp h;
};

TEST_F(ChildWindowTest, InternalRequestsBecomeNumberedChildWindowsAndAFailedBuildSpendsItsNumber) {
    // The counter holds the next number to use: with first = 4 the window is "child-4", a failed
    // build spends 5, and the next success gets 6.
    const std::uint64_t first = CHILD_WINDOW_SEQ.load();
    const std::string label = "child-" + std::to_string(first);

    Output output;
    auto related = std::make_shared<platform::RelatedView>();
    // Features carry no position or size but a related view, which the new webview must share.
    auto answer = request("content", (app_origin + "/reports?id=7#top"),
                          {std::nullopt, std::nullopt, related}, &output);
    ASSERT_EQ(answer.created_window, label);
    // The log replaces the query and drops the fragment: "/reports?id=7#top" is logged as
    // "/reports?<redacted>".
    EXPECT_EQ(output.out,
              "[desktop][new-window] Opening internal window: " +
              (app_origin + "/reports?<redacted>\n"));
    EXPECT_EQ(output.err, "");
    // The window is created first and then given a webview with the same label.
    const std::vector<std::string> built = {"create_window " + label, "add_webview " + label + " " + label};
    EXPECT_EQ(h.backend->calls(), built);

    const auto& window = h.backend->windows.at(label);
    EXPECT_EQ(window.config.title, main_window_title());
    EXPECT_TRUE(window.config.visible);
    EXPECT_FALSE(window.config.min_inner_size);
    EXPECT_FALSE(window.config.position) << "no features: the platform places the window";
    EXPECT_FALSE(window.config.inner_size);
    const auto& view = h.backend->webviews.at(label);
    EXPECT_EQ(view.window, label);
    // The webview loads the full address including query and fragment; only the log is redacted.
    EXPECT_EQ(view.current_url, (app_origin + "/reports?id=7#top")) << "loaded unredacted";
    ASSERT_TRUE(view.config.initialization_script);
    EXPECT_EQ(*view.config.initialization_script, content_page_script());
    EXPECT_TRUE(view.config.on_navigation && view.config.on_new_window);
    // Compares shared pointers, so the new view must hold the very object passed in the request.
    EXPECT_EQ(view.config.related, related) << "made from the requesting view's configuration";

    // A build that fails is logged and denied; its number is gone.
    h.backend->fail("create_webview_window", "the window system said no");
    // The API host counts as internal (the log says "internal window"). The build fails, so a
    // number is used up but no window exists.
    answer = request("content", ("https://" + api_host + "/v1/reports/7?output=pdf"), {}, &output);
    EXPECT_FALSE(answer.created_window);
    EXPECT_EQ(output.out,
              "[desktop][new-window] Opening internal window: " +
              ("https://" + api_host + "/v1/reports/7?<redacted>\n"));
    EXPECT_EQ(output.err,
              "[desktop][window] Failed creating child window for " +
              ("https://" + api_host + "/v1/reports/7?<redacted>: the window system said no\n"));
    EXPECT_FALSE(h.backend->windows.contains("child-" + std::to_string(first + 1)));

    h.backend->clear_failures();
    // A local app page also counts as internal, and its window gets first + 2, which proves that
    // first + 1 was spent.
    answer = request("content", "app://localhost/index.html");
    EXPECT_EQ(answer.created_window, "child-" + std::to_string(first + 2));
    // Other schemes on an internal host open no window, and nothing else either.
    answer = request("content", ("ftp://" + app_host + "/file"), {}, &output);
    EXPECT_FALSE(answer.created_window);
    EXPECT_EQ(output.err, "[desktop][new-window] Refused: ftp:<redacted>\n");
    EXPECT_FALSE(h.backend->windows.contains("child-" + std::to_string(first + 3)));
    EXPECT_TRUE(h.backend->opened_urls.empty());
}

TEST_F(ChildWindowTest, ForeignRequestsGoToTheSystemBrowserAndOpenNothing) {
    const std::uint64_t before = CHILD_WINDOW_SEQ.load();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://example.org/a?token=1", "https://example.org/a?<redacted>"},
        {("https://x." + app_host + "/"), ("https://x." + app_host + "/")},
    };
    for (const auto& [url, redacted] : cases) {
        SCOPED_TRACE(url);
        Output output;
        auto answer = request("content", url, {}, &output);
        EXPECT_FALSE(answer.created_window);
        EXPECT_EQ(output.out, "[desktop][external] Opening in system browser: " + redacted + "\n");
        // The browser receives the parsed and re-serialized address, not the raw text.
        EXPECT_EQ(h.backend->opened_urls.back(), parse(url).str());
    }
    // Anything but a web address opens neither a window nor a desktop program: the engine does
    // not say whether the page itself or a frame in it asked.
    const std::size_t opened_before = h.backend->opened_urls.size();
    // Each non-web address is logged only as its scheme followed by "<redacted>", on stderr.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"about:blank", "about:<redacted>"},
        {"data:text/html,hi", "data:<redacted>"},
        {("blob:" + app_origin + "/550e8400-e29b-41d4-a716-446655440000"), "blob:<redacted>"},
        {"javascript:alert(1)", "javascript:<redacted>"},
        {("javascript://" + app_host + "/%0Aalert(1)"), "javascript:<redacted>"},
        {"mailto:someone@example.org", "mailto:<redacted>"},
        {"file:///etc/passwd", "file:<redacted>"},
        {("x-quillaret-test://" + app_host + "/run"), "x-quillaret-test:<redacted>"},
    };
    for (const auto& [url, redacted] : refused) {
        SCOPED_TRACE(url);
        Output output;
        auto answer = request("content", url, {}, &output);
        EXPECT_FALSE(answer.created_window);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "[desktop][new-window] Refused: " + redacted + "\n");
    }
    EXPECT_EQ(h.backend->opened_urls.size(), opened_before);
    // Neither foreign nor refused requests touch the counter, and only window "main" exists
    // afterwards.
    EXPECT_EQ(CHILD_WINDOW_SEQ.load(), before) << "no number is taken for a foreign request";
    EXPECT_EQ(h.backend->windows.size(), 1u);

    // The setup step gave `content` the navigation policy too.
    const Output output = captured([&] {
        // A foreign navigation is cancelled (false) and opened in the browser; an internal one is
        // allowed and becomes the view's current address.
        EXPECT_FALSE(h.backend->page_navigation("content", parse("https://example.org/b")));
        EXPECT_TRUE(h.backend->page_navigation("content", parse((app_origin + "/b"))));
    });
    EXPECT_EQ(output.out, "[desktop][external] Opening in system browser: https://example.org/b\n");
    EXPECT_EQ(h.backend->webviews.at("content").current_url, (app_origin + "/b"));
}

// Worked examples: 1800 + 640 exceeds 1920, so x becomes 1920 − 640 = 1280, and 1000 + 480 exceeds
// 1080, so y becomes 600. An oversized window is shrunk to 1920 x 1080 and moved to 0,0. A 1 x 2
// size is raised to 100 x 100. A negative or zero size is dropped, and a position with NaN or an
// infinity is dropped along with the size.
TEST_F(ChildWindowTest, RequestedGeometryIsAppliedAndFittedOntoTheScreen) {
    // One 1920 x 1080 screen, the headless default.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::optional<LogicalPosition> position;
        std::optional<LogicalSize> size;
        std::optional<LogicalPosition> placed;
        std::optional<LogicalSize> sized;
    };
    const std::vector<Case> cases = {
        {"as asked", LogicalPosition{100, 120}, LogicalSize{640, 480}, LogicalPosition{100, 120}, LogicalSize{640, 480}},
        {"size only", std::nullopt, LogicalSize{500, 400}, std::nullopt, LogicalSize{500, 400}},
        {"position only", LogicalPosition{30, 40}, std::nullopt, LogicalPosition{30, 40}, std::nullopt},
        {"moved back onto the screen", LogicalPosition{1800, 1000}, LogicalSize{640, 480}, LogicalPosition{1280, 600}, LogicalSize{640, 480}},
        {"negative position", LogicalPosition{-5000, -1}, LogicalSize{640, 480}, LogicalPosition{0, 0}, LogicalSize{640, 480}},
        {"larger than the screen", LogicalPosition{10, 10}, LogicalSize{100000, 1e300}, LogicalPosition{0, 0}, LogicalSize{1920, 1080}},
        {"tiny", LogicalPosition{10, 10}, LogicalSize{1, 2}, LogicalPosition{10, 10}, LogicalSize{100, 100}},
        {"negative size", LogicalPosition{10, 10}, LogicalSize{-640, 480}, LogicalPosition{10, 10}, std::nullopt},
        {"zero size", std::nullopt, LogicalSize{0, 0}, std::nullopt, std::nullopt},
        {"not a number", LogicalPosition{nan, 10}, LogicalSize{640, nan}, std::nullopt, std::nullopt},
        {"infinite", LogicalPosition{inf, -inf}, LogicalSize{inf, 480}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a fresh internal request, so each gets a new child window with its own
        // configuration.
        auto answer = request("content", (app_origin + "/"), {c.position, c.size, nullptr});
        ASSERT_TRUE(answer.created_window);
        const auto& config = h.backend->windows.at(*answer.created_window).config;
        // Presence is asserted first, so the dereferences below are only reached when both sides
        // hold a value.
        ASSERT_EQ(config.position.has_value(), c.placed.has_value());
        if (c.placed) {
            EXPECT_EQ(config.position->x, c.placed->x);
            EXPECT_EQ(config.position->y, c.placed->y);
        }
        ASSERT_EQ(config.inner_size.has_value(), c.sized.has_value());
        if (c.sized) {
            EXPECT_EQ(config.inner_size->width, c.sized->width);
            EXPECT_EQ(config.inner_size->height, c.sized->height);
        }
    }
}

TEST_F(ChildWindowTest, AChildsInternalRequestsLoadInTheMainWindowAndNothingWhenItIsGone) {
    auto child = request("content", (app_origin + "/popup")).created_window;
    ASSERT_TRUE(child);
    // Main is minimized and unfocused first, so the expected calls show it being brought forward.
    h.backend->windows.at("main").minimized = true;
    h.backend->windows.at("main").focused = false;
    h.backend->clear_calls();

    Output output;
    const std::uint64_t before = CHILD_WINDOW_SEQ.load();
    auto answer = request(*child, (app_origin + "/reports?week=2"), {}, &output);
    EXPECT_FALSE(answer.created_window) << "a child window never opens windows";
    EXPECT_EQ(CHILD_WINDOW_SEQ.load(), before);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // The order matters: content navigates first, then main is unminimized, shown and focused.
    const std::vector<std::string> expected = {
        ("navigate content " + app_origin + "/reports?week=2"),
        "unminimize_window main",
        "show_window main",
        "focus_window main",
    };
    EXPECT_EQ(h.backend->calls(), expected);
    EXPECT_TRUE(h.backend->windows.at("main").focused);
    EXPECT_FALSE(h.backend->windows.at("main").minimized);

    // A failing navigation of `content` is dropped without a word; main still comes forward.
    h.backend->fail("navigate", "busy");
    h.backend->windows.at("main").focused = false;
    answer = request(*child, ("https://" + api_host + "/x"), {}, &output);
    EXPECT_FALSE(answer.created_window);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_TRUE(h.backend->windows.at("main").focused);
    h.backend->clear_failures();

    // Only web addresses and local pages are handed to `content`: a script address on an
    // internal host never reaches it, and nothing is brought forward.
    h.backend->clear_calls();
    h.backend->windows.at("main").focused = false;
    // These are refused before anything happens: no call is made, and main stays unfocused.
    for (const std::string& url : std::vector<std::string>{("javascript://" + app_host + "/%0Aalert(1)"), ("ftp://" + api_host + "/x"),
                                  "data:text/html,hi"}) {
        answer = request(*child, url, {}, &output);
        EXPECT_FALSE(answer.created_window);
        EXPECT_TRUE(output.err.starts_with("[desktop][new-window] Refused: ")) << output.err;
    }
    EXPECT_EQ(h.backend->calls(), std::vector<std::string>{});
    EXPECT_FALSE(h.backend->windows.at("main").focused);

    // A foreign request from a child goes to the system browser; the main window is left alone.
    h.backend->clear_calls();
    // A foreign address from a child produces only open_url; main is neither navigated nor
    // focused.
    answer = request(*child, "https://example.org/x?y=1", {}, &output);
    EXPECT_FALSE(answer.created_window);
    EXPECT_EQ(output.out, "[desktop][external] Opening in system browser: https://example.org/x?<redacted>\n");
    const std::vector<std::string> opened = {"open_url https://example.org/x?y=1"};
    EXPECT_EQ(h.backend->calls(), opened);

    // The child's navigations follow the same policy as those of `content`.
    captured([&] {
        EXPECT_FALSE(h.backend->page_navigation(*child, parse("https://example.org/elsewhere")));
        EXPECT_TRUE(h.backend->page_navigation(*child, parse(("https://" + api_host + "/v1"))));
    });
    EXPECT_EQ(h.backend->opened_urls.back(), "https://example.org/elsewhere");

    // With window `main` closed there is nothing to load into and nothing to bring forward.
    h.backend->close_window(h.app, "main");
    ASSERT_TRUE(h.backend->windows.contains(*child)) << "the child window outlives main";
    h.backend->clear_calls();
    answer = request(*child, (app_origin + "/reports"), {}, &output);
    EXPECT_FALSE(answer.created_window);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_TRUE(h.backend->calls().empty());
}

}  // namespace
}  // namespace quillaret::shell
