#include <gtest/gtest.h>

#include <thread>

#include "quillaret/deployment.hpp"
#include "shell/deep_links.hpp"
#include "shell/shell.hpp"
#include "links/child_window.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {
namespace {

using testing::HeadlessApp;
using testing::ScopedEnv;

// The deployment's application origin and hosts, whichever it is.
const std::string app_origin = testing::deployed::app_origin();
const std::string app_host = testing::deployed::app_host();
const std::string api_host = testing::deployed::api_host();

const std::vector<std::string> focus_calls = {"unminimize_window main", "show_window main",
                                              "focus_window main"};

std::vector<std::string> navigated_and_focused(const std::string& target) {
    std::vector<std::string> calls = {"navigate content " + target};
    calls.insert(calls.end(), focus_calls.begin(), focus_calls.end());
    return calls;
}

url::Url parse(std::string_view text) {
    auto parsed = url::Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : *url::Url::parse("about:blank");
}

class DeepLinks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(setup_application(h.app));
        h.backend->clear_calls();
    }
    void only_a_child_window_left() { testing::leave_only_a_child_window(h); }

    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    // The override of the first page plays no part in where links lead.
    ScopedEnv app_url{"QUILLARET_APP_URL", "https://staging.quillaret.example/start"};
    HeadlessApp h;
};

struct Mapping {
    std::string link;
    std::string target;    // where `content` goes
    std::string received;  // the redacted link in the first log line
    std::string logged;    // the redacted target in the second one
};

// Every link opens a page on the built-in origin; what leaves it falls back to the origin root.
const Mapping mappings[] = {
    // No host: the link's own path and query, when the path is a path on the origin.
    {"quillaret:///projekte/7?tab=zeiten", (app_origin + "/projekte/7?tab=zeiten"),
     "quillaret:///projekte/7?<redacted>", (app_origin + "/projekte/7?<redacted>")},
    {"quillaret:/projekte", (app_origin + "/projekte"), "quillaret:///projekte",
     (app_origin + "/projekte")},
    {"quillaret:////evil.example/x?y=1", (app_origin + "/"),
     "quillaret:////evil.example/x?<redacted>", (app_origin + "/")},
    {"quillaret://?a=b", (app_origin + "/"), "quillaret://?<redacted>",
     (app_origin + "/")},
    {"quillaret:projekte?a=b", (app_origin + "/"), "quillaret://projekte?<redacted>",
     (app_origin + "/")},
    {"quillaret:///a/../../../etc/passwd", (app_origin + "/etc/passwd"),
     "quillaret:///etc/passwd", (app_origin + "/etc/passwd")},
    // Any other host names the first path segment; case is kept.
    {"quillaret://reports/2024", (app_origin + "/reports/2024"),
     "quillaret://reports/2024", (app_origin + "/reports/2024")},
    {"quillaret://reports/", (app_origin + "/reports"), "quillaret://reports/",
     (app_origin + "/reports")},
    {"quillaret://reports", (app_origin + "/reports"), "quillaret://reports",
     (app_origin + "/reports")},
    {"quillaret://Reports/x?q=1", (app_origin + "/Reports/x?q=1"),
     "quillaret://Reports/x?<redacted>", (app_origin + "/Reports/x?<redacted>")},
    {"quillaret://OPEN?path=/x", (app_origin + "/OPEN?path=/x"),
     "quillaret://OPEN?<redacted>", (app_origin + "/OPEN?<redacted>")},
    {"quillaret://reports/x?", (app_origin + "/reports/x?"),
     "quillaret://reports/x?<redacted>", (app_origin + "/reports/x?<redacted>")},
    {"quillaret://reports/x#oben", (app_origin + "/reports/x"),
     "quillaret://reports/x", (app_origin + "/reports/x")},
    {"QUILLARET://reports", (app_origin + "/reports"), "quillaret://reports",
     (app_origin + "/reports")},
    // Credentials and port of a link play no part and are never logged.
    {"quillaret://user:geheim@reports:8080/x?token=abc#f",
     (app_origin + "/reports/x?token=abc"), "quillaret://reports/x?<redacted>",
     (app_origin + "/reports/x?<redacted>")},
    {"quillaret://reports/../../../x", (app_origin + "/reports/x"),
     "quillaret://reports/x", (app_origin + "/reports/x")},
    // "open" takes the first `path` pair, trimmed, if it stays on the origin.
    {"quillaret://open?path=/a&path=/b", (app_origin + "/a"),
     "quillaret://open?<redacted>", (app_origin + "/a")},
    {"quillaret://open?x=1&path=+%20/zeiten%09+", (app_origin + "/zeiten"),
     "quillaret://open?<redacted>", (app_origin + "/zeiten")},
    {"quillaret://open?path=%2Fberichte%3Fmonat%3D5", (app_origin + "/berichte?monat=5"),
     "quillaret://open?<redacted>", (app_origin + "/berichte?<redacted>")},
    {"quillaret://open/ignored?path=/a%23abschnitt#linkfragment",
     (app_origin + "/a#abschnitt"), "quillaret://open/ignored?<redacted>",
     (app_origin + "/a")},
    {"quillaret://open?path=//evil.example/x", (app_origin + "/"),
     "quillaret://open?<redacted>", (app_origin + "/")},
    {"quillaret://open?path=/%5Cevil.example/x", (app_origin + "/"),
     "quillaret://open?<redacted>", (app_origin + "/")},
    {"quillaret://open?path=https://evil.example/", (app_origin + "/"),
     "quillaret://open?<redacted>", (app_origin + "/")},
    {"quillaret://open?path=berichte", (app_origin + "/"),
     "quillaret://open?<redacted>", (app_origin + "/")},
    {"quillaret://open?path=", (app_origin + "/"), "quillaret://open?<redacted>",
     (app_origin + "/")},
    {"quillaret://open?path=%20%20", (app_origin + "/"),
     "quillaret://open?<redacted>", (app_origin + "/")},
    {"quillaret://open?pfad=/a", (app_origin + "/"), "quillaret://open?<redacted>",
     (app_origin + "/")},
    {"quillaret://open/berichte", (app_origin + "/"), "quillaret://open/berichte",
     (app_origin + "/")},
    // "auth" and "login": the sign-in page with the link's query; the link's path is ignored.
    {"quillaret://auth/ignored?next=%2Fx", (app_origin + "/authentication/login/?next=%2Fx"),
     "quillaret://auth/ignored?<redacted>",
     (app_origin + "/authentication/login/?<redacted>")},
    {"quillaret://login", (app_origin + "/authentication/login/"),
     "quillaret://login", (app_origin + "/authentication/login/")},
};

TEST_F(DeepLinks, EachLinkOpensItsPageOnTheBuiltInOriginWithExactLogLines) {
    for (const Mapping& m : mappings) {
        SCOPED_TRACE(m.link);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        handle_deep_links(h.app, {parse(m.link)});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  std::string("[desktop][deep-link] Received: ") + m.received +
                      "\n[desktop][deep-link] Navigating to " + m.logged + "\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(h.backend->calls(), navigated_and_focused(m.target));
        EXPECT_EQ(h.backend->webviews.at("content").current_url, m.target);
        h.backend->clear_calls();
    }
}

// Whatever the deployment's origin, no link reaches a path that begins with two slashes: a
// backslash counts as a slash, and so do the dot segments the https path parser resolves.
TEST_F(DeepLinks, NoLinkLeadsToAPathThatBeginsWithTwoSlashes) {
    url::Url root = parse(deployment::app_origin);
    root.set_path("/");
    const std::string origin_root = root.str();
    struct Case {
        const char* link;
        std::string target;  // path on the origin
    };
    const Case cases[] = {
        {"quillaret:///\\evil.example/x", origin_root},
        {"quillaret:///\\\\evil.example/x?y=1", origin_root},
        {"quillaret:///a/..\\/evil.example/x", origin_root},
        {"quillaret:///a/../\\evil.example/x", origin_root},
        {"quillaret://../\\evil.example/x", origin_root},
        {"quillaret://reports/..\\..\\/evil.example/x", origin_root},
        {"quillaret://open?path=/a/..//evil.example/x", origin_root},
        {"quillaret://open?path=/a/..%5C/evil.example/x", origin_root},
        // A backslash further on is a slash on the origin, and harmless.
        {"quillaret:///a\\b?c=d", origin_root + "a/b?c=d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ::testing::internal::CaptureStdout();
        handle_deep_links(h.app, {parse(c.link)});
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(h.backend->webviews.at("content").current_url, c.target);
        EXPECT_EQ(h.backend->calls(), navigated_and_focused(c.target));
        h.backend->clear_calls();
    }
}

TEST_F(DeepLinks, OtherSchemesAreOnlyLoggedAndEachLinkIsNavigatedOnce) {
    // A minimised window is brought back too.
    h.backend->windows.at("main").minimized = true;
    ::testing::internal::CaptureStdout();
    handle_deep_links(h.app, {parse("https://example.org/x?secret=1"), parse("quillaret://reports/1"),
                              parse("mailto:someone@example.org")});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[desktop][deep-link] Received: https://example.org/x?<redacted>\n"
              "[desktop][deep-link] Received: quillaret://reports/1\n" +
              ("[desktop][deep-link] Navigating to " + app_origin + "/reports/1\n") +
              "[desktop][deep-link] Received: mailto:<redacted>\n");
    EXPECT_EQ(h.backend->calls(), navigated_and_focused((app_origin + "/reports/1")));
    EXPECT_FALSE(h.backend->windows.at("main").minimized);
    EXPECT_TRUE(h.backend->windows.at("main").focused);
}

// The main window as the setup step opens it: shown, with the title bar as its own title bar and
// `content` loading `page`.
void expect_main_window_at(HeadlessApp& h, const std::string& page) {
    ASSERT_TRUE(h.backend->has_window("main"));
    EXPECT_TRUE(h.backend->windows.at("main").visible);
    ASSERT_TRUE(h.backend->has_webview("titlebar"));
    EXPECT_TRUE(h.backend->webviews.at("titlebar").config.window_titlebar);
    ASSERT_TRUE(h.backend->has_webview("content"));
    EXPECT_EQ(h.backend->webviews.at("content").config.url.value, page);
    EXPECT_EQ(h.backend->webviews.at("content").window, "main");
}

TEST_F(DeepLinks, WithoutTheMainWindowALinkOpensItAgainAtItsPage) {
    only_a_child_window_left();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    handle_deep_links(h.app, {parse("quillaret://reports/1"), parse("quillaret://auth")});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[desktop][deep-link] Received: quillaret://reports/1\n"
              "[desktop][deep-link] Navigating to " + app_origin + "/reports/1\n"
              "[desktop][deep-link] Received: quillaret://auth\n"
              "[desktop][deep-link] Navigating to " + app_origin + "/authentication/login/\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_main_window_at(h, app_origin + "/reports/1");
    // The second link goes to the window the first one opened.
    EXPECT_EQ(h.backend->webviews.at("content").navigated,
              std::vector<std::string>{app_origin + "/authentication/login/"});
    EXPECT_EQ(h.backend->webviews.at("child-1").navigated.size(), 0u);
}

TEST_F(DeepLinks, NavigationFailureIsDroppedAndTheWindowStillComesForward) {
    h.backend->fail("navigate");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    handle_deep_links(h.app, {parse("quillaret://reports/1")});
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(h.backend->calls(), focus_calls);
}

TEST_F(DeepLinks, OpenUrlEventsOfJsonArraysOfUrls) {
    ::testing::internal::CaptureStdout();
    handle_open_url_event(h.app, R"(["https://example.org/", "quillaret://reports/1"])");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[desktop][deep-link] Received: https://example.org/\n"
              "[desktop][deep-link] Received: quillaret://reports/1\n" +
              ("[desktop][deep-link] Navigating to " + app_origin + "/reports/1\n"));
    EXPECT_EQ(h.backend->calls(), navigated_and_focused((app_origin + "/reports/1")));
}

TEST_F(DeepLinks, AnyOtherOpenUrlPayloadIsDroppedWhole) {
    const std::string huge_text(8 << 20, '[');
    const std::string huge_array = "[" + std::string(4 << 20, ' ') + "\"quillaret://a\"";
    const std::vector<std::string> payloads = {
        "",
        "quillaret://reports/1",
        R"("quillaret://reports/1")",
        R"({"url": "quillaret://reports/1"})",
        R"(["quillaret://reports/1")",
        R"(["quillaret://reports/1", 2])",
        R"(["quillaret://reports/1", null])",
        R"(["quillaret://reports/1", "kein Link"])",
        R"(["quillaret://reports/1", "/relativ"])",
        R"([["quillaret://reports/1"]])",
        R"(["quillaret://reports/1"] trailing)",
        "[\"quillaret://reports/\xff\"]",
        std::string("[\"quillaret://reports/1\"]\0", 26),
        huge_text,
        huge_array,
        "[]",
    };
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload.substr(0, 60));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        handle_open_url_event(h.app, payload);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(h.backend->calls(), std::vector<std::string>{});
    }
    // The handler is still there and works.
    ::testing::internal::CaptureStdout();
    handle_open_url_event(h.app, R"(["quillaret://reports/1"])");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.backend->calls(), navigated_and_focused((app_origin + "/reports/1")));
}

TEST(DeepLinkArgs, KeepsOnlyUrlsOfTheOwnSchemeInOrder) {
    const std::vector<std::string> args = {
        "/usr/bin/quillaret-desktop", "quillaret://a", "--verbose", "QUILLARET://B/c?d",
        "https://example.org/", "quillaret://a", "quillaret:", "relative/path", "",
        "quillaretx://a", " quillaret://trimmed ", "quillaret://bad host/"};
    std::vector<std::string> kept;
    for (const auto& link : deep_link_urls_from_args(args)) kept.push_back(link.str());
    EXPECT_EQ(kept, (std::vector<std::string>{"quillaret://a", "quillaret://B/c?d", "quillaret://a",
                                              "quillaret:", "quillaret://trimmed"}));
    EXPECT_TRUE(deep_link_urls_from_args({}).empty());
    EXPECT_TRUE(deep_link_urls_from_args({"/usr/bin/quillaret-desktop"}).empty());
}

TEST_F(DeepLinks, SecondLaunchHandsItsLinksOverOrBringsTheWindowForward) {
    struct Case {
        std::vector<std::string> args;
        std::string stdout_text;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {{"/usr/bin/quillaret-desktop"}, "", focus_calls},
        {{}, "", focus_calls},
        {{"/usr/bin/quillaret-desktop", "--flag", "https://example.org/"}, "", focus_calls},
        {{"/usr/bin/quillaret-desktop", "--flag", "quillaret://reports/9", "https://example.org/"},
         "[desktop][deep-link] Received: quillaret://reports/9\n" +
         ("[desktop][deep-link] Navigating to " + app_origin + "/reports/9\n"),
         navigated_and_focused((app_origin + "/reports/9"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        ::testing::internal::CaptureStdout();
        handle_second_instance(h.app, c.args, "/nirgendwo");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdout_text);
        EXPECT_EQ(h.backend->calls(), c.calls);
        h.backend->clear_calls();
    }
}

TEST_F(DeepLinks, SecondLaunchWithoutMainWindowOpensItAgain) {
    only_a_child_window_left();
    ::testing::internal::CaptureStdout();
    handle_second_instance(h.app, {"/usr/bin/quillaret-desktop"}, "/");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // At the built-in origin, as at start; the override of the first page plays no part.
    expect_main_window_at(h, app_origin + "/");
    EXPECT_TRUE(h.backend->has_window("child-1"));

    // Once it is back, a further launch brings it to the front.
    h.backend->clear_calls();
    handle_second_instance(h.app, {"/usr/bin/quillaret-desktop"}, "/");
    EXPECT_EQ(h.backend->calls(), focus_calls);
}

TEST(DeepLinkSetup, LaunchLinksAreHandledAfterShowingThenLaterLinksSubscribed) {
    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    HeadlessApp h;
    h.backend->launch_url_list = {"quillaret://reports/1", "https://example.org/"};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(setup_application(h.app));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[desktop][deep-link] Received: quillaret://reports/1\n" +
                       ("[desktop][deep-link] Navigating to " + app_origin + "/reports/1\n") +
                       "[desktop][deep-link] Received: https://example.org/\n"),
              std::string::npos)
        << out;

    const auto calls = h.backend->calls();
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    const auto shown = at("show_window main");
    const auto navigated = at(("navigate content " + app_origin + "/reports/1"));
    const auto subscribed = at("on_open_urls");
    ASSERT_LT(subscribed, static_cast<std::ptrdiff_t>(calls.size()));
    EXPECT_LT(shown, navigated);
    EXPECT_LT(navigated, subscribed);
    EXPECT_EQ(calls.back(), "on_open_urls");

    // A later link reaches the subscription.
    h.backend->clear_calls();
    ::testing::internal::CaptureStdout();
    h.backend->open_url_handler(R"(["quillaret://reports/2"])");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.backend->calls(), navigated_and_focused((app_origin + "/reports/2")));
}

TEST(DeepLinkSetup, AFailingServiceOrNoLinksLeaveSetupAlone) {
    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    for (bool failing : {true, false}) {
        HeadlessApp h;
        if (failing) h.backend->fail("launch_urls");
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(setup_application(h.app));
        EXPECT_EQ(::testing::internal::GetCapturedStdout().find("[desktop][deep-link]"),
                  std::string::npos);
        EXPECT_EQ(h.backend->calls().back(), "on_open_urls");
    }
}

}  // namespace
}  // namespace quillaret::shell
