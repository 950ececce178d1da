// The rules the web views' glue applies to what the engine reports, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/webview_policy.hpp"

namespace quillaret::platform {
namespace {

// Turns text into a parsed address, or nullopt when parsing fails. The tables below use this to
// feed unparseable strings through as an empty address. The places that dereference the result
// with * use only strings that parse.
std::optional<url::Url> address(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Short form so the table rows can name local pages by path alone.
std::string local(std::string_view path) { return local_page_address(path); }

TEST(WebviewPolicy, LoadKeysIgnoreTheFragmentOnly) {
    EXPECT_EQ(load_key(*address("https://a.example/p?q=1#top")), "https://a.example/p?q=1");
    EXPECT_EQ(load_key(*address("HTTPS://A.example:443/p")), "https://a.example/p");
    EXPECT_NE(load_key(*address("https://a.example/p?q=1")), load_key(*address("https://a.example/p?q=2")));
}

// replaced_by_newer_load reports true only when three things hold: the failure's flag is set, the
// failed address is not empty, and its key differs from every tracked pending load. A tracked load
// can sit in either slot, the shell's or the decided one. The cases where the failed address
// matches a slot, even through another fragment, give false. So does a table with nothing tracked.
TEST(WebviewPolicy, OnlyTheFailureOfAReplacedLoadLeavesTheNewerOnesStateAlone) {
    const std::string first = "https://app.example/first";
    const std::string second = "https://app.example/second";
    // PendingLoads holds the shell's load key first and a decided navigation's key second. Each
    // side can be empty.
    const PendingLoads shell_second{second, std::nullopt};
    const PendingLoads decided_second{std::nullopt, second};
    // The bool in each LoadFailure is set in the "stopped" cases and cleared in the one that
    // "failed on its own", which is never counted as replaced.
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
    // The streamed text names the row in a failure message, since the loop alone would not say
    // which case broke.
    for (const Case& c : cases) {
        EXPECT_EQ(replaced_by_newer_load(c.failure), c.replaced) << c.what;
    }
}

// With no hook, every parseable address loads and an unparseable one is refused. With a hook, a
// request matching the shell's pending key loads, even with a gesture and ignoring fragments. If
// that request was redirected, it is asked at the response instead. A gesture sends ordinary,
// loadable addresses to the hook at once. Without a gesture they wait for the response. Schemes
// the view cannot load are asked at once without a gesture, or sent to an activation check with
// one. javascript:, file: and resource: are always asked at once. data: and blob: always wait for
// the response.
TEST(WebviewPolicy, NavigationRequestsReachTheHookWhenTheyShould) {
    const std::string page = "https://app.example/time";
    // The pending key is built with load_key so it has the same form the glue stores and compares.
    const std::string page_key = load_key(*address(page));
    struct Case {
        std::string name;
        std::string url;
        // Only this flag counts as the user's act. Nothing in a row infers a gesture from the
        // navigation's kind.
        bool gesture;  // the user's own, as the engine reports it
        bool redirect;
        bool hook;
        // Default-constructed pending means no load is tracked, so shell-load matching cannot
        // apply.
        PendingLoads pending;
        NavigationDecision expected;
    };
    using D = NavigationDecision;
    const std::vector<Case> cases = {
        {"no hook: anything that parses loads", page, false, false, false, {}, D::load},
        {"no hook: an unparseable address is still refused", "http://[::1", true, false, false, {}, D::refuse},
        {"unparseable with a hook", "https://exa mple.com/", true, false, true, {}, D::refuse},
        {"the shell's own load", page + "#section", false, false, true, {page_key, {}}, D::load},
        {"the shell's own load, redirected", page, false, true, true, {page_key, {}}, D::ask_at_response},
        {"the shell's load, with a gesture, is still the shell's", page, true, false, true, {page_key, {}}, D::load},
        {"another address than the shell's, by the user", "https://other.example/", true, false, true,
         {page_key, {}}, D::ask_now},
        {"by the user", page, true, false, true, {}, D::ask_now},
        {"a redirect of the user's navigation", page, true, true, true, {}, D::ask_now},
        // A page's element.click() or form.submit() is no gesture: nothing but the engine's word
        // for the user counts, whatever kind of navigation it is.
        {"without a gesture (a synthetic click, a script, back, reload)", page, false, false, true, {},
         D::ask_at_response},
        {"a local page without a gesture", local("/titlebar.html"), false, false, true, {}, D::ask_at_response},
        {"data: without a gesture", "data:text/html,hi", false, false, true, {}, D::ask_at_response},
        {"blob: without a gesture", "blob:https://app.example/1", false, false, true, {}, D::ask_at_response},
        {"about:blank without a gesture", "about:blank", false, false, true, {}, D::ask_at_response},
        // Schemes the view cannot load itself never reach a response: asked at once.
        {"mailto: without a gesture", "mailto:someone@example.com", false, false, true, {}, D::ask_now},
        {"a custom scheme without a gesture", "quillaret://open?x=1", false, false, true, {}, D::ask_now},
        {"file: without a gesture", "file:///etc/passwd", false, false, true, {}, D::ask_now},
        {"javascript: without a gesture", "javascript:alert(1)", false, false, true, {}, D::ask_now},
        // data: and blob: are judged as the window's own document at the response, whoever
        // started them: the user, or the shell.
        {"data: by the user", "data:text/html,hi", true, false, true, {}, D::ask_at_response},
        {"blob: by the user", "blob:https://app.example/1", true, false, true, {}, D::ask_at_response},
        {"data: as the shell's load", "data:text/html,hi", false, false, true,
         {load_key(*address("data:text/html,hi")), {}}, D::ask_at_response},
        // What the view cannot load, started by the user: never loaded; the top document says
        // whether its own activation asked for it.
        {"mailto: by the user", "mailto:someone@example.com", true, false, true, {}, D::check_activation},
        {"a custom scheme by the user", "x-app:run", true, false, true, {}, D::check_activation},
        {"ssh by the user", "ssh://host/", true, false, true, {}, D::check_activation},
        // Never tried, even by the user: what the engine would run or show itself.
        {"javascript: by the user", "javascript:alert(1)", true, false, true, {}, D::ask_now},
        {"file: by the user", "file:///etc/passwd", true, false, true, {}, D::ask_now},
        {"resource: by the user", "resource:///org/gtk/x", true, false, true, {}, D::ask_now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request per row keeps fields a row does not set at their defaults instead of
        // carrying over from the previous row.
        NavigationRequest request;
        request.address = address(c.url);
        request.user_gesture = c.gesture;
        request.redirect = c.redirect;
        request.has_hook = c.hook;
        request.pending = c.pending;
        EXPECT_EQ(decide_navigation(request), c.expected);
    }
}

// Without a hook, or for a subframe's document, the response is shown and pending loads are left
// alone, even when a subframe's address fails to parse. A main-frame response with a hook always
// clears pending once it parses. It is shown when its key matches either pending slot and asked
// about otherwise. data: and blob: main-frame documents are asked about even when they match. An
// unparseable main-frame address is refused without clearing.
TEST(WebviewPolicy, ResponsesOfTheMainFrameAreJudgedOnce) {
    const std::string page = "https://app.example/time";
    const std::string key = load_key(*address(page));
    // other_key stands for a pending load whose key no longer matches the response, as after a
    // redirect to another host.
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
        // Both parts of the verdict are checked. Clearing pending decides whether a later response
        // for the same load is judged again.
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
    // With type_supported false, every "show" a main frame would get becomes "download". A
    // subframe stays "show", and "ask" and "refuse" are unchanged. Clearing follows the same rule
    // as above.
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
        // Flipping only type_supported on the same response shows that support alone turns the
        // download into a show.
        response.type_supported = true;
        EXPECT_EQ(allowed_response(response), R::show);
    }
}

// At the request, the target is always unknown, and user_initiated mirrors user_gesture.
// shell_load stays false with nothing pending. At a main-frame response, the target is the top
// document and user_initiated is false here. shell_load is true only while the pending shell key
// equals the response's key, which "#x" does not change.
TEST(WebviewPolicy, TheHookIsToldWhoAsked) {
    NavigationRequest clicked;
    clicked.address = address("https://other.example/");
    const NavigationContext at_request = request_context(clicked);
    EXPECT_EQ(at_request.target, NavigationTarget::unknown);
    EXPECT_FALSE(at_request.user_initiated);
    EXPECT_FALSE(at_request.shell_load);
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

// Only the top document's own "1" makes it the one that asked.
TEST(WebviewPolicy, TheTopDocumentAskedOnlyWhenItsOwnActivationSaysSo) {
    using T = NavigationTarget;
    // Only the exact string "1" names the top document. A missing answer, an empty one, trailing
    // whitespace, "true" or "11" all fall back to frame.
    const std::vector<std::pair<std::optional<std::string>, T>> cases = {
        {"1", T::top_document}, {"0", T::frame}, {std::nullopt, T::frame}, {"", T::frame},
        {"1 ", T::frame},       {"true", T::frame}, {"11", T::frame},
    };
    for (const auto& [answer, expected] : cases) {
        // value_or gives the nullopt row a printable label for the trace.
        SCOPED_TRACE(answer.value_or("(none)"));
        EXPECT_EQ(activation_target(answer), expected);
    }
    // The address reaches the top document as one string literal, whatever it holds.
    const std::string script = activation_query_script("x-app:\"+alert(1)+\"\n\u2028</script>");
    EXPECT_EQ(script, "window.__quillaretActivation(\"x-app:\\\"+alert(1)+\\\"\\n\\u2028</script>\")");
}

// first_page_wait gives no wait when the first field is false. While nobody has asked (second
// field empty), the wait is the limit minus the elapsed time (third field), for example limit −
// 400ms at 400ms. Once asked, it is the grace minus the second field, capped by what remains of
// the limit. At 0ms since asking and limit − 1ms elapsed, that gives 1ms. It returns nullopt once
// either the grace or the limit is used up.
TEST(WebviewPolicy, TheTitleBarsFirstPageWaitsForTheContentsResponseWithinLimits) {
    using std::chrono::milliseconds;
    // Reading both constants from the header keeps every row correct if their values change. Rows
    // such as "asked just now" hold only while the limit exceeds 450ms plus the grace.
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

// decide_new_window refuses without a hook or with an unparseable address. It sends a user-started
// address of a scheme the view cannot load, such as mailto: or a custom scheme, to the activation
// check. Every other parseable request goes to the hook, including javascript:, file:, data:, and
// mailto: from a script.
TEST(WebviewPolicy, NewWindowsNeedAHookAParsedAddressAndARelatedViewAloneInItsWindow) {
    struct Request {
        std::string name;
        std::string url;
        bool gesture;  // the user's own, as the engine reports it
        bool hook;
        NewWindowDecision expected;
    };
    using D = NewWindowDecision;
    const std::vector<Request> requests = {
        {"with a hook", "https://app.example/report", false, true, D::ask},
        {"a foreign address, by the user", "https://other.example/", true, true, D::ask},
        {"a foreign address, by a script", "https://other.example/", false, true, D::ask},
        {"about:blank with a hook", "about:blank", true, true, D::ask},
        {"without a hook", "https://app.example/report", true, false, D::refuse},
        {"unparseable", "https://exa mple.com/", true, true, D::refuse},
        // What the view cannot load, started by the user: the top document says whether its
        // own activation asked for it. Without a gesture the hook refuses it on its own.
        {"mailto: by the user", "mailto:someone@example.com", true, true, D::check_activation},
        {"a custom scheme by the user", "x-app:run", true, true, D::check_activation},
        {"mailto: by a script", "mailto:someone@example.com", false, true, D::ask},
        {"javascript: by the user", "javascript:alert(1)", true, true, D::ask},
        {"file: by the user", "file:///etc/passwd", true, true, D::ask},
        {"data: by the user", "data:text/html,hi", true, true, D::ask},
        {"mailto: without a hook", "mailto:someone@example.com", true, false, D::refuse},
    };
    for (const Request& c : requests) {
        SCOPED_TRACE(c.name);
        NewWindowRequest request;
        request.address = address(c.url);
        request.user_gesture = c.gesture;
        request.has_hook = c.hook;
        EXPECT_EQ(decide_new_window(request), c.expected);
    }

    // Going by the rows, CreatedWindow holds four things: whether the window exists, how many
    // views it has, whether the view is still there, and whether it was made for this request.
    struct Created {
        std::string name;
        CreatedWindow made;
        bool handed_over;
    };
    // Only the first row, with all four conditions met and exactly one view, is handed over. Each
    // other row breaks one condition and is not.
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

// safe_file_name keeps only the last path component, so "../../.bashrc" becomes ".bashrc" and
// "/etc/passwd" becomes "passwd". When that component is empty, ".", or "..", as in "a/..", the
// result is an empty name. Non-ASCII letters and spaces are kept as given.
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

// A refused download is "refused" and never keeps the private folder. A relative or empty
// destination is "unwritable". Any other allowed destination is written. The private folder is
// kept only when the file lands directly inside it; a subfolder below it does not count. Without a
// private folder, nothing is kept.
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
        // The aggregate's order is the allowed flag, then the destination, then the private
        // folder.
        const DownloadVerdict verdict = decide_download_destination({c.allowed, c.destination, c.private_folder});
        EXPECT_EQ(verdict.outcome, c.outcome);
        EXPECT_EQ(verdict.keep_private_folder, c.keep_folder);
    }
}

// address_within_document returns nothing during a provisional navigation. Otherwise it parses the
// next address and returns its normalised form only when the scheme, host and port equal the
// committed address's. Path, query and fragment may differ, as with pushState. An empty or
// unparseable next address gives nothing.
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
    // An empty committed address also gives nothing, even when the next one parses.
    EXPECT_EQ(address_within_document(false, "", committed), std::nullopt);
}

// local_page_address joins the local origin with the path, collapsing leading slashes to one and
// mapping "" to "/". local_page_key works only on the local scheme together with the local host.
// It returns the path with the query and fragment cut, percent escapes decoded and dot segments
// resolved, so "/../secret" becomes "/secret". The bare origin gives "/".
TEST(WebviewPolicy, LocalPageAddressesMapToPageKeys) {
    // The origin is built from the two constants so the expectations follow whatever values they
    // hold.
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
