#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillaret/deployment.hpp"
#include "shell/navigation.hpp"
#include "support/deployment_values.hpp"
#include "support/headless_app.hpp"

namespace quillaret::shell {
namespace {

using testing::HeadlessApp;
using testing::ScopedEnv;

constexpr const char* opening = "[desktop][external] Opening in system browser: ";

struct Case {
    std::string url;
    std::optional<std::string> oauth_external;  // QUILLARET_OAUTH_EXTERNAL, none: unset
    bool loads;                                 // handle_navigation's verdict
    bool internal;                              // is_internal_app_host
    std::string out;                            // standard output, whole
    std::string err = {};                       // standard error, whole
    bool handed_on = false;                     // the whole URL went to the opener
};

// A link the user clicked in the window's own page.
const platform::NavigationContext clicked{platform::NavigationTarget::top_document, true, false};

// Refused: the one progress line, and the whole URL handed to the opener.
Case refused(std::string url, std::string redacted, bool internal = false,
             std::optional<std::string> oauth = std::nullopt) {
    return {std::move(url), std::move(oauth), false, internal, opening + redacted + "\n", "", true};
}
// Refused and handed to nobody: one line on standard error.
Case kept_out(std::string url, std::string line, bool internal = false) {
    return {std::move(url), std::nullopt, false, internal, "", "[desktop][nav] Refused " + line + "\n"};
}
Case loaded(std::string url, bool internal, std::optional<std::string> oauth = std::nullopt) {
    return {std::move(url), std::move(oauth), true, internal, ""};
}
Case signin_allowed(std::string url, std::string redacted, std::optional<std::string> oauth) {
    return {std::move(url), std::move(oauth), true, false,
            "[desktop][nav] Allowing OAuth IdP in-webview: " + redacted + "\n"};
}

TEST(NavigationPolicy, VerdictLogLinesAndInternalHosts) {
    // The first page override is foreign to the policy: it never makes its host internal.
    ScopedEnv app_url{"QUILLARET_APP_URL", "http://127.0.0.1:8080/"};
    const std::string microsoft = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    // The deployment's hosts, whichever it is; the parent domain is the application host's
    // without its first label.
    const std::string app = testing::deployed::app_host();
    const std::string api = testing::deployed::api_host();
    const std::string APP = testing::deployed::upper(app);
    const std::string parent = app.substr(app.find('.') + 1);
    const std::vector<Case> cases = {
        // The application, its API and the local pages stay inside, on http too, on any port,
        // whatever the case of the host as written.
        loaded("https://" + app + "/dashboard?token=1#top", true),
        loaded("http://" + app + "/", true),
        loaded("https://" + app + ":8443/x", true),
        loaded("HTTPS://" + APP + "/x", true),
        loaded("https://" + api + "/v1/reports/7?output=pdf", true),
        loaded("http://app.localhost:1430/index.html", true),
        loaded("https://user:pw@" + api + ":1/", true),
        // The local-page scheme loads whatever its host; blob loads silently but is not
        // internal for new windows.
        loaded("app://localhost/titlebar.html", true),
        loaded("app://elsewhere.example/x", true),
        loaded("APP://LocalHost/", true),
        loaded("blob:https://" + app + "/550e8400-e29b-41d4-a716-446655440000", false),
        // As the window's own document, data: and about: never, and blob: only of an internal
        // origin.
        kept_out("data:text/html,<p>hi</p>", "a top-level data: document: data:<redacted>"),
        kept_out("about:blank", "a top-level about: document: about:<redacted>"),
        kept_out("blob:http://127.0.0.2:8080/550e8400-e29b-41d4-a716-446655440000",
                 "a top-level blob: document of another origin: blob:<redacted>"),
        // Whole hosts only: a sub-domain, a trailing dot, a longer or shorter name is foreign.
        refused("https://x." + app + "/", "https://x." + app + "/"),
        refused("https://" + app + "./", "https://" + app + "./"),
        refused("https://" + app + ".evil.example/", "https://" + app + ".evil.example/"),
        refused("https://" + parent + "/", "https://" + parent + "/"),
        refused("http://localhost/", "http://localhost/"),
        refused("http://127.0.0.1:8080/reports", "http://127.0.0.1/reports"),
        // The log line keeps scheme, host and path only; the opener gets everything.
        refused("https://user:secret@example.org:8080/path?token=abc#frag",
                "https://example.org/path?<redacted>"),
        refused("https://example.org/?", "https://example.org/?<redacted>"),
        // Other schemes leave, even on the application's host, which still counts as internal
        // for new windows (the scheme plays no part there).
        refused("mailto:someone@example.org?subject=Hallo", "mailto:<redacted>"),
        refused("tel:+49301234567", "tel:<redacted>"),
        refused("file:///etc/passwd", "file:<redacted>"),
        refused("quillaret://open?path=/reports", "quillaret://open?<redacted>"),
        kept_out("javascript:alert(1)", "a script address: javascript:<redacted>"),
        refused("ftp://" + app + "/x", "ftp:<redacted>", true),
        refused("ws://" + api + "/socket", "ws:<redacted>", true),
        refused("sc://" + APP + "/x", "sc:<redacted>", true),
        refused("sc://app.localhost/", "sc:<redacted>", true),
        refused("sc:" + app, "sc:<redacted>"),
        // Sign-in providers load inside unless the switch is exactly "1".
        signin_allowed(microsoft + "?client_id=x&state=y", microsoft + "?<redacted>", std::nullopt),
        signin_allowed("https://ACCOUNTS.google.com/o/oauth2/auth", "https://accounts.google.com/o/oauth2/auth", ""),
        signin_allowed("https://appleid.apple.com/auth/authorize", "https://appleid.apple.com/auth/authorize", "1 "),
        signin_allowed("https://login.live.com/", "https://login.live.com/", "true"),
        signin_allowed("http://login.windows.net/x", "http://login.windows.net/x", "yes"),
        refused(microsoft + "?client_id=x", microsoft + "?<redacted>", false, "1"),
        refused("https://accounts.google.com:444/", "https://accounts.google.com/", false, "1"),
        refused("https://evil.accounts.google.com/", "https://evil.accounts.google.com/"),
        refused("https://login.live.com.evil.example/", "https://login.live.com.evil.example/"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ScopedEnv oauth{"QUILLARET_OAUTH_EXTERNAL", c.oauth_external};
        const auto url = url::Url::parse(c.url);
        ASSERT_TRUE(url);
        HeadlessApp h;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const bool loads = handle_navigation(h.app, *url, clicked);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(loads, c.loads);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        const std::vector<std::string> opened =
            c.handed_on ? std::vector<std::string>{url->str()} : std::vector<std::string>{};
        EXPECT_EQ(h.backend->opened_urls, opened);
        EXPECT_EQ(is_internal_app_host(*url), c.internal);
        // The hook gives the same verdict as the function it forwards to.
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(forward_navigation_request(h.app)(*url, clicked), c.loads);
        (void)::testing::internal::GetCapturedStdout();
        (void)::testing::internal::GetCapturedStderr();
    }
}

// Who asked decides for the addresses a page could abuse: a desktop program starts only for the
// user's own click, form or key in the window's own page; a script address never loads; data:,
// about: and blob: documents of another origin never become the window's own document. Web
// addresses are judged by their host alone, whoever asked.
TEST(NavigationPolicy, WhoAskedDecidesForScriptsDocumentsAndDesktopPrograms) {
    ScopedEnv oauth{"QUILLARET_OAUTH_EXTERNAL", std::nullopt};
    using platform::NavigationContext;
    using platform::NavigationTarget;
    enum Outcome { load, open, keep };
    const std::vector<std::pair<std::string, NavigationContext>> contexts = {
        {"a click in the window's own page", {NavigationTarget::top_document, true, false}},
        {"the window's own page, by script alone", {NavigationTarget::top_document, false, false}},
        {"a click, by a document not known", {NavigationTarget::unknown, true, false}},
        {"a script, by a document not known", {NavigationTarget::unknown, false, false}},
        {"a click in a frame", {NavigationTarget::frame, true, false}},
        {"the shell", {NavigationTarget::top_document, false, true}},
    };
    const std::string app = std::string(deployment::app_origin);
    struct Row {
        std::string url;
        std::string redacted;
        std::vector<Outcome> outcomes;  // one per context, in that order
        std::string refusal = "to start a desktop program for a frame or script";
    };
    const std::vector<Row> rows = {
        {app + "/zeiten", "", {load, load, load, load, load, load}},
        {"about:blank", "about:<redacted>", {keep, keep, load, load, load, keep}, "a top-level about: document"},
        {"about:srcdoc", "about:<redacted>", {keep, keep, load, load, load, keep}, "a top-level about: document"},
        {"https://example.org/x?t=1", "https://example.org/x?<redacted>", {open, open, open, open, open, open}},
        {"mailto:someone@example.org", "mailto:<redacted>", {open, keep, keep, keep, keep, keep}},
        {"x-quillaret-test:run?arg=1", "x-quillaret-test:<redacted>", {open, keep, keep, keep, keep, keep}},
        {"quillaret://open?path=/x", "quillaret://open?<redacted>", {open, keep, keep, keep, keep, keep}},
        {"ssh://host.example/", "ssh:<redacted>", {open, keep, keep, keep, keep, keep}},
        {"ftp://" + std::string(url::Url::parse(deployment::app_origin)->host()) + "/x", "ftp:<redacted>",
         {open, keep, keep, keep, keep, keep}},
        {"javascript://" + std::string(url::Url::parse(deployment::app_origin)->host()) + "/%0Aalert(1)",
         "javascript:<redacted>", {keep, keep, keep, keep, keep, keep}, "a script address"},
        {"data:text/html,<script>alert(1)</script>", "data:<redacted>", {keep, keep, load, load, load, keep},
         "a top-level data: document"},
        {"blob:" + app + "/550e8400-e29b-41d4-a716-446655440000", "", {load, load, load, load, load, load}},
        {"blob:app://localhost/550e8400-e29b-41d4-a716-446655440000", "", {load, load, load, load, load, load}},
        {"blob:http://127.0.0.2:8080/550e8400-e29b-41d4-a716-446655440000", "blob:<redacted>",
         {keep, keep, load, load, load, keep}, "a top-level blob: document of another origin"},
        {"blob:null/550e8400-e29b-41d4-a716-446655440000", "blob:<redacted>", {keep, keep, load, load, load, keep},
         "a top-level blob: document of another origin"},
    };
    for (const Row& row : rows) {
        const auto url = url::Url::parse(row.url);
        ASSERT_TRUE(url) << row.url;
        ASSERT_EQ(row.outcomes.size(), contexts.size());
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            SCOPED_TRACE(row.url + ", " + contexts[i].first);
            HeadlessApp h;
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            const bool loads = handle_navigation(h.app, *url, contexts[i].second);
            const std::string out = ::testing::internal::GetCapturedStdout();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(loads, row.outcomes[i] == load);
            if (row.outcomes[i] == open) {
                EXPECT_EQ(h.backend->opened_urls, std::vector<std::string>{url->str()});
                EXPECT_EQ(out, opening + row.redacted + "\n");
                EXPECT_EQ(err, "");
            } else {
                EXPECT_TRUE(h.backend->opened_urls.empty());
                EXPECT_EQ(out, "");
                EXPECT_EQ(err, row.outcomes[i] == keep
                                   ? "[desktop][nav] Refused " + row.refusal + ": " + row.redacted + "\n"
                                   : "");
            }
        }
    }
}

TEST(NavigationPolicy, OpenerFailureIsLoggedAndTheNavigationStaysRefused) {
    HeadlessApp h;
    h.backend->fail("open_url", "no handler for this kind of link");
    const auto url = url::Url::parse("https://example.org/a?secret=1#x");
    ASSERT_TRUE(url);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool loads = handle_navigation(h.app, *url, clicked);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loads);
    EXPECT_EQ(out, std::string(opening) + "https://example.org/a?<redacted>\n");
    EXPECT_EQ(err,
              "[desktop][external] Failed opening https://example.org/a?<redacted>: no handler "
              "for this kind of link\n");
    EXPECT_TRUE(h.backend->opened_urls.empty());
}

// The opener's error text may quote the address the page chose, with its secrets and its line
// breaks: the quote is logged redacted and the rest escaped, so the failure stays one line.
TEST(NavigationPolicy, TheOpenersErrorTextNeverCarriesTheAddressOrALineBreak) {
    HeadlessApp h;
    const std::string address = "x-handler://host/a?token=geheim%0A#f";
    h.backend->fail("open_url", "cannot open \u201C" + address + "\u201D:\nno\u2028handler\x1b[2J " + address);
    const auto url = url::Url::parse(address);
    ASSERT_TRUE(url);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(handle_navigation(h.app, *url, clicked));
    (void)::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[desktop][external] Failed opening x-handler:<redacted>: cannot open \u201Cx-handler:<redacted>"
              "\u201D:\\nno\\u{2028}handler\\x1B[2J x-handler:<redacted>\n");
}

}  // namespace
}  // namespace quillaret::shell
