// The rules the web views' glue applies to what the engine reports, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/webview_policy.hpp"

namespace quillaret::platform {
namespace {

std::optional<url::Url> address(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string local(std::string_view path) { return local_page_address(path); }

TEST(WebviewPolicy, LoadKeysIgnoreTheFragmentOnly) {
    EXPECT_EQ(load_key(*address("https://a.example/p?q=1#top")), "https://a.example/p?q=1");
    EXPECT_EQ(load_key(*address("HTTPS://A.example:443/p")), "https://a.example/p");
    EXPECT_NE(load_key(*address("https://a.example/p?q=1")), load_key(*address("https://a.example/p?q=2")));
}

TEST(WebviewPolicy, OnlyTheFailureOfAReplacedLoadLeavesTheNewerOnesStateAlone) {
    const std::string first = "https://app.example/first";
    const std::string second = "https://app.example/second";
    const PendingLoads shell_second{second, std::nullopt};
    const PendingLoads decided_second{std::nullopt, second};
    struct Case {
        const char* what;
        LoadFailure failure;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"the shell's second load stopped the first", {first, true, shell_second}, true},
        {"a page's decided navigation stopped the first", {first, true, decided_second}, true},
        {"the tracked load itself was stopped", {second, true, shell_second}, false},
        {"the same address, another fragment", {second + "#a", true, shell_second}, false},
        {"a load that failed on its own", {first, false, shell_second}, false},
        {"no load is tracked", {first, true, PendingLoads{}}, false},
        {"the tracked load is the one that failed", {first, true, PendingLoads{first, std::nullopt}}, false},
        {"the shell's load follows a page's decided one, which failed", {first, true, PendingLoads{second, first}},
         false},
        {"no address failed", {"", true, shell_second}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replaced_by_newer_load(c.failure), c.replaced) << c.what;
    }
}

TEST(WebviewPolicy, NavigationRequestsReachTheHookWhenTheyShould) {
    const std::string page = "https://app.example/time";
    const std::string page_key = load_key(*address(page));
    struct Case {
        std::string name;
        std::string url;
        NavigationKind kind;
        bool gesture;
        bool redirect;
        bool hook;
        PendingLoads pending;
        NavigationDecision expected;
    };
    using K = NavigationKind;
    using D = NavigationDecision;
    const std::vector<Case> cases = {
        {"no hook: anything that parses loads", page, K::other, false, false, false, {}, D::load},
        {"no hook: an unparseable address is still refused", "http://[::1", K::link_clicked, true,
         false, false, {}, D::refuse},
        {"unparseable with a hook", "https://exa mple.com/", K::link_clicked, true, false, true, {},
         D::refuse},
        {"the shell's own load", page + "#section", K::other, false, false, true, {page_key, {}}, D::load},
        {"the shell's own load, redirected", page, K::other, false, true, true, {page_key, {}},
         D::ask_at_response},
        {"the shell's load, but a link to it with a gesture is still the shell's", page,
         K::link_clicked, true, false, true, {page_key, {}}, D::load},
        {"another address than the shell's, clicked", "https://other.example/", K::link_clicked,
         false, false, true, {page_key, {}}, D::ask_now},
        {"a link click", page, K::link_clicked, false, false, true, {}, D::ask_now},
        {"a form submission", page, K::form_submitted, false, false, true, {}, D::ask_now},
        {"a form resubmission", page, K::form_resubmitted, false, false, true, {}, D::ask_now},
        {"script navigation with a gesture", page, K::other, true, false, true, {}, D::ask_now},
        {"script navigation without a gesture", page, K::other, false, false, true, {}, D::ask_at_response},
        {"back and forward without a gesture", page, K::back_forward, false, false, true, {},
         D::ask_at_response},
        {"reload without a gesture", page, K::reload, false, false, true, {}, D::ask_at_response},
        {"a redirect of a click", page, K::link_clicked, false, true, true, {}, D::ask_now},
        {"a local page without a gesture", local("/titlebar.html"), K::other, false, false, true, {},
         D::ask_at_response},
        {"data: without a gesture", "data:text/html,hi", K::other, false, false, true, {}, D::ask_at_response},
        {"blob: without a gesture", "blob:https://app.example/1", K::other, false, false, true, {},
         D::ask_at_response},
        {"about:blank without a gesture", "about:blank", K::other, false, false, true, {}, D::ask_at_response},
        // Schemes the view cannot load itself never reach a response: asked at once.
        {"mailto: without a gesture", "mailto:someone@example.com", K::other, false, false, true, {}, D::ask_now},
        {"a custom scheme without a gesture", "quillaret://open?x=1", K::other, false, false, true, {},
         D::ask_now},
        {"file: without a gesture", "file:///etc/passwd", K::other, false, false, true, {}, D::ask_now},
        {"javascript: without a gesture", "javascript:alert(1)", K::other, false, false, true, {}, D::ask_now},
        // data: and blob: are judged as the window's own document at the response, whoever
        // started them: a click, or the shell.
        {"data: clicked", "data:text/html,hi", K::link_clicked, true, false, true, {}, D::ask_at_response},
        {"blob: clicked", "blob:https://app.example/1", K::link_clicked, true, false, true, {},
         D::ask_at_response},
        {"data: as the shell's load", "data:text/html,hi", K::other, false, false, true,
         {load_key(*address("data:text/html,hi")), {}}, D::ask_at_response},
        // What the view cannot show, asked for by the user: the engine tries it, and only the
        // main frame's failure says that the top document asked.
        {"mailto: clicked", "mailto:someone@example.com", K::link_clicked, false, false, true, {},
         D::confirm_top_document},
        {"a custom scheme by a form", "x-app:run", K::form_submitted, false, false, true, {},
         D::confirm_top_document},
        {"a custom scheme by script with a gesture", "ssh://host/", K::other, true, false, true, {},
         D::confirm_top_document},
        // Never tried, even when clicked: what the engine would run or show itself.
        {"javascript: clicked", "javascript:alert(1)", K::link_clicked, true, false, true, {}, D::ask_now},
        {"file: clicked", "file:///etc/passwd", K::link_clicked, true, false, true, {}, D::ask_now},
        {"resource: clicked", "resource:///org/gtk/x", K::link_clicked, true, false, true, {}, D::ask_now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationRequest request;
        request.address = address(c.url);
        request.kind = c.kind;
        request.user_gesture = c.gesture;
        request.redirect = c.redirect;
        request.has_hook = c.hook;
        request.pending = c.pending;
        EXPECT_EQ(decide_navigation(request), c.expected);
    }
}

TEST(WebviewPolicy, ResponsesOfTheMainFrameAreJudgedOnce) {
    const std::string page = "https://app.example/time";
    const std::string key = load_key(*address(page));
    const std::string other_key = load_key(*address("https://elsewhere.example/"));
    struct Case {
        std::string name;
        std::string url;
        bool main_frame;
        bool hook;
        PendingLoads pending;
        ResponseDecision expected;
        bool clears;
    };
    using R = ResponseDecision;
    const std::vector<Case> cases = {
        {"no hook", page, true, false, {key, key}, R::show, false},
        {"a subframe's document", page, false, true, {key, {}}, R::show, false},
        {"a subframe's, unparseable", "http://[::1", false, true, {}, R::show, false},
        {"main frame, unparseable", "http://[::1", true, true, {key, {}}, R::refuse, false},
        {"the shell's own load", page + "#x", true, true, {key, {}}, R::show, true},
        {"already allowed at the request", page, true, true, {{}, key}, R::show, true},
        {"the shell's load redirected elsewhere", page, true, true, {other_key, {}}, R::ask, true},
        {"an allowed load redirected elsewhere", page, true, true, {{}, other_key}, R::ask, true},
        {"a navigation nobody decided", page, true, true, {}, R::ask, true},
        // data: and blob: documents of the main frame are always judged.
        {"data: the shell started", "data:text/html,hi", true, true,
         {load_key(*address("data:text/html,hi")), {}}, R::ask, true},
        {"blob: already allowed", "blob:https://app.example/1", true, true,
         {{}, load_key(*address("blob:https://app.example/1"))}, R::ask, true},
        {"blob: in a subframe", "blob:https://other.example/1", false, true, {}, R::show, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationResponse response;
        response.address = address(c.url);
        response.main_frame_main_resource = c.main_frame;
        response.has_hook = c.hook;
        response.pending = c.pending;
        const ResponseVerdict verdict = decide_response(response);
        EXPECT_EQ(verdict.decision, c.expected);
        EXPECT_EQ(verdict.clears_pending, c.clears);
    }

    // A main-frame document the view cannot show (a zip, an octet stream) is downloaded once
    // it may load; a frame's is left to the engine, which drops it.
    const std::vector<Case> unshowable = {
        {"no hook", page, true, false, {}, R::download, false},
        {"a subframe's document", page, false, true, {key, {}}, R::show, false},
        {"main frame, unparseable", "http://[::1", true, true, {key, {}}, R::refuse, false},
        {"the shell's own load", page, true, true, {key, {}}, R::download, true},
        {"already allowed at the request", page, true, true, {{}, key}, R::download, true},
        {"a navigation nobody decided", page, true, true, {}, R::ask, true},
    };
    for (const Case& c : unshowable) {
        SCOPED_TRACE("cannot show: " + c.name);
        NavigationResponse response;
        response.address = address(c.url);
        response.main_frame_main_resource = c.main_frame;
        response.has_hook = c.hook;
        response.pending = c.pending;
        response.type_supported = false;
        const ResponseVerdict verdict = decide_response(response);
        EXPECT_EQ(verdict.decision, c.expected);
        EXPECT_EQ(verdict.clears_pending, c.clears);
        // What a yes of the hook leads to.
        EXPECT_EQ(allowed_response(response), c.main_frame ? R::download : R::show);
        response.type_supported = true;
        EXPECT_EQ(allowed_response(response), R::show);
    }
}

TEST(WebviewPolicy, TheHookIsToldWhoAsked) {
    NavigationRequest clicked;
    clicked.address = address("mailto:a@example.com");
    clicked.kind = NavigationKind::link_clicked;
    const NavigationContext at_request = request_context(clicked);
    EXPECT_EQ(at_request.target, NavigationTarget::unknown);
    EXPECT_TRUE(at_request.user_initiated);
    EXPECT_FALSE(at_request.shell_load);
    clicked.kind = NavigationKind::other;
    EXPECT_FALSE(request_context(clicked).user_initiated);
    clicked.user_gesture = true;
    EXPECT_TRUE(request_context(clicked).user_initiated);

    NavigationResponse response;
    response.address = address("https://app.example/a#x");
    response.main_frame_main_resource = true;
    EXPECT_EQ(response_context(response).target, NavigationTarget::top_document);
    EXPECT_FALSE(response_context(response).user_initiated);
    EXPECT_FALSE(response_context(response).shell_load);
    response.pending.shell_load = load_key(*address("https://app.example/a"));
    EXPECT_TRUE(response_context(response).shell_load);
    response.pending.shell_load = load_key(*address("https://app.example/b"));
    EXPECT_FALSE(response_context(response).shell_load);
}

// Only the main frame's failure to show an address, with the focus in the top document and the
// address offered by it, makes the top document the one that asked.
TEST(WebviewPolicy, TheTopDocumentAskedOnlyWhenItsOwnPageOffersTheAddress) {
    struct Case {
        bool main_frame_failed;
        std::string answer;
        NavigationTarget expected;
    };
    using T = NavigationTarget;
    const std::vector<Case> cases = {
        {true, "-o", T::top_document},  // its own link or form, the focus in it
        {true, "fo", T::frame},         // the focus in a frame: a frame's link aimed at the top
        {true, "--", T::frame},         // moved there by script: the page offers no such address
        {true, "f-", T::frame},
        {false, "-o", T::frame},        // no failure of the main frame: a frame's own navigation
        {true, "", T::frame},           // the probe did not answer
        {true, "-o ", T::frame},
        {true, "-O", T::frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer + (c.main_frame_failed ? " after a failure" : " without a failure"));
        EXPECT_EQ(confirmed_target({c.main_frame_failed, c.answer}), c.expected);
    }
    // The address reaches the probe as one string literal, whatever it holds.
    const std::string script = top_document_probe_script("x-app:\"+alert(1)+\"\n\u2028</script>");
    EXPECT_NE(script.find("(\"x-app:\\\"+alert(1)+\\\"\\n\\u2028</script>\")"), std::string::npos) << script;
}

TEST(WebviewPolicy, TheTitleBarsFirstPageWaitsForTheContentsResponseWithinLimits) {
    using std::chrono::milliseconds;
    const milliseconds grace = first_page_grace;
    const milliseconds limit = first_page_hold_limit;
    struct Case {
        const char* what;
        FirstPageHold hold;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        {"no other view waits for its document", {false, std::nullopt, milliseconds(0)}, std::nullopt},
        {"nor after a while", {false, milliseconds(5), milliseconds(300)}, std::nullopt},
        {"the content's web process not asking yet", {true, std::nullopt, milliseconds(0)}, limit},
        {"still not asking", {true, std::nullopt, milliseconds(400)}, limit - milliseconds(400)},
        {"asked just now", {true, milliseconds(0), milliseconds(450)}, grace},
        {"asked a moment ago", {true, grace / 2, milliseconds(450)}, grace - grace / 2},
        {"the grace is over", {true, grace, milliseconds(500)}, std::nullopt},
        {"long after asking", {true, milliseconds(900), milliseconds(1400)}, std::nullopt},
        {"the limit ends the grace early", {true, milliseconds(0), limit - milliseconds(1)}, milliseconds(1)},
        {"the limit is over, never asked", {true, std::nullopt, limit}, std::nullopt},
        {"the limit is over, within the grace", {true, milliseconds(0), limit + milliseconds(5)}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_page_wait(c.hold), c.wait) << c.what;
    }
}

TEST(WebviewPolicy, NewWindowsNeedAHookAParsedAddressAndARelatedViewAloneInItsWindow) {
    struct Request {
        std::string name;
        std::string url;
        bool hook;
        NewWindowDecision expected;
    };
    const std::vector<Request> requests = {
        {"with a hook", "https://app.example/report", true, NewWindowDecision::ask},
        {"about:blank with a hook", "about:blank", true, NewWindowDecision::ask},
        {"without a hook", "https://app.example/report", false, NewWindowDecision::refuse},
        {"unparseable", "https://exa mple.com/", true, NewWindowDecision::refuse},
    };
    for (const Request& c : requests) {
        SCOPED_TRACE(c.name);
        NewWindowRequest request;
        request.address = address(c.url);
        request.has_hook = c.hook;
        EXPECT_EQ(decide_new_window(request), c.expected);
    }

    struct Created {
        std::string name;
        CreatedWindow made;
        bool handed_over;
    };
    const std::vector<Created> created = {
        {"a related view alone in its window", {true, 1, true, true}, true},
        {"no such window", {false, 0, false, false}, false},
        {"a window of two views", {true, 2, true, true}, false},
        {"a window without views", {true, 0, false, false}, false},
        {"a view that is gone", {true, 1, false, false}, false},
        {"a view not made for this request", {true, 1, true, false}, false},
    };
    for (const Created& c : created) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hand_over_created_view(c.made), c.handed_over);
    }
}

TEST(WebviewPolicy, SuggestedDownloadNamesLoseTheirFolders) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        // No name: the download hook names the file after its address.
        {"folder/", ""},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"Stunden März.csv", "Stunden März.csv"},
    };
    for (const auto& [suggested, expected] : cases) {
        SCOPED_TRACE(suggested);
        EXPECT_EQ(safe_file_name(suggested), expected);
    }
}

TEST(WebviewPolicy, DownloadsAreWrittenOnlyWhereAllowedAndTheProposalFolderStaysOnlyWhenUsed) {
    const std::filesystem::path folder = "/tmp/quillaret-download-abc123";
    struct Case {
        std::string name;
        bool allowed;
        std::filesystem::path destination;
        std::optional<std::filesystem::path> private_folder;
        DownloadOutcome outcome;
        bool keep_folder;
    };
    using O = DownloadOutcome;
    const std::vector<Case> cases = {
        {"the proposal, kept", true, folder / "report.pdf", folder, O::write, true},
        {"moved elsewhere", true, "/home/u/Downloads/report.pdf", folder, O::write, false},
        {"moved into a folder below the proposal's", true, folder / "sub" / "report.pdf", folder,
         O::write, false},
        {"refused", false, folder / "report.pdf", folder, O::refused, false},
        {"refused, without a private folder", false, "/tmp/report.pdf", std::nullopt, O::refused, false},
        {"a relative destination", true, "report.pdf", folder, O::unwritable, false},
        {"an empty destination", true, "", folder, O::unwritable, false},
        {"no private folder could be made", true, "/tmp/report.pdf", std::nullopt, O::write, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DownloadVerdict verdict = decide_download_destination({c.allowed, c.destination, c.private_folder});
        EXPECT_EQ(verdict.outcome, c.outcome);
        EXPECT_EQ(verdict.keep_private_folder, c.keep_folder);
    }
}

TEST(WebviewPolicy, OnlyMovesWithinTheOriginCountAsTheDocumentsAddress) {
    const std::string committed = "https://app.example/time";
    struct Case {
        std::string name;
        bool provisional;
        std::string next;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a fragment", false, committed + "#week", committed + "#week"},
        {"pushState to another path", false, "https://app.example/other?x=1", "https://app.example/other?x=1"},
        {"normalised as parsed", false, "HTTPS://APP.example:443/a", "https://app.example/a"},
        {"during a navigation", true, committed + "#week", std::nullopt},
        {"another host", false, "https://evil.example/time", std::nullopt},
        {"another scheme", false, "http://app.example/time", std::nullopt},
        {"another port", false, "https://app.example:8443/time", std::nullopt},
        {"unparseable", false, "http://[::1", std::nullopt},
        {"empty", false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(address_within_document(c.provisional, committed, c.next), c.expected);
    }
    EXPECT_EQ(address_within_document(false, "", committed), std::nullopt);
}

TEST(WebviewPolicy, LocalPageAddressesMapToPageKeys) {
    const std::string origin = std::string(local_page_scheme) + "://" + std::string(local_page_host);
    EXPECT_EQ(local_page_address("titlebar.html"), origin + "/titlebar.html");
    EXPECT_EQ(local_page_address("//titlebar.html"), origin + "/titlebar.html");
    EXPECT_EQ(local_page_address(""), origin + "/");
    struct Case {
        std::string address;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {origin + "/titlebar.html", "/titlebar.html"},
        {origin + "/titlebar.html?x=1#y", "/titlebar.html"},
        {origin, "/"},
        {origin + "/a%20b.html", "/a b.html"},
        {origin + "/../secret", "/secret"},
        {std::string(local_page_scheme) + "://elsewhere/titlebar.html", std::nullopt},
        {"https://" + std::string(local_page_host) + "/titlebar.html", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(local_page_key(c.address), c.key);
    }
}

}  // namespace
}  // namespace quillaret::platform
