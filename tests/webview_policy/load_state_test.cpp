// A web view's load state, played as the engine and the shell would: each row is a sequence of
// events with the verdict and the actions each must give. The sequences that went wrong before
// in real windows (a shell load replacing the first page, a stopped load reported after the new
// one began, a failed load then a reload, a held title-bar page then a navigation, a view that
// goes with a check of the top document under way) are rows here.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/load_state.hpp"

namespace quillaret::platform {

// What a failed expectation prints.
void PrintTo(const LoadAction& action, std::ostream* out) {
    // googletest finds this overload by argument-dependent lookup and uses it to print each
    // LoadAction when an EXPECT_EQ on a step's actions fails. The visit picks the variant's
    // alternative at compile time and writes its tag with the fields a row sets, so a mismatch
    // shows which action and which address differ.
    std::visit(
        [out](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // Each branch prints only the fields the rows compare, for example Load with its href
            // and AskHook with its address, target as an integer, the user flag and the shell
            // flag.
            if constexpr (std::is_same_v<T, Load>) *out << "Load(" << a.href << ")";
            else if constexpr (std::is_same_v<T, PageReload>) *out << "PageReload";
            else if constexpr (std::is_same_v<T, AskHook>)
                *out << "AskHook(" << a.address.str() << ", target " << int(a.context.target) << ", user "
                     << a.context.user_initiated << ", shell " << a.context.shell_load << ")";
            else if constexpr (std::is_same_v<T, NewDocument>) *out << "NewDocument";
            else if constexpr (std::is_same_v<T, SendIdentity>) *out << "SendIdentity";
            else if constexpr (std::is_same_v<T, Report>) *out << "Report";
            else if constexpr (std::is_same_v<T, Hold>) *out << "Hold(" << a.after.count() << " ms)";
            else if constexpr (std::is_same_v<T, Release>) *out << "Release";
            else if constexpr (std::is_same_v<T, CheckActivation>)
                *out << "CheckActivation(" << a.href << ", " << a.serial << ")";
            else if constexpr (std::is_same_v<T, AskNewWindowHook>)
                *out << "AskNewWindowHook(" << a.address.str() << ", target " << int(a.context.target) << ")";
            else if constexpr (std::is_same_v<T, RefuseDocument>) *out << "RefuseDocument";
            else if constexpr (std::is_same_v<T, Reveal>) *out << "Reveal";
            else if constexpr (std::is_same_v<T, RestoreTimer>) *out << "RestoreTimer(" << a.after.count() << " ms)";
            else if constexpr (std::is_same_v<T, RefuseUnparseable>)
                *out << "RefuseUnparseable(" << a.area << ", " << a.text << ")";
        },
        action);
}

namespace {

using namespace std::chrono_literals;
using V = Verdict;

// A default-constructed time point is the clock's epoch; every time in the hold rows is an offset
// from it, and hold() places the hold at this same instant, so t0 + 10ms means 10 ms after the
// hold began.
const LoadClock::time_point t0{};

// Dereferences the parse result, so it is used only with addresses the rows know to parse. The
// unparseable address reaches LoadState through request(), response() and new_window(), which pass
// raw text.
url::Url address(std::string_view text) { return *url::Url::parse(text); }

// One event and what it must give.
struct Step {
    // Shown by SCOPED_TRACE, so a failure names the event as well as the sequence.
    std::string event;
    // Plays the event on the shared state and returns what LoadState gave, to be compared field by
    // field with the three fields below.
    std::function<LoadStep(LoadState&)> run;
    // The rows' defaults: engine verdict, no actions and an error_page of true. A row must
    // override these wherever LoadState is to give something else.
    V verdict = V::engine;
    // Compared as a whole vector, so both the set of actions and their order must match.
    std::vector<LoadAction> actions;
    // True by default, so only a row that sets false expects it off, as the failure of an address
    // the engine cannot show does.
    bool error_page = true;
};

// The view's first page as an external address; LoadState answers with the Load it should start.
std::function<LoadStep(LoadState&)> first(std::string url) {
    return [url](LoadState& s) { return s.first_page(WebviewUrl::external(url)); };
}
// A navigation the shell itself starts. It takes a parsed address, unlike the engine events, which
// take raw text.
std::function<LoadStep(LoadState&)> shell(std::string url) {
    return [url](LoadState& s) { return s.shell_navigate(address(url)); };
}
// A navigation request; `gesture`: the engine reports the user's gesture.
std::function<LoadStep(LoadState&)> request(std::string uri, bool gesture = false) {
    // The third field is false here, while the redirect row calls requested directly with true, so
    // this helper plays only the first kind of request.
    return [=](LoadState& s) { return s.requested({uri, gesture, false}); };
}
// The same event for a link that asks for a new window. Its third field is always true.
std::function<LoadStep(LoadState&)> new_window(std::string uri, bool gesture = false) {
    return [=](LoadState& s) { return s.new_window_requested({uri, gesture, true}); };
}
// A real press of the user in the view.
std::function<LoadStep(LoadState&)> press() {
    // Records the user's press and returns a default LoadStep. Its rows expect engine, no actions
    // and an error_page of true, which is what that default has to hold.
    return [](LoadState& s) {
        s.user_input();
        return LoadStep{};
    };
}
// main_frame false plays a subframe's response, which the rows expect never to be asked about.
std::function<LoadStep(LoadState&)> response(std::string uri, bool main_frame = true) {
    return [=](LoadState& s) { return s.response({uri, main_frame, true}); };
}
// The hook's answer to the question LoadState asked last. With it the verdict becomes use, engine
// or ignore, depending on whether the question was asked at a request, a response or a commit.
std::function<LoadStep(LoadState&)> answer(bool allowed) {
    return [=](LoadState& s) { return s.answered(allowed); };
}
// The time matters only for the first page's status, where the earliest start is kept.
std::function<LoadStep(LoadState&)> started(LoadClock::time_point at = t0) {
    return [=](LoadState& s) { return s.started(at); };
}
std::function<LoadStep(LoadState&)> committed(std::string uri) {
    return [=](LoadState& s) { return s.committed(uri); };
}
std::function<LoadStep(LoadState&)> finished() {
    return [](LoadState& s) { return s.finished(); };
}
// stopped plays a load ended by another load or by a script. cannot_show plays an address the
// engine has no way to display.
std::function<LoadStep(LoadState&)> failed(std::string uri, bool stopped, bool cannot_show = false) {
    return [=](LoadState& s) { return s.failed({uri, stopped, cannot_show}); };
}
std::function<LoadStep(LoadState&)> reload() {
    return [](LoadState& s) { return s.reload(); };
}
std::function<LoadStep(LoadState&)> gone() {
    return [](LoadState& s) { return s.view_gone(); };
}
// Holds the title-bar page at t0 instead of loading it, leaving the hold_expired calls to decide
// when it is loaded.
std::function<LoadStep(LoadState&)> hold(std::string url) {
    return [url](LoadState& s) { return s.hold_first_page(WebviewUrl::external(url), t0); };
}
// others lists the first-page status of the other views. LoadState waits while one of them is
// still loading, bounded by the grace and the overall limit.
std::function<LoadStep(LoadState&)> hold_expires(LoadClock::time_point at, std::vector<FirstPageStatus> others) {
    return [=](LoadState& s) { return s.hold_expired(at, others); };
}
std::function<LoadStep(LoadState&)> restore_due() {
    return [](LoadState& s) { return s.restore_due(); };
}
// The top document's reply to the check with this serial. In the rows "1" counts as yes, while "0"
// and nullopt count as no.
std::function<LoadStep(LoadState&)> activation(std::uint64_t serial, std::optional<std::string> answer) {
    return [=](LoadState& s) { return s.activation_checked(serial, answer); };
}

// One scenario: a label, the events in order and the document the view must show once all of them
// are played.
struct Sequence {
    std::string what;
    std::vector<Step> steps;
    // An empty string means no document was ever committed, or the committed one was refused.
    std::string document;  // the document the view shows at the end
};

// Uses a fresh LoadState per sequence, so no state leaks between rows. EXPECT rather than ASSERT
// lets later steps still run after a mismatch. The two traces make a failure name both the
// sequence and the event. has_hook false builds the title-bar kind of view, which has no hook to
// ask.
void play(const Sequence& sequence, bool has_hook = true) {
    SCOPED_TRACE(sequence.what);
    LoadState state(has_hook);
    for (const Step& step : sequence.steps) {
        SCOPED_TRACE(step.event);
        const LoadStep got = step.run(state);
        EXPECT_EQ(got.verdict, step.verdict);
        EXPECT_EQ(got.actions, step.actions);
        EXPECT_EQ(got.error_page, step.error_page);
    }
    EXPECT_EQ(state.document(), sequence.document);
}

// All three addresses share one origin. The within-document test relies on this to show that a
// same-origin change moves the document.
const std::string app = "https://app.example/";
const std::string page = "https://app.example/time";
const std::string other = "https://app.example/other";

// Builds the AskHook a row expects. shell defaults to false because the checked addresses come
// from the page, not the shell.
AskHook ask(std::string url, NavigationTarget target, bool user, bool shell = false) {
    return AskHook{address(url), NavigationContext{target, user, shell}};
}

// The shell's own loads are never asked about, while other navigations are asked once. A
// navigation asked at its request keeps that answer, so a late stop does not lose it. A navigation
// no one asked about is judged at its main-frame response.
TEST(LoadState, TheShellsLoadsAndThePagesAreJudgedOnce) {
    // Traced first row: first(app) gives Load, and its request gives nothing. The start and the
    // response each give Report, as the first page's start and end. The commit gives NewDocument,
    // and finished gives SendIdentity. In the second row the late stop of the replaced first load
    // gives nothing, because the shell's new load is still pending. An answer of true gives use
    // when asked at a request but engine when asked at a response. Addresses that do not parse are
    // refused with an area of "nav" or "new-window".
    const std::vector<Sequence> sequences = {
        {"the first page is the shell's: shown without asking the hook",
         {{"first page", first(app), V::engine, {Load{app}}},
          {"its request", request(app), V::engine, {}},
          {"started", started(), V::engine, {Report{}}},
          {"its response", response(app), V::engine, {Report{}}},
          {"committed", committed(app), V::engine, {NewDocument{}}},
          {"finished", finished(), V::engine, {SendIdentity{}}}},
         app},
        {"a shell load replacing the first page keeps its own state when the first is stopped",
         {{"first page", first(app), V::engine, {Load{app}}},
          {"started", started(), V::engine, {Report{}}},
          {"the shell navigates", shell(page), V::engine, {Load{page}}},
          {"the first page's stop, reported late", failed(app, true), V::engine, {}},
          {"the shell's page answers", response(page), V::engine, {Report{}}},
          {"committed", committed(page), V::engine, {NewDocument{}}}},
         page},
        {"a page's navigation decided at its request is not asked again when a stop comes between",
         {{"first page", first(app), V::engine, {Load{app}}},
          {"committed", committed(app), V::engine, {Report{}, NewDocument{}}},
          {"the user's click", press(), V::engine, {}},
          {"a link", request(page, true), V::ask, {}},
          {"the hook allows it", answer(true), V::use, {}},
          {"started", started(), V::engine, {}},
          {"another link stopped by it... reported after", failed(other, true), V::engine, {}},
          {"the response", response(page), V::engine, {}},
          {"committed", committed(page), V::engine, {NewDocument{}}}},
         page},
        {"a redirect of the shell's load elsewhere is judged at the response",
         {{"shell", shell(page), V::engine, {Load{page}}},
          {"redirected", [](LoadState& s) { return s.requested({other, false, true}); }, V::engine, {}},
          {"the response of the redirect", response(other), V::ask, {}},
          {"the hook refuses", answer(false), V::ignore, {}}},
         ""},
        {"a navigation nobody decided: asked at the main frame's response, a frame's is not",
         {{"a frame's document", response(other, false), V::engine, {}},
          {"the top document's", response(other), V::ask, {}},
          {"allowed", answer(true), V::engine, {}},
          {"committed", committed(other), V::engine, {NewDocument{}}}},
         other},
        {"an address that does not parse is refused and logged",
         {{"request", request("http://[::1", true), V::ignore, {RefuseUnparseable{"nav", "http://[::1"}}},
          {"response", response("http://[::1"), V::ignore, {RefuseUnparseable{"nav", "http://[::1"}}},
          {"a new window", new_window("http://[::1"), V::ignore, {RefuseUnparseable{"new-window", "http://[::1"}}}},
         ""},
    };
    // Every sequence is played with a hook.
    for (const Sequence& sequence : sequences) play(sequence);
}

// A failure that is not a stop makes LoadState remember the address. The next reload loads that
// address again, and the request that follows counts as the page's own, so it is not asked about.
// Once that load has started, a further reload is left to the page as PageReload. A stop, or an
// address the engine cannot show, records nothing, so a reload is simply PageReload.
TEST(LoadState, AFailedLoadIsLoadedAgainByAReload) {
    const std::vector<Sequence> sequences = {
        {"failed, then reload: the failed address again, as the page's navigation",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"started", started(), V::engine, {Report{}}},
          {"failed", failed(page, false), V::engine, {Report{}}, true},
          {"the error page starts", started(), V::engine, {}},
          {"the error page commits", committed(page), V::engine, {NewDocument{}}},
          {"reload", reload(), V::engine, {Load{page}}},
          {"its request is the page's: judged at its response", request(page), V::engine, {}},
          {"started", started(), V::engine, {}},
          {"a second reload is the page's own", reload(), V::engine, {PageReload{}}}},
         page},
        {"a stopped load shows no error page and leaves nothing to load again",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"stopped", failed(page, true), V::engine, {Report{}}, true},
          {"reload", reload(), V::engine, {PageReload{}}}},
         ""},
        {"an address the engine cannot show leaves the page without an error page",
         {{"failed", failed("x-other:1", false, true), V::engine, {}, false},
          {"reload", reload(), V::engine, {PageReload{}}}},
         ""},
    };
    // The cannot-show row gives no Report, since no first page was set. It also expects error_page
    // false, the only row that does.
    for (const Sequence& sequence : sequences) play(sequence);
}

// The hold's timing: with another view's content waiting but not started at 10 ms, the wait runs
// to the overall limit, so the timer is set for first_page_hold_limit - 10ms. If that content
// started at 5 ms, 5 ms of grace are used and the timer is set for first_page_grace - 5ms. At 30
// ms, 25 ms after that start, the grace is over, so the hold is released and the page loaded.
// After that, and after a shell navigation, a reload or the view going, a late timer gives
// nothing.
TEST(LoadState, AHeldTitleBarPageWaitsBrieflyAndGivesWayToTheShell) {
    // Content asked for but not yet started. asked_for is the same content started at t0 + 5ms.
    const FirstPageStatus waiting{true, std::nullopt};
    const FirstPageStatus asked_for{true, t0 + 5ms};
    const std::vector<Sequence> sequences = {
        {"held while the content waits, then loaded once the grace has passed",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"content not asked for yet", hold_expires(t0 + 10ms, {waiting}), V::engine,
           {Hold{first_page_hold_limit - 10ms}}},
          {"content asked for 5 ms ago", hold_expires(t0 + 10ms, {asked_for}), V::engine,
           {Hold{first_page_grace - 5ms}}},
          {"grace over", hold_expires(t0 + 30ms, {asked_for}), V::engine, {Release{}, Load{page}}},
          {"its timer again: nothing", hold_expires(t0 + 40ms, {}), V::engine, {}}},
         ""},
        {"no other view waits: loaded at once",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"looked at", hold_expires(t0, {FirstPageStatus{}}), V::engine, {Release{}, Load{page}}}},
         ""},
        {"the limit in all",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"after the limit", hold_expires(t0 + first_page_hold_limit, {waiting}), V::engine,
           {Release{}, Load{page}}}},
         ""},
        {"a navigation of the shell while held: the held page is never loaded over it",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"the shell navigates", shell(other), V::engine, {Release{}, Load{other}}},
          {"the hold's timer, late", hold_expires(t0 + 2s, {}), V::engine, {}}},
         ""},
        {"a reload while held loads the held page",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"reload", reload(), V::engine, {Release{}, Load{page}}}},
         ""},
        {"the view goes while held",
         {{"hold", hold(page), V::engine, {Hold{0ms}}},
          {"gone", gone(), V::engine, {Release{}}},
          {"the timer", hold_expires(t0 + 2s, {}), V::engine, {}}},
         ""},
    };
    // Each sequence ends with an empty document, since no row commits.
    for (const Sequence& sequence : sequences) play(sequence);
}

// The first page's status: waiting from first_page until its main response, with started set by
// the earliest start only. Each of the two gives one Report. A view that goes while its first page
// is waiting reports once. After that, requests are left to the engine and shell navigations do
// nothing.
TEST(LoadState, AFirstPageReportsItsStartAndItsEndOnce) {
    LoadState content(true);
    // Nothing is waiting before a first page is set.
    EXPECT_FALSE(content.first_page_status().waiting);
    content.first_page(WebviewUrl::app_page("index.html"));
    EXPECT_TRUE(content.first_page_status().waiting);
    EXPECT_FALSE(content.first_page_status().started);
    EXPECT_EQ(content.started(t0 + 3ms).actions, std::vector<LoadAction>{Report{}});
    EXPECT_EQ(content.first_page_status().started, t0 + 3ms);
    EXPECT_TRUE(content.started(t0 + 9ms).actions.empty());  // the earliest start counts
    EXPECT_EQ(content.first_page_status().started, t0 + 3ms);
    // The response of the app page's own local address ends the wait.
    EXPECT_EQ(content.response({local_page_address("index.html"), true, true}).actions,
              std::vector<LoadAction>{Report{}});
    EXPECT_FALSE(content.first_page_status().waiting);

    LoadState going(true);
    going.first_page(WebviewUrl::external(page));
    // Going while the first page waits gives its one Report.
    EXPECT_EQ(going.view_gone().actions, std::vector<LoadAction>{Report{}});
    EXPECT_TRUE(going.gone());
    // Once gone, a request with a gesture is not asked about or checked.
    EXPECT_EQ(going.requested({page, true, false}).verdict, V::engine);
    EXPECT_TRUE(going.shell_navigate(address(page)).actions.empty());
}

// An address only a desktop program opens, started by the user: never loaded; the hook learns
// from the top document whether its own trusted activation asked for exactly this address.
TEST(LoadState, ADesktopProgramsAddressIsCheckedWithTheTopDocument) {
    // Neither address is one the engine shows itself, so a press followed by the engine's gesture
    // leads to a check of the top document.
    const std::string mail = "mailto:someone@example.com";
    // A second address, so the rows can tell which check an answer belongs to.
    const std::string ssh = "ssh://host/";
    using T = NavigationTarget;
    // Checks are numbered from 1, and the number grows by one per check, not per request. In the
    // second row the checks are 1 and 2. Their answers come back in the other order and are
    // matched by serial, and both no and no answer give a frame target. A press allows one check,
    // so a second request, or a new window, in the same gesture is asked at once with no user's
    // press. Requests without a gesture, or with a gesture but without a press, are asked as well.
    // javascript: and file: are asked rather than checked. A repeated answer, or an answer after
    // the view went, gives nothing.
    const std::vector<Sequence> sequences = {
        {"the user's click: checked, and the top document's yes makes it the top document's",
         {{"press", press(), V::engine, {}},
          {"requested", request(mail, true), V::ignore, {CheckActivation{mail, 1}}},
          {"the answer", activation(1, "1"), V::engine, {ask(mail, T::top_document, true)}},
          {"the same answer again", activation(1, "1"), V::engine, {}}},
         ""},
        {"the top document's no, or no answer at all: a frame's",
         {{"press", press(), V::engine, {}},
          {"requested", request(mail, true), V::ignore, {CheckActivation{mail, 1}}},
          {"press", press(), V::engine, {}},
          {"a form", request(ssh, true), V::ignore, {CheckActivation{ssh, 2}}},
          {"no answer to the second", activation(2, std::nullopt), V::engine, {ask(ssh, T::frame, true)}},
          {"no to the first", activation(1, "0"), V::engine, {ask(mail, T::frame, true)}}},
         ""},
        {"a synthetic click or a script: no gesture, asked at once, as nobody's",
         {{"requested", request(mail), V::ask, {}},
          {"the hook refuses", answer(false), V::ignore, {}}},
         ""},
        {"the engine's gesture without a press of the user in this view is not the user's",
         {{"requested", request(mail, true), V::ask, {}},
          {"refused", answer(false), V::ignore, {}}},
         ""},
        {"one press starts at most one: a second request in the same gesture is nobody's",
         {{"press", press(), V::engine, {}},
          {"first", request(mail, true), V::ignore, {CheckActivation{mail, 1}}},
          {"second", request(ssh, true), V::ask, {}},
          {"refused", answer(false), V::ignore, {}},
          {"a new window in the same gesture", new_window("https://other.example/", true), V::ask, {}},
          {"the next press", press(), V::engine, {}},
          {"a third", request(ssh, true), V::ignore, {CheckActivation{ssh, 2}}}},
         ""},
        {"what the engine would run or show itself is never checked",
         {{"press", press(), V::engine, {}},
          {"javascript:", request("javascript:alert(1)", true), V::ask, {}},
          {"refused", answer(false), V::ignore, {}},
          {"press", press(), V::engine, {}},
          {"file:", request("file:///etc/passwd", true), V::ask, {}}},
         ""},
        {"the view goes with a check under way: nobody is asked",
         {{"press", press(), V::engine, {}},
          {"requested", request(mail, true), V::ignore, {CheckActivation{mail, 1}}},
          {"gone", gone(), V::engine, {}},
          {"the answer", activation(1, "1"), V::engine, {}}},
         ""},
    };
    // Every sequence ends with an empty document, since no row commits.
    for (const Sequence& sequence : sequences) play(sequence);
}

// A new window counts as the user's only when it is the first request after a press that carries
// the engine's gesture. A checked mail address gives AskNewWindowHook with a top-document target
// once the answer is yes. Other requests are asked at once. Once the view is gone a new window is
// ignored.
TEST(LoadState, NewWindowsAreTheUsersOnlyWithAGestureOfTheirOwn) {
    const std::string mail = "mailto:someone@example.com";
    const std::string foreign = "https://other.example/";
    using T = NavigationTarget;
    const std::vector<Sequence> sequences = {
        {"a mail link with a target of its own, clicked: checked with the top document",
         {{"press", press(), V::engine, {}},
          {"requested", new_window(mail, true), V::ignore, {CheckActivation{mail, 1}}},
          {"the answer", activation(1, "1"), V::engine,
           {AskNewWindowHook{address(mail), {T::top_document, true, false}}}}},
         ""},
        {"a flood of synthetic clicks: none is the user's",
         {{"first", new_window(foreign), V::ask, {}},
          {"second", new_window(foreign), V::ask, {}},
          {"the engine's gesture, no press", new_window(foreign, true), V::ask, {}}},
         ""},
        {"one press, many requests: the first is the user's",
         {{"press", press(), V::engine, {}},
          {"first", new_window(foreign, true), V::ask, {}},
          {"second", new_window(foreign, true), V::ask, {}},
          {"a mail address", new_window(mail, true), V::ask, {}}},
         ""},
        {"the view is gone: no window",
         {{"gone", gone(), V::engine, {}}, {"requested", new_window(foreign, true), V::ignore, {}}},
         ""},
    };
    // The rows cannot show the flags carried by each question, so the block below reads them
    // directly.
    for (const Sequence& sequence : sequences) play(sequence);

    // What the hook is told with the question.
    LoadState state(true);
    // One press, so only the first of the following requests may be the user's.
    state.user_input();
    // The first request after the press takes the press and is marked as the user's.
    EXPECT_TRUE(state.new_window_requested({foreign, true, true}).question->context.user_initiated);
    // The same request again finds the press already used, so it is not marked.
    EXPECT_FALSE(state.new_window_requested({foreign, true, true}).question->context.user_initiated);
    // Without the engine's gesture LoadState does not claim a target, so it reports unknown.
    EXPECT_EQ(state.new_window_requested({foreign, false, true}).question->context.target, T::unknown);
}

// A blank document takes the origin of whoever sent the window there: as the window's own
// document after its first, it is judged by the hook, and refused, taken back to the page it
// replaced.
TEST(LoadState, ABlankDocumentAfterTheFirstIsJudgedAsTheTopDocument) {
    using T = NavigationTarget;
    // A refused about:blank or about:srcdoc, including one with a fragment, gives RefuseDocument
    // and a Load of the page it replaced, plus a RestoreTimer. Each stop of that load, or each
    // timer that finds it not started, loads it again. A timer that finds it started only sets the
    // timer again. The restored page's own response is not asked about, and its commit, even as an
    // error page, gives Reveal. The window's first document, and about: pages other than these
    // two, are not judged.
    const std::vector<Sequence> sequences = {
        {"a page sends the window to about:blank: refused, hidden and taken back",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"committed", committed(page), V::engine, {Report{}, NewDocument{}}},
          {"the blank document commits", committed("about:blank"), V::ask, {}},
          {"the hook refuses", answer(false), V::engine, {RefuseDocument{}, Load{page}, RestoreTimer{restore_check}}},
          {"the page again: the shell's load", response(page), V::engine, {}},
          {"committed", committed(page), V::engine, {Reveal{}, NewDocument{}}}},
         page},
        {"about:srcdoc, and a blank document with a fragment",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"committed", committed(page), V::engine, {Report{}, NewDocument{}}},
          {"srcdoc", committed("about:srcdoc"), V::ask, {}},
          {"refused", answer(false), V::engine, {RefuseDocument{}, Load{page}, RestoreTimer{restore_check}}},
          {"blank#x before the page is back", committed("about:blank#x"), V::ask, {}},
          {"refused", answer(false), V::engine, {RefuseDocument{}, Load{page}, RestoreTimer{restore_check}}}},
         page},
        {"the refused document's script stops the way back: taken again, each time",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"committed", committed(page), V::engine, {Report{}, NewDocument{}}},
          {"blank", committed("about:blank"), V::ask, {}},
          {"refused", answer(false), V::engine, {RefuseDocument{}, Load{page}, RestoreTimer{restore_check}}},
          {"stopped", failed(page, true), V::engine, {Load{page}, RestoreTimer{restore_check}}},
          {"dropped before it started: the timer takes it again", restore_due(), V::engine,
           {Load{page}, RestoreTimer{restore_check}}},
          {"started", started(), V::engine, {}},
          {"under way when the timer comes: left to go on", restore_due(), V::engine, {RestoreTimer{restore_check}}},
          {"stopped again", failed(page, true), V::engine, {Load{page}, RestoreTimer{restore_check}}},
          {"a failure of its own shows the error page", failed(page, false), V::engine, {}},
          {"the error page commits", committed(page), V::engine, {Reveal{}, NewDocument{}}}},
         page},
        {"a blank document that replaced the window's first page before it came: back to it",
         {{"made for a request", [](LoadState& s) {
               // Records the address the window was made for. It counts as the page a blank first
               // document replaced, which is why that document is judged here and loaded back when
               // refused.
               s.created_for_request(address(page));
               // Gives engine, no actions and true, as the row expects.
               return LoadStep{};
           }, V::engine, {}},
          {"blank", committed("about:blank"), V::ask, {}},
          {"refused", answer(false), V::engine, {RefuseDocument{}, Load{page}, RestoreTimer{restore_check}}}},
         ""},
        {"the hook allows it: shown as any document",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"committed", committed(page), V::engine, {Report{}, NewDocument{}}},
          {"blank", committed("about:blank"), V::ask, {}},
          {"allowed", answer(true), V::engine, {NewDocument{}}}},
         "about:blank"},
        {"the window's very first document is never judged",
         {{"blank", committed("about:blank"), V::engine, {NewDocument{}}}},
         "about:blank"},
        {"about: pages other than blank and srcdoc are not blank documents",
         {{"first page", first(page), V::engine, {Load{page}}},
          {"committed", committed(page), V::engine, {Report{}, NewDocument{}}},
          {"about:version", committed("about:version"), V::engine, {NewDocument{}}}},
         "about:version"},
    };
    // Every sequence is played with a hook.
    for (const Sequence& sequence : sequences) play(sequence);
    // Without a hook (the title bar) nothing is judged.
    play({"no hook",
          {{"first page", first(page), V::engine, {Load{page}}},
           {"committed", committed(page), V::engine, {Report{}, NewDocument{}}},
           {"blank", committed("about:blank"), V::engine, {NewDocument{}}}},
          "about:blank"},
         false);
    // What the hook is asked.
    LoadState state(true);
    // A commit without first_page still gives the view a first document, so the blank commit that
    // follows is judged.
    state.committed(page);
    // Asked at a commit, the question is carried on the returned step.
    const LoadStep asked = state.committed("about:blank");
    ASSERT_TRUE(asked.question);
    EXPECT_EQ(asked.question->address.str(), "about:blank");
    // The blank document counts as the window's top document, and no press preceded it, so it is
    // not the user's.
    EXPECT_EQ(asked.question->context.target, T::top_document);
    EXPECT_FALSE(asked.question->context.user_initiated);
}

// With no hook nothing is asked or checked, whether a link, a mailto address with the user's
// gesture or an unasked main-frame response. Every event is left to the engine.
TEST(LoadState, WithoutAHookNothingIsAsked) {
    play({"no hook",
          {{"a link", request(page, true), V::engine, {}},
           {"mailto by the user", request("mailto:a@example.com", true), V::engine, {}},
           {"a response", response(other), V::engine, {}}},
          ""},
         false);
}

// The engine's address changes move the document within its own origin, covering fragments and
// pushed paths, but not across origins. After the shell starts a navigation they do not move it at
// all, until the commit.
TEST(LoadState, TheDocumentMovesWithinItselfButNotWithAPendingNavigation) {
    LoadState state(true);
    // A committed document, so the same-origin moves below have something to move from.
    state.committed(page);
    // A fragment change of the same page.
    state.uri_changed(page + "#list");
    EXPECT_EQ(state.document(), page + "#list");
    // A new path on the same origin, as a history push would give.
    state.uri_changed("https://app.example/pushed");
    EXPECT_EQ(state.document(), "https://app.example/pushed");
    state.uri_changed("https://elsewhere.example/");  // another origin: a navigation, not a move
    EXPECT_EQ(state.document(), "https://app.example/pushed");
    // Starts a pending navigation of the shell, with no commit yet.
    state.shell_navigate(address(other));
    state.uri_changed(other);  // the engine's address moves at once; the document has not changed
    EXPECT_EQ(state.document(), "https://app.example/pushed");
    // The commit ends the pending navigation and sets the document.
    state.committed(other);
    EXPECT_EQ(state.document(), other);
}

}  // namespace
}  // namespace quillaret::platform
